import { Check, Clock, TriangleAlert, X } from 'lucide-react';
import Icon from './Icon.jsx';

// `failed`: how many files the receiver did not store; a transfer that ended
// with any is not "Done".
export default function StatusBadge({ state, pct, failed = 0 }) {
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
      if (failed > 0) {
        return (
          <span className="badge badge-error">
            <Icon glyph={TriangleAlert} size={13} /> {failed} failed
          </span>
        );
      }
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
