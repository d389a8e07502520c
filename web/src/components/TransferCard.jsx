import { memo, useCallback } from 'react';
import { Check, Download, TriangleAlert, Upload } from 'lucide-react';
import { countFiles, formatSize, percent } from '../lib/format.js';
import { rowsOf } from '../lib/transfers.js';
import FileName from './FileName.jsx';
import Icon from './Icon.jsx';
import StatusBadge from './StatusBadge.jsx';
import VirtualList from './VirtualList.jsx';

// One line of 0.78rem at a line height of 1.5, and the list's 0.25rem gap.
const ROW_HEIGHT = 19;
const ROW_GAP = 4;
const LIST_MAX_HEIGHT = 168;

// One file row; redrawn only when its own row (or the end of the transfer) changes.
const FileItem = memo(function FileItem({ row, done, index, measureRef, style }) {
  if (row.error) {
    return (
      <li className="xfer-file" data-index={index} ref={measureRef} style={style}>
        <Icon glyph={TriangleAlert} size={13} className="xfer-file-fail" />
        <FileName className="xfer-file-name" name={row.name} />
        <span className="xfer-file-meta xfer-file-error" title={row.error}>
          {row.error}
        </span>
      </li>
    );
  }
  const rp = done ? 100 : percent(row.bytes, row.total);
  const complete = rp >= 100;
  return (
    <li className="xfer-file" data-index={index} ref={measureRef} style={style}>
      {complete ? <Icon glyph={Check} size={13} className="xfer-file-tick" /> : <span className="xfer-file-dot" />}
      <FileName className="xfer-file-name" name={row.name} />
      <span className="xfer-file-meta">{complete ? formatSize(row.total) : `${rp}%`}</span>
    </li>
  );
});

function TransferCard({ t }) {
  const incoming = t.direction === 'incoming';
  const done = t.state === 'done';
  const rows = rowsOf(t);
  const { total, failed } = rows;
  const pct = done ? 100 : percent(rows.sent, total);
  const hasRows = rows.length > 0;
  const showBar = t.state === 'transferring' || done || t.state === 'error';
  // A transfer that ended with files the receiver did not store has failed.
  const failedLook = t.state === 'error' || (done && failed > 0);

  let fillClass = 'xfer-bar-fill';
  if (failedLook) fillClass += ' is-failed';
  else if (done) fillClass += ' is-done';

  const renderRow = useCallback(
    (index, measureRef, style) => (
      <FileItem key={index} row={rows.at(index)} done={done} index={index} measureRef={measureRef} style={style} />
    ),
    [rows, done],
  );

  let body = null;
  if (t.state === 'pending') {
    body = <p className="xfer-note">Waiting for {t.peer || 'the other device'} to accept…</p>;
  } else if (t.state === 'declined') {
    body = <p className="xfer-note">{t.peer || 'The other device'} declined the transfer.</p>;
  } else {
    body = (
      <>
        {t.state === 'error' && t.error && <p className="xfer-note xfer-note-error">{t.error}</p>}
        {hasRows && (
          <VirtualList
            className="xfer-files"
            count={rows.length}
            rowHeight={ROW_HEIGHT}
            gap={ROW_GAP}
            maxHeight={LIST_MAX_HEIGHT}
            renderRow={renderRow}
          />
        )}
      </>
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
            {hasRows ? `${countFiles(rows.length)} · ${formatSize(total)}` : incoming ? 'Receiving…' : 'Preparing…'}
          </span>
        </div>
        <StatusBadge state={t.state} pct={pct} failed={failed} />
      </div>
      {showBar && (
        <div className="xfer-overall">
          <span className={fillClass} style={{ width: `${failedLook ? 100 : pct}%` }} />
        </div>
      )}
      {body}
    </div>
  );
}

export default memo(TransferCard);
