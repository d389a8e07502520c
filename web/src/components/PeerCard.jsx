import { memo } from 'react';
import { Folder, Monitor, Send } from 'lucide-react';
import { dialogOpen } from '../platform/bridge.js';
import { hostOf } from '../lib/format.js';
import Avatar from './Avatar.jsx';
import Icon from './Icon.jsx';

async function choosePaths(options) {
  let chosen;
  try {
    chosen = await dialogOpen(options);
  } catch {
    return [];
  }
  if (chosen == null) return [];
  return Array.isArray(chosen) ? chosen : [chosen];
}

function PeerCard({ peer, dragOver, onSend }) {
  const { peer_id: peerId, display_name: name, addr } = peer;

  const pick = async (options) => {
    const paths = await choosePaths(options);
    if (paths.length > 0) onSend(peerId, paths);
  };

  return (
    <div className={dragOver ? 'peer-card drag-over' : 'peer-card'} data-peer-id={peerId} title={`${name} · ${addr}`}>
      <Avatar seed={peerId} name={name} size={60} showStatus />
      <span className="peer-meta">
        <span className="peer-name">{name}</span>
        <span className="peer-sub">
          <Icon glyph={Monitor} size={13} /> {hostOf(addr)}
        </span>
      </span>
      <div className="peer-actions">
        <button
          type="button"
          className="peer-action"
          aria-label={`Send files to ${name}`}
          onClick={() => pick({ multiple: true, title: `Send files to ${name}` })}
        >
          <Icon glyph={Send} size={13} /> Files
        </button>
        <button
          type="button"
          className="peer-action"
          aria-label={`Send a folder to ${name}`}
          onClick={() => pick({ directory: true, multiple: true, title: `Send a folder to ${name}` })}
        >
          <Icon glyph={Folder} size={13} /> Folder
        </button>
      </div>
    </div>
  );
}

export default memo(PeerCard);
