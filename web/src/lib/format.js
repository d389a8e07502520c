// Pure text helpers shared by the views and the notifications.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Byte count as "1023 B", "1.5 KB", ... The unit is chosen before rounding. */
export function formatSize(n) {
  let v = n;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${n} B`;
  return `${v.toFixed(1)} ${UNITS[unit]}`;
}

/** "1 file", "0 files", "2 files". */
export function countFiles(n) {
  return `${n} ${n === 1 ? 'file' : 'files'}`;
}

/** Last non-empty segment of a path split at "/" and "\"; the whole text when none. */
export function baseName(path) {
  const segments = path.split(/[\\/]/).filter((segment) => segment !== '');
  return segments.length > 0 ? segments[segments.length - 1] : path;
}

const graphemeSegmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

/**
 * The first n characters of a text as a reader counts them: an emoji (also one
 * made of several code points) or a letter with its combining marks is one.
 */
function firstCharacters(text, n) {
  let out = '';
  let taken = 0;
  if (graphemeSegmenter) {
    for (const { segment } of graphemeSegmenter.segment(text)) {
      if (taken === n) break;
      out += segment;
      taken += 1;
    }
    return out;
  }
  for (const ch of text) {
    if (taken === n && !/\p{M}/u.test(ch)) break;
    if (!/\p{M}/u.test(ch)) taken += 1;
    out += ch;
  }
  return out;
}

/** Two characters for a device without a picture. */
export function initialsOf(name) {
  const words = name.replace(/[-_.]/g, ' ').trim().split(/\s+/).filter(Boolean);
  const initials = words.length >= 2 ? firstCharacters(words[0], 1) + firstCharacters(words[1], 1) : firstCharacters(name, 2);
  return initials.toUpperCase();
}

/**
 * A file name split before its extension ("report.final", ".pdf"); the
 * extension is empty when the last part of the path has none, starts with
 * the dot (".bashrc") or is too long to be one.
 */
export function splitExtension(name) {
  const base = name.slice(name.lastIndexOf('/') + 1);
  const dot = base.lastIndexOf('.');
  const length = base.length - dot;
  if (dot <= 0 || length < 2 || length > 12) return [name, ''];
  return [name.slice(0, name.length - length), name.slice(name.length - length)];
}

/** A stable hue in 0..359 from a seed's UTF-16 units. */
export function avatarHue(seed) {
  let h = 0;
  for (let i = 0; i < seed.length; i += 1) h = (h * 31 + seed.charCodeAt(i)) % 360;
  return h;
}

/** The address without its port: everything before the first ":". */
export function hostOf(addr) {
  const colon = addr.indexOf(':');
  return colon === -1 ? addr : addr.slice(0, colon);
}

/** part / whole as a whole percentage, halves rounded up; 0 when whole is 0. */
export function percent(part, whole) {
  return whole > 0 ? Math.round((part * 100) / whole) : 0;
}

export function avatarUrl(seed) {
  return `https://api.dicebear.com/10.x/glyphs/svg?seed=${encodeURIComponent(seed)}`;
}
