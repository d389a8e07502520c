import TransferCard from './TransferCard.jsx';

// `cards`: the keys of the cards it shows, from `list`.
export default function TransferGroup({ title, list, cards }) {
  if (cards.length === 0) return null;
  return (
    <div className="xfer-group">
      <h3 className="xfer-group-title">
        {title} <span className="xfer-group-count">{cards.length}</span>
      </h3>
      <div className="xfer-list">
        {cards.map((key) => (
          <TransferCard key={key} list={list} cardKey={key} />
        ))}
      </div>
    </div>
  );
}
