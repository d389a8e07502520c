import TransferCard from './TransferCard.jsx';

export default function TransferGroup({ title, items }) {
  if (items.length === 0) return null;
  return (
    <div className="xfer-group">
      <h3 className="xfer-group-title">
        {title} <span className="xfer-group-count">{items.length}</span>
      </h3>
      <div className="xfer-list">
        {items.map((t) => (
          <TransferCard key={t.id} t={t} />
        ))}
      </div>
    </div>
  );
}
