import { FolderOpen, Trash2 } from 'lucide-react';
import Icon from './Icon.jsx';
import TransferGroup from './TransferGroup.jsx';

export default function TransfersSection({ transfers, onOpenFolder, onClear }) {
  if (transfers.length === 0) return null;
  const sending = [];
  const receiving = [];
  for (const t of transfers) (t.direction === 'incoming' ? receiving : sending).push(t);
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
      <TransferGroup title="Sending" items={sending} />
      <TransferGroup title="Receiving" items={receiving} />
    </section>
  );
}
