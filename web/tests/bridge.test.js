import { beforeEach, describe, expect, it, vi } from 'vitest';
import { checkUpdate, deliver, dialogOpen, invoke, listen, onDragDropEvent } from '../src/platform/bridge.js';

// A stand-in for WebKit's script message handler: records the texts posted and
// answers each with the next scripted reply.
let posted;
let answer;
beforeEach(() => {
  posted = [];
  answer = () => Promise.resolve('null');
  window.webkit = {
    messageHandlers: {
      tarno: {
        postMessage: vi.fn((text) => {
          posted.push(JSON.parse(text));
          return answer(JSON.parse(text));
        }),
      },
    },
  };
});

describe('calls to the shell', () => {
  it('posts JSON text and parses the reply', async () => {
    answer = (m) => Promise.resolve(m.kind === 'command' ? '{"peer_id":"p","display_name":"d"}' : '["/a","/b"]');
    expect(await invoke('get_identity')).toEqual({ peer_id: 'p', display_name: 'd' });
    expect(await dialogOpen({ directory: true, title: 'T' })).toEqual(['/a', '/b']);
    expect(posted).toEqual([
      { kind: 'command', name: 'get_identity', args: {} },
      { kind: 'plugin', op: 'dialog|open', args: { directory: true, multiple: false, title: 'T' } },
    ]);
    expect(typeof window.webkit.messageHandlers.tarno.postMessage.mock.calls[0][0]).toBe('string');
  });

  it('rejects with the plain error text', async () => {
    answer = () => Promise.reject(new Error('peer not found'));
    await expect(invoke('send_to_peer', { peerId: 'x', paths: [] })).rejects.toBe('peer not found');
  });

  it('never hands WebKit a value it cannot clone', async () => {
    await invoke('set_display_name', { name: 'n', stray: () => 1 });
    expect(posted[0].args).toEqual({ name: 'n' });
  });

  it('rejects when there is no shell', async () => {
    delete window.webkit;
    await expect(invoke('get_identity')).rejects.toBe('native bridge unavailable');
  });
});

describe('event delivery', () => {
  it('hands each event of a batch to its listeners in order and skips the rest', async () => {
    const seen = [];
    const offA = await listen('transfer-done', (p) => seen.push(['done', p]));
    await listen('peer-found', (p) => seen.push(['found', p]));
    await listen('peer-found', () => {
      throw new Error('a broken handler');
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    deliver([
      ['peer-found', '{"peer_id":"a"}'],
      ['nobody-listens', '1'],
      ['transfer-done', '"out-1"'],
      ['transfer-done', '{not json'],
      ['peer-found', '{"peer_id":"b"}'],
    ]);
    expect(seen).toEqual([
      ['found', { peer_id: 'a' }],
      ['done', 'out-1'],
      ['found', { peer_id: 'b' }],
    ]);
    offA();
    deliver([['transfer-done', '"out-2"']]);
    expect(seen).toHaveLength(3);
    expect(posted.map((m) => m.op)).toEqual(['event|listen', 'event|listen', 'event|listen', 'event|unlisten']);
  });

  it('is reachable as window.__TARNO__.deliver and carries drag-and-drop events', async () => {
    const drags = [];
    await onDragDropEvent((e) => drags.push(e));
    window.__TARNO__.deliver([['tarno://drag-drop', '{"type":"over","position":{"x":3,"y":4}}']]);
    expect(drags).toEqual([{ type: 'over', position: { x: 3, y: 4 } }]);
  });
});

describe('the updater', () => {
  it('turns the check reply into an update whose install forwards progress until it settles', async () => {
    let finish;
    answer = (m) => {
      if (m.op === 'updater|check') return Promise.resolve('{"version":"0.7.0","current_version":"0.6.0"}');
      if (m.op === 'updater|download_and_install') return new Promise((resolve) => (finish = resolve));
      return Promise.resolve('null');
    };
    const update = await checkUpdate();
    expect(update.version).toBe('0.7.0');
    const steps = [];
    const done = update.downloadAndInstall((s) => steps.push(s));
    await vi.waitFor(() => expect(finish).toBeTypeOf('function'));
    deliver([
      ['tarno://updater-progress', '{"event":"Started","data":{"contentLength":10}}'],
      ['tarno://updater-progress', '{"event":"Progress","data":{"chunkLength":4}}'],
    ]);
    finish('null');
    await done;
    deliver([['tarno://updater-progress', '{"event":"Finished"}']]);
    expect(steps.map((s) => s.event)).toEqual(['Started', 'Progress']);
  });

  it('yields null when there is no update', async () => {
    expect(await checkUpdate()).toBeNull();
  });
});
