import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import { warmTextStyles } from './lib/warmFonts.js';
import './styles.css';

// The Inter typeface from the online font service; text is drawn in the
// fallback faces until it arrives (display=swap), and without it for good when
// the service cannot be reached.
export const FONT_STYLESHEET = 'https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600;700&display=swap';

function linkWebFont() {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = FONT_STYLESHEET;
  // For print until it has loaded, so that no engine waits for it to draw.
  link.media = 'print';
  link.addEventListener('load', () => {
    link.media = 'all';
  });
  document.head.appendChild(link);
}

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

// After the first frame has been drawn, so that neither ever delays it.
requestAnimationFrame(() =>
  setTimeout(() => {
    warmTextStyles(document.getElementById('root'));
    linkWebFont();
  }, 0),
);
