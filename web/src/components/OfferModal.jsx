import { useEffect, useRef } from 'react';
import { Check, File, X } from 'lucide-react';
import { countFiles, formatSize, uniqueKeys } from '../lib/format.js';
import Icon from './Icon.jsx';

export default function OfferModal({ offer, onRespond }) {
  const acceptRef = useRef(null);
  const id = offer.transfer_id;
  const files = offer.files ?? [];
  const keys = uniqueKeys(files.map((f) => f.rel_path));

  // Focus Accept when the dialog opens and whenever a newer offer replaces it.
  useEffect(() => {
    acceptRef.current?.focus();
  }, [offer]);

  // Escape declines from anywhere on the page while the dialog is shown.
  useEffect(() => {
    const onKey = (event) => {
      if (event.key === 'Escape') onRespond(id, false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [id, onRespond]);

  return (
    <div className="modal-backdrop" role="dialog" aria-modal="true" aria-labelledby="offer-title" onClick={() => onRespond(id, false)}>
      <div className="modal" onClick={(event) => event.stopPropagation()}>
        <p className="modal-eyebrow">Incoming transfer</p>
        <h2 id="offer-title">
          <strong>{offer.from_name}</strong> wants to send you {countFiles(files.length)}
        </h2>
        <p className="modal-total">{formatSize(offer.total_size)} total</p>
        <ul className="offer-files">
          {files.map((f, i) => (
            <li key={keys[i]}>
              <Icon glyph={File} size={16} className="offer-file-icon" />
              <span className="offer-file-name" title={f.rel_path}>
                {f.rel_path}
              </span>
              <span className="offer-file-size">{formatSize(f.size)}</span>
            </li>
          ))}
        </ul>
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
