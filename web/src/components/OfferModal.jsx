import { memo, useCallback, useEffect, useRef } from 'react';
import { Check, File, X } from 'lucide-react';
import { countFiles, formatSize } from '../lib/format.js';
import FileName from './FileName.jsx';
import Icon from './Icon.jsx';
import VirtualList from './VirtualList.jsx';

// An item: 0.5rem padding above and below, a 1 px border and one line of
// 0.85rem at a line height of 1.5; the list's gap is 0.3rem.
const ROW_HEIGHT = 38;
const ROW_GAP = 4.8;
const LIST_MAX_HEIGHT = 200;

const OfferFile = memo(function OfferFile({ file, index, style }) {
  return (
    <li data-index={index} style={style}>
      <Icon glyph={File} size={16} className="offer-file-icon" />
      <FileName className="offer-file-name" name={file.rel_path} />
      <span className="offer-file-size">{formatSize(file.size)}</span>
    </li>
  );
});

/** The dialog's buttons (and any other control in it), in tab order. */
function focusables(box) {
  return [...box.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])')].filter(
    (element) => !element.disabled,
  );
}

export default function OfferModal({ offer, onRespond }) {
  const acceptRef = useRef(null);
  const boxRef = useRef(null);
  const id = offer.transfer_id;
  const files = offer.files ?? [];

  // Focus Accept when the dialog opens and whenever a newer offer replaces it.
  useEffect(() => {
    acceptRef.current?.focus();
  }, [offer]);

  // Escape declines from anywhere on the page while the dialog is shown; Tab
  // and Shift+Tab go round the dialog's own buttons and never to the page
  // behind it.
  useEffect(() => {
    const onKey = (event) => {
      if (event.key === 'Escape') {
        onRespond(id, false);
        return;
      }
      if (event.key !== 'Tab' || !boxRef.current) return;
      const inside = focusables(boxRef.current);
      if (inside.length === 0) return;
      const at = inside.indexOf(document.activeElement);
      if (at === -1) {
        // The focus is behind the dialog (say, in the rename box): leave it
        // there unless Tab would take it further into the page.
        if (boxRef.current.contains(document.activeElement)) return;
        event.preventDefault();
        (event.shiftKey ? inside[inside.length - 1] : inside[0]).focus();
        return;
      }
      if (event.shiftKey && at === 0) {
        event.preventDefault();
        inside[inside.length - 1].focus();
      } else if (!event.shiftKey && at === inside.length - 1) {
        event.preventDefault();
        inside[0].focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [id, onRespond]);

  const renderRow = useCallback(
    (index, style) => <OfferFile key={index} file={files[index]} index={index} style={style} />,
    [files],
  );

  return (
    <div className="modal-backdrop" role="dialog" aria-modal="true" aria-labelledby="offer-title" onClick={() => onRespond(id, false)}>
      <div className="modal" ref={boxRef} onClick={(event) => event.stopPropagation()}>
        <p className="modal-eyebrow">Incoming transfer</p>
        <h2 id="offer-title">
          <strong>{offer.from_name}</strong> wants to send you {countFiles(files.length)}
        </h2>
        <p className="modal-total">{formatSize(offer.total_size)} total</p>
        <VirtualList
          className="offer-files"
          count={files.length}
          rowHeight={ROW_HEIGHT}
          gap={ROW_GAP}
          maxHeight={LIST_MAX_HEIGHT}
          renderRow={renderRow}
        />
        <div className="modal-actions">
          <button type="button" className="btn btn-ghost" onClick={() => onRespond(id, false)}>
            <Icon glyph={X} size={17} /> Decline
          </button>
          <button type="button" className="btn btn-accept" ref={acceptRef} onClick={() => onRespond(id, true)}>
            <Icon glyph={Check} size={17} /> Accept
          </button>
        </div>
      </div>
    </div>
  );
}
