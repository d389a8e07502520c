import { Check, Clock, TriangleAlert, X } from 'lucide-react';
import Icon from './Icon.jsx';

export default function StatusBadge({ state, pct }) {
  switch (state) {
    case 'pending':
      return (
        <span className="badge badge-pending">
          <Icon glyph={Clock} size={13} /> Waiting
        </span>
      );
    case 'transferring':
      return <span className="badge badge-active">{pct}%</span>;
    case 'done':
      return (
        <span className="badge badge-done">
          <Icon glyph={Check} size={13} /> Done
        </span>
      );
    case 'declined':
      return (
        <span className="badge badge-muted">
          <Icon glyph={X} size={13} /> Declined
        </span>
      );
    default:
      return (
        <span className="badge badge-error">
          <Icon glyph={TriangleAlert} size={13} /> Failed
        </span>
      );
  }
}
