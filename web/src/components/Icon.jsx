// Line icons: drawn in the current text colour and hidden from assistive technology.
export default function Icon({ glyph: Glyph, size = 24, className }) {
  return <Glyph size={size} strokeWidth={2} className={className} aria-hidden="true" focusable="false" />;
}
