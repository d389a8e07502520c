import { memo, useCallback, useSyncExternalStore } from 'react';
import { Check, Download, TriangleAlert, Upload } from 'lucide-react';
import { countFiles, formatSize, percent } from '../lib/format.js';
import FileName from './FileName.jsx';
import Icon from './Icon.jsx';
import StatusBadge from './StatusBadge.jsx';
import VirtualList from './VirtualList.jsx';

// One line of 0.78rem at a line height of 1.5, and the list's 0.25rem gap.
const ROW_HEIGHT = 19;
const ROW_GAP = 4;
const LIST_MAX_HEIGHT = 168;

// One file row, drawn from the card's row at `index`: redrawn only when that row
// (or the end of the transfer) changes.
const FileItem = memo(function FileItem({ list, cardKey, index, done, style }) {
  const subscribe = useCallback((listener) => list.subscribeCard(cardKey, listener), [list, cardKey]);
  const row = useSyncExternalStore(subscribe, () => list.row(cardKey, index));
  if (!row) return null;
  if (row.error) {
    return (
      <li className="xfer-file" data-index={index} style={style}>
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
    <li className="xfer-file" data-index={index} style={style}>
      {complete ? <Icon glyph={Check} size={13} className="xfer-file-tick" /> : <span className="xfer-file-dot" />}
      <FileName className="xfer-file-name" name={row.name} />
      <span className="xfer-file-meta">{complete ? formatSize(row.total) : `${rp}%`}</span>
    </li>
  );
});

// The card of `cardKey` in `list` (a TransferList); redrawn only when what it
// shows changes (see TransferList.view), its rows each when their own does.
function TransferCard({ list, cardKey }) {
  const subscribe = useCallback((listener) => list.subscribeCard(cardKey, listener), [list, cardKey]);
  const view = useSyncExternalStore(subscribe, () => list.view(cardKey));
  const done = view?.state === 'done';
  const renderRow = useCallback(
    (index, style) => <FileItem key={index} list={list} cardKey={cardKey} index={index} done={done} style={style} />,
    [list, cardKey, done],
  );
  if (!view) return null;
  const { direction, peer, state, error, count, total, failed, pct } = view;
  const incoming = direction === 'incoming';
  const hasRows = count > 0;
  const showBar = state === 'transferring' || done || state === 'error';
  // A transfer that ended with files the receiver did not store has failed.
  const failedLook = state === 'error' || (done && failed > 0);

  let fillClass = 'xfer-bar-fill';
  if (failedLook) fillClass += ' is-failed';
  else if (done) fillClass += ' is-done';

  let body = null;
  if (state === 'pending') {
    body = <p className="xfer-note">Waiting for {peer || 'the other device'} to accept…</p>;
  } else if (state === 'declined') {
    body = <p className="xfer-note">{peer || 'The other device'} declined the transfer.</p>;
  } else {
    body = (
      <>
        {state === 'error' && error && <p className="xfer-note xfer-note-error">{error}</p>}
        {hasRows && (
          <VirtualList
            className="xfer-files"
            count={count}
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
        <span className={`xfer-dir xfer-dir-${direction}`}>
          <Icon glyph={incoming ? Download : Upload} size={16} />
        </span>
        <div className="xfer-peer">
          <span className="xfer-peer-name">
            {incoming ? 'From' : 'To'} {peer || 'device'}
          </span>
          <span className="xfer-peer-sub">
            {hasRows ? `${countFiles(count)} · ${formatSize(total)}` : incoming ? 'Receiving…' : 'Preparing…'}
          </span>
        </div>
        <StatusBadge state={state} pct={pct} failed={failed} />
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
