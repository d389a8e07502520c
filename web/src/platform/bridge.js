// The page's only way to the native shell.
//
// Page -> native: one JSON text per call through the WebKit script message
// handler "tarno"; postMessage returns a promise of the reply's JSON text.
// Native -> page: the shell calls window.__TARNO__.deliver(batch) with an array
// of [eventName, payloadJsonText] pairs in emission order.

const DRAG_DROP_EVENT = 'tarno://drag-drop';
const UPDATER_PROGRESS_EVENT = 'tarno://updater-progress';

/** event name -> Map(listener id -> handler) */
const listeners = new Map();
let nextListenerId = 1;

/** The plain error text of whatever a rejected call carried. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function post(message) {
  const handler = globalThis.window?.webkit?.messageHandlers?.tarno;
  if (!handler) return Promise.reject('native bridge unavailable');
  let pending;
  try {
    // Stringify here so that nothing WebKit cannot clone ever reaches it (an
    // uncloneable value would leave the reply pending for ever).
    pending = handler.postMessage(JSON.stringify(message));
  } catch (error) {
    return Promise.reject(errorText(error));
  }
  return Promise.resolve(pending).then(
    (reply) => {
      if (typeof reply !== 'string') return reply ?? null;
      return reply === '' ? null : JSON.parse(reply);
    },
    (error) => {
      throw errorText(error);
    },
  );
}

function plugin(op, args = {}) {
  return post({ kind: 'plugin', op, args });
}

/** Calls one of the application's commands; rejects with its error text. */
export function invoke(command, args = {}) {
  return post({ kind: 'command', name: command, args });
}

/**
 * Registers a handler for a back-end event. Resolves, once the shell has taken
 * note, with a function that removes the handler.
 */
export async function listen(event, handler) {
  const id = nextListenerId++;
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(id, handler);
  try {
    await plugin('event|listen', { event, id });
  } catch {
    // Delivery is decided on this side; a shell that keeps no registry of its
    // own still reaches the handler.
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    const forEvent = listeners.get(event);
    forEvent?.delete(id);
    if (forEvent?.size === 0) listeners.delete(event);
    plugin('event|unlisten', { event, id }).catch(() => {});
  };
}

/** Hands a batch of events from the shell to their handlers, in order. */
export function deliver(batch) {
  const items = typeof batch === 'string' ? JSON.parse(batch) : batch;
  if (!Array.isArray(items)) return;
  for (const item of items) {
    if (!Array.isArray(item)) continue;
    const [event, payloadText] = item;
    const forEvent = listeners.get(event);
    if (!forEvent || forEvent.size === 0) continue;
    let payload;
    try {
      payload = typeof payloadText === 'string' ? JSON.parse(payloadText) : payloadText;
    } catch {
      continue;
    }
    // Copy first: a handler may remove itself or add another.
    for (const handler of [...forEvent.values()]) {
      try {
        handler(payload);
      } catch (error) {
        // One failing handler must not cost the rest of the batch.
        console.error(error);
      }
    }
  }
}

/** Files dragged over the web view: enter, over, drop and leave. */
export function onDragDropEvent(handler) {
  return listen(DRAG_DROP_EVENT, handler);
}

/** The file or folder chooser: null when cancelled, else a path or a list. */
export function dialogOpen({ directory = false, multiple = false, title } = {}) {
  return plugin('dialog|open', { directory, multiple, title });
}

export async function notificationPermissionGranted() {
  return (await plugin('notification|is_permission_granted')) === true;
}

export function notify({ title, body }) {
  return plugin('notification|notify', { title, body });
}

/** null, or the available update with its download-and-install. */
export async function checkUpdate() {
  const found = await plugin('updater|check');
  if (!found || typeof found !== 'object') return null;
  return {
    version: String(found.version ?? ''),
    currentVersion: found.current_version,
    async downloadAndInstall(onEvent) {
      const unlisten = await listen(UPDATER_PROGRESS_EVENT, (step) => onEvent?.(step));
      try {
        await plugin('updater|download_and_install');
      } finally {
        unlisten();
      }
    },
  };
}

export function relaunch() {
  return plugin('process|restart');
}

export function exit(code = 0) {
  return plugin('process|exit', { code });
}

if (typeof window !== 'undefined') {
  window.__TARNO__ = Object.assign(window.__TARNO__ ?? {}, { deliver });
}
