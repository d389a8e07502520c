import { memo } from 'react';
import { Check, Download, Upload } from 'lucide-react';
import { countFiles, formatSize, percent, uniqueKeys } from '../lib/format.js';
import Icon from './Icon.jsx';
import StatusBadge from './StatusBadge.jsx';

const FileItem = memo(function FileItem({ row, done }) {
  const rp = done ? 100 : percent(row.bytes, row.total);
  const complete = rp >= 100;
  return (
    <li className="xfer-file">
      {complete ? <Icon glyph={Check} size={13} className="xfer-file-tick" /> : <span className="xfer-file-dot" />}
      <span className="xfer-file-name" title={row.name}>
        {row.name}
      </span>
      <span className="xfer-file-meta">{complete ? formatSize(row.total) : `${rp}%`}</span>
    </li>
  );
});

function TransferCard({ t }) {
  const incoming = t.direction === 'incoming';
  const done = t.state === 'done';
  let sent = 0;
  let total = 0;
  for (const row of t.files) {
    sent += row.bytes;
    total += row.total;
  }
  const pct = done ? 100 : percent(sent, total);
  const hasRows = t.files.length > 0;
  const showBar = t.state === 'transferring' || done || t.state === 'error';

  let fillClass = 'xfer-bar-fill';
  if (done) fillClass += ' is-done';
  if (t.state === 'error') fillClass += ' is-failed';

  let body = null;
  if (t.state === 'pending') {
    body = <p className="xfer-note">Waiting for {t.peer || 'the other device'} to accept…</p>;
  } else if (t.state === 'declined') {
    body = <p className="xfer-note">{t.peer || 'The other device'} declined the transfer.</p>;
  } else if (hasRows) {
    const keys = uniqueKeys(t.files.map((row) => row.name));
    body = (
      <ul className="xfer-files">
        {t.files.map((row, i) => (
          <FileItem key={keys[i]} row={row} done={done} />
        ))}
      </ul>
    );
  }

  return (
    <div className="xfer-card">
      <div className="xfer-head">
        <span className={`xfer-dir xfer-dir-${t.direction}`}>
          <Icon glyph={incoming ? Download : Upload} size={16} />
        </span>
        <div className="xfer-peer">
          <span className="xfer-peer-name">
            {incoming ? 'From' : 'To'} {t.peer || 'device'}
          </span>
          <span className="xfer-peer-sub">
            {hasRows ? `${countFiles(t.files.length)} · ${formatSize(total)}` : incoming ? 'Receiving…' : 'Preparing…'}
          </span>
        </div>
        <StatusBadge state={t.state} pct={pct} />
      </div>
      {showBar && (
        <div className="xfer-overall">
          <span className={fillClass} style={{ width: `${t.state === 'error' ? 100 : pct}%` }} />
        </div>
      )}
      {body}
    </div>
  );
}

export default memo(TransferCard);
