import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { bridge, notificationPermissionGranted } from './fakeBridge.js';
import { deferred, emit, renderApp, settle } from './helpers.jsx';
import { ensureNotificationPermission, notify, resetNotificationsForTest } from '../src/lib/notifications.js';

vi.mock('../src/platform/bridge.js', () => import('./fakeBridge.js'));

let shown;
function stubNotification(permission, requestAnswer = 'denied') {
  shown = [];
  const FakeNotification = vi.fn(function FakeNotification(title, options) {
    shown.push([title, options.body]);
  });
  FakeNotification.permission = permission;
  FakeNotification.requestPermission = vi.fn(async () => requestAnswer);
  vi.stubGlobal('Notification', FakeNotification);
  return FakeNotification;
}

beforeEach(() => {
  bridge.reset();
  resetNotificationsForTest();
});

describe('ensureNotificationPermission', () => {
  it.each([
    // page permission, plugin says granted, answer to the request, allowed, asked the plugin, requested
    ['granted', false, 'denied', true, false, false],
    ['denied', true, 'denied', false, false, true],
    ['default', true, 'denied', true, true, false],
    ['default', false, 'granted', true, true, true],
    ['default', false, 'default', false, true, true],
    ['default', new Error('no plugin'), 'granted', false, true, false],
  ])('%s, plugin %s, request %s -> %s', async (permission, plugin, answer, allowed, askedPlugin, requested) => {
    const N = stubNotification(permission, answer);
    if (plugin instanceof Error) notificationPermissionGranted.mockRejectedValue(plugin);
    else notificationPermissionGranted.mockResolvedValue(plugin);
    expect(await ensureNotificationPermission()).toBe(allowed);
    expect(notificationPermissionGranted.mock.calls.length > 0).toBe(askedPlugin);
    expect(N.requestPermission.mock.calls.length > 0).toBe(requested);
    notify('t', 'b');
    expect(shown).toEqual(allowed ? [['t', 'b']] : []);
  });

  it('without a Notification object counts as refused', async () => {
    vi.stubGlobal('Notification', undefined);
    expect(await ensureNotificationPermission()).toBe(false);
    expect(() => notify('t', 'b')).not.toThrow();
  });

  it('is decided once: a refusal is not asked again', async () => {
    const N = stubNotification('default', 'denied');
    await ensureNotificationPermission();
    await ensureNotificationPermission();
    expect(N.requestPermission).toHaveBeenCalledTimes(1);
  });

  it('a notification that cannot be created is ignored', async () => {
    const N = stubNotification('granted');
    N.mockImplementation(() => {
      throw new Error('blocked');
    });
    await ensureNotificationPermission();
    expect(() => notify('t', 'b')).not.toThrow();
  });
});

describe('the page notifies', () => {
  const file = (name) => ({ name, rel_path: `dir/${name}`, size: 1 });
  const offer = (id, files) => ({ transfer_id: id, from_name: 'Ann', from_peer_id: 'p', files, total_size: 1 });

  it.each([
    [[file('a')], 'Ann wants to send you 1 file', 'a'],
    [[], 'Ann wants to send you 0 files', ''],
    [['a', 'b', 'c', 'd', 'e'].map(file), 'Ann wants to send you 5 files', 'a, b, c, d'],
  ])('of an offer of %j', async (files, title, body) => {
    stubNotification('granted');
    await renderApp();
    await emit(['incoming-offer', offer('in-1', files)]);
    expect(shown).toEqual([[title, body]]);
  });

  it('of nothing before the permission is decided, though the dialog shows', async () => {
    stubNotification('default', 'granted');
    const plugin = deferred();
    notificationPermissionGranted.mockReturnValue(plugin.promise);
    await renderApp();
    await emit(['incoming-offer', offer('in-1', [file('a')])]);
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(shown).toEqual([]);
    plugin.resolve(true);
    await settle();
    await emit(['incoming-offer', offer('in-2', [file('b')])]);
    expect(shown).toEqual([['Ann wants to send you 1 file', 'b']]);
  });

  it('of nothing after a refusal', async () => {
    stubNotification('default', 'denied');
    await renderApp();
    await emit(['incoming-offer', offer('in-1', [file('a')])]);
    expect(shown).toEqual([]);
  });

  it('of files received for incoming cards only, counting their rows', async () => {
    stubNotification('granted');
    await renderApp();
    await emit(['incoming-offer', offer('in-1', [file('a'), file('b')])]);
    await act(async () => fireEvent.click(screen.getByText('Accept')));
    await emit(['incoming-offer', offer('in-2', [])]);
    await act(async () => fireEvent.click(screen.getByText('Accept')));
    await settle();
    await emit(['transfer-progress', { transfer_id: 'out-1', direction: 'outgoing', file_name: 'x', bytes: 1, total: 1 }]);
    shown.length = 0;
    await emit(['transfer-done', 'in-1'], ['transfer-done', 'in-2'], ['transfer-done', 'out-1'], ['transfer-done', 'in-none']);
    expect(shown).toEqual([
      ['Files received', '2 files from Ann'],
      ['Files received', '0 files from Ann'],
    ]);
  });
});
