import { Download, X } from 'lucide-react';
import Icon from './Icon.jsx';

export default function UpdateBanner({ version, installing, progress, onInstall, onDismiss }) {
  let text = `Tarno ${version} is available`;
  if (installing) text = progress >= 0 ? `Updating Tarno… ${progress}%` : 'Updating Tarno…';
  return (
    <div className="update-banner" role="status">
      <span className="update-icon" aria-hidden="true">
        <Icon glyph={Download} />
      </span>
      <span className="update-text">{text}</span>
      {!installing && (
        <>
          <button type="button" className="update-install" onClick={onInstall}>
            Update &amp; restart
          </button>
          <button type="button" className="update-dismiss" aria-label="Dismiss update" onClick={onDismiss}>
            <Icon glyph={X} />
          </button>
        </>
      )}
      {installing && progress >= 0 && (
        <span className="update-bar" aria-hidden="true">
          <span className="update-bar-fill" style={{ width: `${progress}%` }} />
        </span>
      )}
    </div>
  );
}
