import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { bridge, dialogOpen } from './fakeBridge.js';
import { deferred, emit, renderApp, settle } from './helpers.jsx';
import { resetNotificationsForTest } from '../src/lib/notifications.js';

vi.mock('../src/platform/bridge.js', () => import('./fakeBridge.js'));

const alpha = { peer_id: 'pa', display_name: 'alpha', addr: '10.77.0.2:4000' };
const beta = { peer_id: 'pb', display_name: 'beta', addr: '10.77.0.3:4000' };
const offer = (id, from = 'Ann', files = [{ name: 'a.txt', rel_path: 'docs/a.txt', size: 10 }]) => ({
  transfer_id: id,
  from_name: from,
  from_peer_id: 'pp',
  files,
  total_size: files.reduce((n, f) => n + f.size, 0),
});

const toasts = () => [...document.querySelectorAll('.toast')].map((t) => t.textContent);
const cards = () =>
  [...document.querySelectorAll('.xfer-card')].map((c) => [
    c.querySelector('.xfer-peer-name').textContent,
    c.querySelector('.badge').textContent.trim(),
  ]);
const respondCalls = () => bridge.invokes('respond_offer');
const click = async (element) => {
  await act(async () => fireEvent.click(element));
  await settle();
};
const press = async (target, key) => {
  await act(async () => fireEvent.keyDown(target, { key }));
  await settle();
};

beforeEach(() => {
  bridge.reset();
  resetNotificationsForTest();
  vi.stubGlobal('Notification', { permission: 'denied', requestPermission: async () => 'denied' });
  bridge.reply('list_peers', () => [alpha, beta]);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('offers', () => {
  it('focuses Accept, declines a replaced offer, and accepting adds an incoming card', async () => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1')]);
    expect(screen.getByRole('dialog', { name: 'Ann wants to send you 1 file' })).toBeTruthy();
    expect(document.activeElement.textContent.trim()).toBe('Accept');

    document.querySelector('.identity-name').focus();
    await emit(['incoming-offer', offer('in-2', 'Bea', [])]);
    expect(respondCalls()).toEqual([{ transferId: 'in-1', accept: false }]);
    expect(screen.getByRole('dialog', { name: 'Bea wants to send you 0 files' })).toBeTruthy();
    expect(document.activeElement.textContent.trim()).toBe('Accept');

    await click(screen.getByText('Accept'));
    expect(respondCalls()).toEqual([
      { transferId: 'in-1', accept: false },
      { transferId: 'in-2', accept: true },
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(cards()).toEqual([['From Bea', '0%']]);
  });

  it('leaves the focus alone on redraws that bring no newer offer', async () => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1')]);
    screen.getByText('Decline').closest('button').focus();
    await emit(
      ['transfer-progress', { transfer_id: 'out-1', direction: 'outgoing', file_name: 'f', bytes: 1, total: 2 }],
      ['peer-found', { peer_id: 'pc', display_name: 'gamma', addr: '10.77.0.4:1' }],
    );
    expect(document.activeElement.textContent.trim()).toBe('Decline');
  });

  it('declines two offers of one batch down to the newest', async () => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1')], ['incoming-offer', offer('in-2')], ['incoming-offer', offer('in-3')]);
    expect(respondCalls()).toEqual([
      { transferId: 'in-1', accept: false },
      { transferId: 'in-2', accept: false },
    ]);
  });

  it('accept lists every offered file at 0 bytes', async () => {
    await renderApp();
    const files = [
      { name: 'a', rel_path: 'd/a', size: 2048 },
      { name: 'b', rel_path: 'd/b', size: 0 },
    ];
    await emit(['incoming-offer', offer('in-1', 'Ann', files)]);
    await click(screen.getByText('Accept'));
    const rows = [...document.querySelectorAll('.xfer-file')].map((li) => li.textContent);
    expect(rows).toEqual(['d/a0%', 'd/b0%']);
    expect(document.querySelector('.xfer-peer-sub').textContent).toBe('2 files · 2.0 KB');
  });

  it.each([
    ['Decline', (s) => s.getByText('Decline')],
    ['the backdrop', () => document.querySelector('.modal-backdrop')],
  ])('%s declines and adds no card', async (_, target) => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1')]);
    await click(target(screen));
    expect(respondCalls()).toEqual([{ transferId: 'in-1', accept: false }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(cards()).toEqual([]);
  });

  it('Escape in the rename box closes it unsaved and declines the offer', async () => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1')]);
    // Reached with the keyboard behind the dialog.
    await click(screen.getByText('my-pc'));
    const box = document.querySelector('.identity-edit');
    expect(document.activeElement).toBe(box);
    fireEvent.change(box, { target: { value: 'other' } });
    await press(box, 'Escape');
    expect(document.querySelector('.identity-edit')).toBeNull();
    expect(bridge.invokes('set_display_name')).toEqual([]);
    expect(respondCalls()).toEqual([{ transferId: 'in-1', accept: false }]);
    expect(screen.getByText('my-pc')).toBeTruthy();
    // The key listener left with the dialog.
    await press(window, 'Escape');
    expect(respondCalls()).toHaveLength(1);
  });
});

describe('offers that go away unanswered', () => {
  it.each([
    ['withdrawn', 'Ann withdrew the offer'],
    ['expired', 'The offer from Ann expired'],
  ])('%s: the dialog closes with a toast, and nothing answers it', async (reason, toast) => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1')]);
    await emit(['offer-withdrawn', { transfer_id: 'in-1', reason }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(toasts()).toEqual([toast]);
    await press(window, 'Escape');
    expect(respondCalls()).toEqual([]);
    expect(cards()).toEqual([]);
  });

  it('an Accept that crossed the withdrawal leaves no card', async () => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1')]);
    // The answer and the withdrawal meet before the next frame.
    await act(async () => {
      fireEvent.click(screen.getByText('Accept'));
      bridge.emit('offer-withdrawn', { transfer_id: 'in-1', reason: 'withdrawn' });
    });
    await settle();
    expect(cards()).toEqual([]);
    expect(toasts()).toEqual(['Ann withdrew the offer']);
  });

  it('a withdrawal of another offer leaves the shown one and says nothing', async () => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1')], ['incoming-offer', offer('in-2', 'Bea')]);
    await emit(['offer-withdrawn', { transfer_id: 'in-1', reason: 'withdrawn' }]);
    expect(screen.getByRole('dialog', { name: 'Bea wants to send you 1 file' })).toBeTruthy();
    expect(toasts()).toEqual([]);
  });
});

describe('failures on the receiving side', () => {
  const files = [
    { name: 'a', rel_path: 'd/a', size: 10 },
    { name: 'b', rel_path: 'd/b', size: 20 },
  ];
  const rows = () => [...document.querySelectorAll('.xfer-file')].map((li) => li.textContent);

  it('files not stored: their rows say why and the card ends "1 failed"', async () => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1', 'Ann', files)]);
    await click(screen.getByText('Accept'));
    await emit(
      ['transfer-progress', { transfer_id: 'in-1', direction: 'incoming', file_name: 'd/a', bytes: 10, total: 10 }],
      ['transfer-progress', { transfer_id: 'in-1', direction: 'incoming', file_name: 'd/b', bytes: 20, total: 20 }],
      ['transfer-file-failed', { transfer_id: 'in-1', file_name: 'd/b', error: "couldn't write to disk" }],
      ['transfer-done', 'in-1'],
    );
    expect(cards()).toEqual([['From Ann', '1 failed']]);
    expect(rows()).toEqual(['d/a10 B', "d/bcouldn't write to disk"]);
  });

  it('a reception that ends without done turns the card "Failed" with the reason', async () => {
    await renderApp();
    await emit(['incoming-offer', offer('in-1', 'Ann', files)]);
    await click(screen.getByText('Accept'));
    await emit(
      ['transfer-progress', { transfer_id: 'in-1', direction: 'incoming', file_name: 'd/a', bytes: 4, total: 10 }],
      ['transfer-error', { error: 'transfer interrupted', id: 'in-1' }],
    );
    expect(cards()).toEqual([['From Ann', 'Failed']]);
    expect(document.querySelector('.xfer-note-error').textContent).toBe('transfer interrupted');
    expect(toasts()).toEqual(['Transfer failed: transfer interrupted']);
  });
});

describe('renaming', () => {
  const rename = async (draft, how = 'Enter') => {
    await click(screen.getByText('my-pc'));
    const box = document.querySelector('.identity-edit');
    expect(box.value).toBe('my-pc');
    expect(document.activeElement).toBe(box);
    fireEvent.change(box, { target: { value: draft } });
    if (how === 'Enter') await press(box, 'Enter');
    else {
      await act(async () => fireEvent.blur(box));
      await settle();
    }
  };

  it.each([
    ['  new name  ', 'Enter', [{ name: 'new name' }]],
    ['blurred', 'blur', [{ name: 'blurred' }]],
    ['', 'Enter', []],
    ['   ', 'Enter', []],
    ['my-pc', 'Enter', []],
    [' my-pc ', 'blur', []],
  ])('%j committed by %s', async (draft, how, calls) => {
    bridge.reply('set_display_name', ({ name }) => name.toUpperCase());
    await renderApp();
    await rename(draft, how);
    expect(document.querySelector('.identity-edit')).toBeNull();
    expect(bridge.invokes('set_display_name')).toEqual(calls);
    // The name shown is the stored form from the reply.
    expect(document.querySelector('.identity-name').textContent).toBe(calls[0]?.name.toUpperCase() ?? 'my-pc');
  });

  it('a failed rename shows the error alone and keeps the name', async () => {
    bridge.reply('set_display_name', () => Promise.reject("Name can't be empty"));
    await renderApp();
    await rename('x');
    expect(toasts()).toEqual(["Name can't be empty"]);
    expect(document.querySelector('.identity-name').textContent).toBe('my-pc');
  });

  it('limits the box to 40 characters', async () => {
    await renderApp();
    await click(screen.getByText('my-pc'));
    expect(document.querySelector('.identity-edit').maxLength).toBe(40);
  });
});

describe('download folder', () => {
  it.each([
    ['a folder', '/data/in', [{ path: '/data/in' }], 'in', []],
    ['a list', ['/a', '/b'], [], 'Downloads', []],
    ['a cancel', null, [], 'Downloads', []],
  ])('the chooser giving %s', async (_, chosen, calls, shown, shownToasts) => {
    dialogOpen.mockResolvedValue(chosen);
    bridge.reply('set_download_dir', ({ path }) => path);
    await renderApp();
    await click(screen.getByText('Change'));
    expect(dialogOpen).toHaveBeenCalledWith({ directory: true, title: 'Choose download folder' });
    expect(bridge.invokes('set_download_dir')).toEqual(calls);
    expect(document.querySelector('.save-to-path').textContent).toBe(shown);
    expect(toasts()).toEqual(shownToasts);
  });

  it('a refused folder shows the toast and keeps the old one', async () => {
    dialogOpen.mockResolvedValue('/etc/passwd');
    bridge.reply('set_download_dir', () => Promise.reject('Not a folder'));
    await renderApp();
    await click(screen.getByText('Change'));
    expect(toasts()).toEqual(["Couldn't set folder: Not a folder"]);
    expect(document.querySelector('.save-to-path').title).toBe('/home/me/Downloads');
  });

  it('the folder name and the Folder button open the folder, ignoring failures', async () => {
    bridge.reply('open_download_dir', () => Promise.reject('no file manager'));
    await renderApp();
    await click(document.querySelector('.save-to-path'));
    await emit(['transfer-progress', { transfer_id: 'in-1', direction: 'incoming', file_name: 'a', bytes: 1, total: 2 }]);
    await click(screen.getByTitle('Open download folder'));
    expect(bridge.invokes('open_download_dir')).toHaveLength(2);
    expect(toasts()).toEqual([]);
  });
});

describe('toasts', () => {
  it('each one leaves 5,000 ms after its own arrival, newest last', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await renderApp();
    const fail = (n) => emit(['transfer-error', { error: `e${n}`, id: null }]);
    const advance = async (ms) => {
      await act(async () => vi.advanceTimersByTime(ms));
    };
    await fail(1);
    await advance(2000);
    await fail(2);
    await advance(2000);
    await fail(3);
    expect(toasts()).toEqual(['Transfer failed: e1', 'Transfer failed: e2', 'Transfer failed: e3']);
    await advance(999);
    expect(toasts()).toHaveLength(3);
    await advance(1);
    expect(toasts()).toEqual(['Transfer failed: e2', 'Transfer failed: e3']);
    await advance(4000);
    expect(toasts()).toEqual([]);
    expect(cards()).toEqual([]);
  });
});

describe('sending', () => {
  it.each([
    ['Send files to alpha', 'one', ['one'], { multiple: true, title: 'Send files to alpha' }],
    ['Send a folder to alpha', ['/d1', '/d2'], ['/d1', '/d2'], { directory: true, multiple: true, title: 'Send a folder to alpha' }],
    ['Send files to alpha', null, null, { multiple: true, title: 'Send files to alpha' }],
    ['Send files to alpha', [], null, { multiple: true, title: 'Send files to alpha' }],
  ])('%s choosing %j', async (button, chosen, paths, options) => {
    dialogOpen.mockResolvedValue(chosen);
    bridge.reply('send_to_peer', () => 'out-1');
    await renderApp();
    await click(screen.getByRole('button', { name: button }));
    expect(dialogOpen).toHaveBeenCalledWith(options);
    expect(bridge.invokes('send_to_peer')).toEqual(paths ? [{ peerId: 'pa', paths }] : []);
    expect(cards()).toEqual(paths ? [['To alpha', 'Waiting']] : []);
    if (paths) expect(document.querySelector('.xfer-note').textContent).toBe('Waiting for alpha to accept…');
  });

  it('a refused send shows the toast and adds no card', async () => {
    dialogOpen.mockResolvedValue('x');
    bridge.reply('send_to_peer', () => Promise.reject('peer not found'));
    await renderApp();
    await click(screen.getByRole('button', { name: 'Send files to beta' }));
    expect(toasts()).toEqual(["Couldn't start transfer: peer not found"]);
    expect(cards()).toEqual([]);
  });

  it('a reply that comes after the first events merges into their card, named after the peer', async () => {
    const reply = deferred();
    dialogOpen.mockResolvedValue('x');
    bridge.reply('send_to_peer', () => reply.promise);
    await renderApp();
    await click(screen.getByRole('button', { name: 'Send files to alpha' }));
    // The peer goes away meanwhile; the card keeps the name it had at the send.
    await emit(
      ['peer-lost', 'pa'],
      ['transfer-files', { files: [{ name: 'x', rel_path: 'x', size: 4 }], transfer_id: 'out-9' }],
      ['transfer-progress', { transfer_id: 'out-9', direction: 'outgoing', file_name: 'x', bytes: 4, total: 4 }],
      ['transfer-done', 'out-9'],
    );
    reply.resolve('out-9');
    await settle();
    expect(cards()).toEqual([['To alpha', 'Done']]);
  });

  it('a burst of progress from two transfers in one batch loses nothing', async () => {
    await renderApp();
    const batch = [];
    for (let i = 1; i <= 400; i += 1) {
      batch.push(['transfer-progress', { transfer_id: 'in-1', direction: 'incoming', file_name: 'big', bytes: i, total: 400 }]);
      batch.push(['transfer-progress', { transfer_id: 'out-2', direction: 'outgoing', file_name: 'b', bytes: i, total: 800 }]);
    }
    await emit(...batch);
    expect(cards()).toEqual([
      ['To device', '50%'],
      ['From device', '100%'],
    ]);
  });

  it('transfer-error marks the card failed after its toast; Clear removes finished cards', async () => {
    await renderApp();
    const p = (id, direction) => ['transfer-progress', { transfer_id: id, direction, file_name: 'f', bytes: 1, total: 2 }];
    await emit(p('out-a', 'outgoing'), p('out-b', 'outgoing'), p('in-c', 'incoming'));
    await emit(['transfer-error', { error: 'connection lost', id: 'out-a' }], ['transfer-declined', 'out-b']);
    expect(toasts()).toEqual(['Transfer failed: connection lost']);
    expect(cards()).toEqual([
      ['To device', 'Failed'],
      ['To device', 'Declined'],
      ['From device', '50%'],
    ]);
    await click(screen.getByTitle('Clear finished transfers'));
    expect(cards()).toEqual([['From device', '50%']]);
  });
});

describe('drag and drop at a device pixel ratio of 1.5', () => {
  beforeEach(() => {
    vi.stubGlobal('devicePixelRatio', 1.5);
    // Only the CSS point (200, 100) lies on a card: the name inside beta's card.
    document.elementFromPoint = vi.fn((x, y) =>
      x === 200 && y === 100 ? document.querySelector('[data-peer-id="pb"] .peer-name') : document.body,
    );
  });
  afterEach(() => {
    delete document.elementFromPoint;
  });

  const drag = (event) => ['tarno://drag-drop', event];
  const highlighted = () => [...document.querySelectorAll('.drag-over')].map((c) => c.dataset.peerId);

  it('highlights the card under the pointer and sends a drop there', async () => {
    bridge.reply('send_to_peer', () => 'out-1');
    await renderApp();
    await emit(drag({ type: 'enter', paths: ['/f'], position: { x: 300, y: 150 } }));
    expect(highlighted()).toEqual([]);
    await emit(drag({ type: 'over', position: { x: 300, y: 150 } }));
    expect(highlighted()).toEqual(['pb']);
    expect(document.elementFromPoint).toHaveBeenLastCalledWith(200, 100);
    await emit(drag({ type: 'over', position: { x: 30, y: 15 } }));
    expect(highlighted()).toEqual([]);
    await emit(drag({ type: 'over', position: { x: 300, y: 150 } }), drag({ type: 'drop', paths: ['/f', '/g'], position: { x: 300, y: 150 } }));
    expect(highlighted()).toEqual([]);
    expect(bridge.invokes('send_to_peer')).toEqual([{ peerId: 'pb', paths: ['/f', '/g'] }]);
    expect(cards()).toEqual([['To beta', 'Waiting']]);
  });

  it.each([
    ['outside every card', { type: 'drop', paths: ['/f'], position: { x: 10, y: 10 } }],
    ['without paths', { type: 'drop', paths: [], position: { x: 300, y: 150 } }],
    ['after a leave', { type: 'leave' }],
  ])('sends nothing for a drop %s', async (_, last) => {
    await renderApp();
    await emit(drag({ type: 'over', position: { x: 300, y: 150 } }), drag(last));
    expect(highlighted()).toEqual([]);
    expect(bridge.invokes('send_to_peer')).toEqual([]);
  });
});

describe('malformed events', () => {
  it('are dropped without costing the rest of their batch', async () => {
    await renderApp();
    await emit(
      ['peer-found', { peer_id: 'px' }],
      ['incoming-offer', { transfer_id: 'in-1', from_name: 'Ann', files: 'not a list', total_size: 0 }],
      ['transfer-files', { transfer_id: 'in-2', files: { a: 1 } }],
      ['transfer-progress', { transfer_id: 'in-2', direction: 'incoming', file_name: 'f', bytes: 1, total: 2 }],
    );
    expect(document.querySelectorAll('.peer-card')).toHaveLength(2);
    expect(screen.getByRole('dialog', { name: 'Ann wants to send you 0 files' })).toBeTruthy();
    expect(cards()).toEqual([['From device', '50%']]);
  });
});
