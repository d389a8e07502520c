import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Folder, FolderOpen, Radar, TriangleAlert } from 'lucide-react';
import { dialogOpen, errorText, invoke, listen, onDragDropEvent, relaunch } from './platform/bridge.js';
import { baseName } from './lib/format.js';
import { ensureNotificationPermission, notify, offerNotification, receivedNotification } from './lib/notifications.js';
import { applyTransferOps, isVisible, recordFromOffer, TransferList, TransferOpQueue } from './lib/transfers.js';
import { checkForUpdate, progressTracker } from './lib/update.js';
import Icon from './components/Icon.jsx';
import OfferModal from './components/OfferModal.jsx';
import PeerCard from './components/PeerCard.jsx';
import TransfersSection from './components/TransfersSection.jsx';
import UpdateBanner from './components/UpdateBanner.jsx';

export const TOAST_MS = 5000;

// Changes reach the screen once per frame; a hidden page draws no frames, so
// there they are applied at this pace instead.
const HIDDEN_FLUSH_MS = 250;

const LOGO_URL = `${import.meta.env.BASE_URL}tarno-logo.png`;

/** The peer id of the device card under a point in CSS pixels, or null. */
export function peerCardAt(x, y) {
  const element = document.elementFromPoint(x, y);
  return element?.closest?.('[data-peer-id]')?.getAttribute('data-peer-id') ?? null;
}

function ignore() {}

// Views read these three as text; anything else from the shell is left out.
const isPeer = (p) =>
  typeof p?.peer_id === 'string' && typeof p.display_name === 'string' && typeof p.addr === 'string';

export default function App() {
  const [identity, setIdentity] = useState(null);
  const [peers, setPeers] = useState([]);
  const [offer, setOffer] = useState(null);
  const [dragPeerId, setDragPeerId] = useState(null);
  const [downloadDir, setDownloadDir] = useState('');
  const [editingName, setEditingName] = useState(false);
  const [nameDraft, setNameDraft] = useState('');
  const [update, setUpdate] = useState(null);
  const [installing, setInstalling] = useState(false);
  const [updateProgress, setUpdateProgress] = useState(-1);
  const [toasts, setToasts] = useState([]);

  const toastCounter = useRef(0);
  const toastTimers = useRef(new Set());
  // The peers as drawn last; handlers registered once at start read them.
  const peersRef = useRef(peers);
  // The transfer cards with every change applied so far; only flushTransfers
  // changes them, and only the transfers section draws them.
  const transfers = useRef(null);
  if (transfers.current === null) transfers.current = new TransferList();
  // The offer on screen, updated at once (two offers can arrive in one batch).
  const offerRef = useRef(null);
  const editingRef = useRef(false);
  const started = useRef(false);
  const pendingOps = useRef(null);
  if (pendingOps.current === null) pendingOps.current = new TransferOpQueue();
  const flushScheduled = useRef(null);

  useLayoutEffect(() => {
    peersRef.current = peers;
  });

  useEffect(() => {
    const timers = toastTimers.current;
    return () => {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const showToast = useCallback((message) => {
    toastCounter.current += 1;
    const id = toastCounter.current;
    setToasts((list) => [...list, { id, message }]);
    const timer = setTimeout(() => {
      toastTimers.current.delete(timer);
      setToasts((list) => list.filter((toast) => toast.id !== id));
    }, TOAST_MS);
    toastTimers.current.add(timer);
  }, []);

  // Transfer changes are queued and applied together at the next frame, in
  // arrival order, to the list as it is then: every delivery of that frame
  // becomes one state update, and a file's progress one row change.
  const flushTransfers = useCallback(() => {
    const scheduled = flushScheduled.current;
    if (scheduled) {
      cancelAnimationFrame(scheduled.frame);
      clearTimeout(scheduled.timer);
      flushScheduled.current = null;
    }
    const ops = pendingOps.current.take();
    if (ops.length === 0) return;
    const next = applyTransferOps(transfers.current.list, ops);
    transfers.current.set(next);
    for (const op of ops) {
      if (op.type !== 'done') continue;
      const record = next.find((t) => t.id === op.id && isVisible(t));
      if (record?.direction === 'incoming') {
        const { title, body } = receivedNotification(record);
        notify(title, body);
      }
    }
  }, []);

  const changeTransfers = useCallback(
    (op) => {
      pendingOps.current.push(op);
      if (flushScheduled.current) return;
      flushScheduled.current = {
        frame: requestAnimationFrame(flushTransfers),
        timer: setTimeout(flushTransfers, HIDDEN_FLUSH_MS),
      };
    },
    [flushTransfers],
  );

  useEffect(
    () => () => {
      const scheduled = flushScheduled.current;
      if (scheduled) {
        cancelAnimationFrame(scheduled.frame);
        clearTimeout(scheduled.timer);
        flushScheduled.current = null;
      }
    },
    [],
  );

  // Endless animations pause while nobody can see them (the window closed to
  // the tray, or the page otherwise hidden).
  useEffect(() => {
    const root = document.documentElement;
    const sync = () => root.classList.toggle('page-hidden', document.visibilityState === 'hidden');
    sync();
    document.addEventListener('visibilitychange', sync);
    return () => {
      document.removeEventListener('visibilitychange', sync);
      root.classList.remove('page-hidden');
    };
  }, []);

  const sendPaths = useCallback(
    async (peerId, paths) => {
      if (!paths || paths.length === 0) return;
      const peer = peersRef.current.find((p) => p.peer_id === peerId);
      const peerName = peer ? peer.display_name : 'device';
      let id;
      try {
        id = await invoke('send_to_peer', { peerId, paths });
      } catch (error) {
        showToast(`Couldn't start transfer: ${errorText(error)}`);
        return;
      }
      changeTransfers({ type: 'sent', id, peer: peerName });
    },
    [showToast, changeTransfers],
  );

  const respondToOffer = useCallback(
    (transferId, accept) => {
      const shown = offerRef.current;
      // A second answer to the same dialog (a click racing Escape) is dropped.
      if (!shown || shown.transfer_id !== transferId) return;
      invoke('respond_offer', { transferId, accept }).catch(ignore);
      if (accept) changeTransfers({ type: 'accepted', record: recordFromOffer(shown) });
      offerRef.current = null;
      setOffer(null);
    },
    [changeTransfers],
  );

  useEffect(() => {
    async function loadInitialState() {
      ensureNotificationPermission();
      try {
        setIdentity(await invoke('get_identity'));
        const listed = await invoke('list_peers');
        setPeers(Array.isArray(listed) ? listed.filter(isPeer) : []);
      } catch {
        return;
      }
      try {
        setDownloadDir((await invoke('get_download_dir')) ?? '');
      } catch {
        setDownloadDir('');
      }
      const found = await checkForUpdate();
      if (found) setUpdate(found);
    }

    function onPeerFound(peer) {
      if (!isPeer(peer)) return;
      setPeers((list) => {
        const i = list.findIndex((p) => p.peer_id === peer.peer_id);
        if (i === -1) return [...list, peer];
        const next = list.slice();
        next[i] = peer;
        return next;
      });
    }

    function onPeerLost(peerId) {
      setPeers((list) => (list.some((p) => p.peer_id === peerId) ? list.filter((p) => p.peer_id !== peerId) : list));
    }

    function onIncomingOffer(received) {
      if (!received || typeof received !== 'object') return;
      const payload = Array.isArray(received.files) ? received : { ...received, files: [] };
      const shown = offerRef.current;
      // Only the newest offer is shown; answer the one it replaces so that its
      // sender is not left waiting on a dialog nobody can see.
      if (shown && shown.transfer_id !== payload.transfer_id) {
        invoke('respond_offer', { transferId: shown.transfer_id, accept: false }).catch(ignore);
      }
      offerRef.current = payload;
      setOffer(payload);
      const { title, body } = offerNotification(payload);
      notify(title, body);
    }

    function onTransferError(payload) {
      showToast(`Transfer failed: ${payload.error}`);
      if (payload.id != null) changeTransfers({ type: 'error', id: payload.id, error: payload.error });
    }

    // The receiving side gave up on an offer nobody answered: its sender went
    // away, or it waited too long. A dialog that shows it closes; a card that
    // an answer racing the withdrawal made goes again.
    function onOfferWithdrawn(payload) {
      const id = payload?.transfer_id;
      if (typeof id !== 'string') return;
      const expired = payload.reason === 'expired';
      let from = null;
      const shown = offerRef.current;
      if (shown && shown.transfer_id === id) {
        from = shown.from_name;
        offerRef.current = null;
        setOffer(null);
      } else {
        flushTransfers();
        const record = transfers.current.list.find((t) => t.id === id && t.direction === 'incoming' && isVisible(t));
        if (!record) return;
        from = record.peer;
        changeTransfers({ type: 'withdrawn', id });
      }
      const name = typeof from === 'string' && from !== '' ? from : 'The sender';
      showToast(expired ? `The offer from ${name} expired` : `${name} withdrew the offer`);
    }

    function onDragDrop(event) {
      const ratio = window.devicePixelRatio || 1;
      const target = () => (event.position ? peerCardAt(event.position.x / ratio, event.position.y / ratio) : null);
      switch (event.type) {
        case 'over':
          setDragPeerId(target());
          break;
        case 'drop': {
          const peerId = target();
          if (peerId && event.paths?.length > 0) sendPaths(peerId, event.paths);
          setDragPeerId(null);
          break;
        }
        default:
          setDragPeerId(null);
      }
    }

    if (!started.current) {
      started.current = true;
      loadInitialState();
    }

    let active = true;
    const unlisteners = [];
    const keep = (registration) =>
      registration.then((unlisten) => {
        if (active) unlisteners.push(unlisten);
        else unlisten();
      }, ignore);

    keep(listen('peer-found', onPeerFound));
    keep(listen('peer-lost', onPeerLost));
    keep(listen('incoming-offer', onIncomingOffer));
    keep(listen('transfer-files', (p) => changeTransfers({ type: 'files', id: p.transfer_id, files: p.files ?? [] })));
    keep(
      listen('transfer-progress', (p) =>
        changeTransfers({
          type: 'progress',
          id: p.transfer_id,
          direction: p.direction,
          name: p.file_name,
          bytes: p.bytes,
          total: p.total,
        }),
      ),
    );
    keep(listen('transfer-done', (id) => changeTransfers({ type: 'done', id })));
    keep(listen('transfer-declined', (id) => changeTransfers({ type: 'declined', id })));
    keep(listen('transfer-error', onTransferError));
    keep(
      listen('transfer-file-failed', (p) =>
        changeTransfers({ type: 'file-failed', id: p.transfer_id, name: p.file_name, error: p.error }),
      ),
    );
    keep(listen('offer-withdrawn', onOfferWithdrawn));
    keep(onDragDropEvent(onDragDrop));

    return () => {
      active = false;
      for (const unlisten of unlisteners) unlisten();
    };
  }, [changeTransfers, flushTransfers, sendPaths, showToast]);

  function startRename() {
    if (!identity) return;
    setNameDraft(identity.display_name);
    editingRef.current = true;
    setEditingName(true);
  }

  async function commitRename() {
    // Enter closes the box, and the box losing focus as it goes must not save twice.
    if (!editingRef.current) return;
    editingRef.current = false;
    setEditingName(false);
    const name = nameDraft.trim();
    if (name === '' || !identity || name === identity.display_name) return;
    try {
      const stored = await invoke('set_display_name', { name });
      setIdentity((current) => (current ? { ...current, display_name: stored } : current));
    } catch (error) {
      showToast(errorText(error));
    }
  }

  function cancelRename() {
    editingRef.current = false;
    setEditingName(false);
  }

  async function chooseDownloadDir() {
    let chosen;
    try {
      chosen = await dialogOpen({ directory: true, title: 'Choose download folder' });
    } catch {
      return;
    }
    if (typeof chosen !== 'string') return;
    try {
      setDownloadDir(await invoke('set_download_dir', { path: chosen }));
    } catch (error) {
      showToast(`Couldn't set folder: ${errorText(error)}`);
    }
  }

  const openDownloadDir = useCallback(() => {
    invoke('open_download_dir').catch(ignore);
  }, []);

  const clearFinished = useCallback(() => changeTransfers({ type: 'clear' }), [changeTransfers]);

  async function installUpdate() {
    if (!update) return;
    setInstalling(true);
    setUpdateProgress(-1);
    try {
      await update.downloadAndInstall(progressTracker(setUpdateProgress));
      await relaunch();
    } catch (error) {
      showToast(`Update failed: ${errorText(error)}`);
      setInstalling(false);
    }
  }

  function dismissUpdate() {
    setUpdate(null);
  }

  return (
    <div className="app">
      <div className="app-glow" aria-hidden="true" />

      <header className="app-header">
        <div className="brand">
          <span className="brand-mark" aria-hidden="true">
            <img src={LOGO_URL} alt="" />
          </span>
          <div className="brand-text">
            <span className="brand-name">Tarno</span>
            <span className="brand-tag">Peer-to-peer over your LAN</span>
          </div>
        </div>
        <div className="identity">
          <span className="status-pill">
            <span className="status-dot" />
            {identity ? 'Listening' : 'Starting…'}
          </span>
          {identity &&
            (editingName ? (
              <input
                className="identity-edit"
                autoFocus
                value={nameDraft}
                maxLength={40}
                onChange={(event) => setNameDraft(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === 'Enter') commitRename();
                  else if (event.key === 'Escape') cancelRename();
                }}
                onBlur={commitRename}
              />
            ) : (
              <button type="button" className="identity-name" title="Click to rename this device" onClick={startRename}>
                {identity.display_name}
              </button>
            ))}
        </div>
      </header>

      {update && (
        <UpdateBanner
          version={update.version}
          installing={installing}
          progress={updateProgress}
          onInstall={installUpdate}
          onDismiss={dismissUpdate}
        />
      )}

      <main className="app-main">
        {peers.length === 0 ? (
          <div className="radar-empty">
            <div className="radar" aria-hidden="true">
              <span className="radar-ring radar-ring-1" />
              <span className="radar-ring radar-ring-2" />
              <span className="radar-ring radar-ring-3" />
              <span className="radar-grid" />
              <span className="radar-ping" />
              <span className="radar-ping radar-ping-2" />
              <span className="radar-ping radar-ping-3" />
              <span className="radar-sweep" />
              <span className="radar-blip radar-blip-1" />
              <span className="radar-blip radar-blip-2" />
              <span className="radar-blip radar-blip-3" />
              <span className="radar-core">
                <Icon glyph={Radar} size={26} />
              </span>
            </div>
            <h2 className="radar-title">Looking for peers…</h2>
            <p className="radar-sub">Open Tarno on another device on the same network and it’ll appear here.</p>
          </div>
        ) : (
          <section aria-label="Discovered peers">
            <h2 className="section-title">
              Nearby devices <span className="count-chip">{peers.length}</span>
            </h2>
            <div className="peer-grid">
              {peers.map((peer) => (
                <PeerCard key={peer.peer_id} peer={peer} dragOver={peer.peer_id === dragPeerId} onSend={sendPaths} />
              ))}
            </div>
            <p className="hint">Drag files or folders onto a device, or use its Files / Folder buttons.</p>
          </section>
        )}
        <TransfersSection list={transfers.current} onOpenFolder={openDownloadDir} onClear={clearFinished} />
      </main>

      <footer className="app-footer">
        <div className="save-to">
          <Icon glyph={Folder} size={15} />
          <span className="save-to-label">Saving to</span>
          <button type="button" className="save-to-path" title={downloadDir} onClick={openDownloadDir}>
            {downloadDir ? baseName(downloadDir) : '…'}
          </button>
        </div>
        <button type="button" className="icon-btn" onClick={chooseDownloadDir}>
          <Icon glyph={FolderOpen} size={15} /> Change
        </button>
      </footer>

      <div className="toast-stack" aria-live="polite">
        {toasts.map((toast) => (
          <div key={toast.id} className="toast" role="status">
            <Icon glyph={TriangleAlert} size={16} />
            {toast.message}
          </div>
        ))}
      </div>

      {offer && <OfferModal offer={offer} onRespond={respondToOffer} />}
    </div>
  );
}
