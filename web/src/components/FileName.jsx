import { splitExtension } from '../lib/format.js';

// A file's name cut with an ellipsis before its extension, so that a long name
// still shows what kind of file it is; the tooltip has the whole name.
export default function FileName({ className, name }) {
  const [stem, ext] = splitExtension(name);
  return (
    <span className={className} title={name}>
      <span className="name-stem">{stem}</span>
      {ext && <span className="name-ext">{ext}</span>}
    </span>
  );
}
