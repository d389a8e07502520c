import { useState } from 'react';
import { avatarHue, avatarUrl, initialsOf } from '../lib/format.js';

// A device's picture; falls back to its initials when the image cannot load
// (offline, service down). A failed image is not retried while shown.
export default function Avatar({ seed, name, size = 60, showStatus = false }) {
  const [failed, setFailed] = useState(false);
  const hue = avatarHue(seed);
  const fallback = {
    background: `linear-gradient(135deg, hsl(${hue} 70% 55%), hsl(${(hue + 40) % 360} 70% 45%))`,
  };
  return (
    <span className="avatar" style={{ width: size, height: size }}>
      <span className="avatar-inner" style={failed ? fallback : { background: '#fff' }}>
        {failed ? (
          <span className="avatar-initials" aria-hidden="true">
            {initialsOf(name)}
          </span>
        ) : (
          <img
            className="avatar-img"
            src={avatarUrl(seed)}
            width={size}
            height={size}
            alt={`${name} avatar`}
            draggable={false}
            onError={() => setFailed(true)}
          />
        )}
      </span>
      {showStatus && <span className="peer-online" />}
    </span>
  );
}
