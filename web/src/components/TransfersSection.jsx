import { memo, useSyncExternalStore } from 'react';
import { FolderOpen, Trash2 } from 'lucide-react';
import Icon from './Icon.jsx';
import TransferGroup from './TransferGroup.jsx';

// `list`: the TransferList whose cards it shows. The section redraws when cards
// come or go; each card and each file row follows its own changes.
function TransfersSection({ list, onOpenFolder, onClear }) {
  const { sending, receiving } = useSyncExternalStore(list.subscribe, list.getCards);
  if (sending.length === 0 && receiving.length === 0) return null;
  return (
    <section className="transfers" aria-label="Transfers">
      <div className="transfers-head">
        <h2 className="section-title">Transfers</h2>
        <div className="transfers-actions">
          <button type="button" className="icon-btn" title="Open download folder" onClick={onOpenFolder}>
            <Icon glyph={FolderOpen} size={15} /> Folder
          </button>
          <button type="button" className="icon-btn" title="Clear finished transfers" onClick={onClear}>
            <Icon glyph={Trash2} size={15} /> Clear
          </button>
        </div>
      </div>
      <TransferGroup title="Sending" list={list} cards={sending} />
      <TransferGroup title="Receiving" list={list} cards={receiving} />
    </section>
  );
}

export default memo(TransfersSection);
