// Stand-in for src/platform/bridge.js: records every call, answers commands
// from per-test responders and lets a test fire back-end events.
import { vi } from 'vitest';

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

const DEFAULT_REPLIES = {
  get_identity: () => ({ peer_id: 'me-0000', display_name: 'my-pc' }),
  list_peers: () => [],
  get_download_dir: () => '/home/me/Downloads',
};

export const bridge = {
  /** Every call in order: ['invoke', name, args] or ['listen', event]. */
  calls: [],
  replies: {},
  handlers: new Map(),

  reset() {
    this.calls = [];
    this.replies = { ...DEFAULT_REPLIES };
    this.handlers = new Map();
    dialogOpen.mockReset().mockResolvedValue(null);
    notificationPermissionGranted.mockReset().mockResolvedValue(false);
    checkUpdate.mockReset().mockResolvedValue(null);
    relaunch.mockReset().mockResolvedValue(null);
  },

  /** Makes `command` answer with fn(args); fn may throw or return a promise. */
  reply(command, fn) {
    this.replies[command] = fn;
  },

  invokes(name) {
    return this.calls.filter((c) => c[0] === 'invoke' && (!name || c[1] === name)).map((c) => c[2]);
  },

  /** Calls the listeners of `event` as the shell's batch delivery would. */
  emit(event, payload) {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  },

  listenerCount(event) {
    return this.handlers.get(event)?.size ?? 0;
  },
};

export function invoke(name, args = {}) {
  bridge.calls.push(['invoke', name, args]);
  const responder = bridge.replies[name];
  try {
    return Promise.resolve(responder ? responder(args) : null);
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen(event, handler) {
  bridge.calls.push(['listen', event]);
  if (!bridge.handlers.has(event)) bridge.handlers.set(event, new Set());
  bridge.handlers.get(event).add(handler);
  return Promise.resolve(() => bridge.handlers.get(event)?.delete(handler));
}

export function onDragDropEvent(handler) {
  return listen('tarno://drag-drop', handler);
}

export const dialogOpen = vi.fn();
export const notificationPermissionGranted = vi.fn();
export const checkUpdate = vi.fn();
export const relaunch = vi.fn();
export const notify = vi.fn();
export const exit = vi.fn();

bridge.reset();
