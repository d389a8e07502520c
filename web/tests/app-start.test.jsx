import { beforeEach, describe, expect, it, vi } from 'vitest';
import { screen } from '@testing-library/react';
import { bridge, checkUpdate } from './fakeBridge.js';
import { deferred, emit, renderApp, settle } from './helpers.jsx';
import { resetNotificationsForTest } from '../src/lib/notifications.js';

vi.mock('../src/platform/bridge.js', () => import('./fakeBridge.js'));

const EVENTS = [
  'peer-found',
  'peer-lost',
  'incoming-offer',
  'transfer-files',
  'transfer-progress',
  'transfer-done',
  'transfer-declined',
  'transfer-error',
  'transfer-file-failed',
  'offer-withdrawn',
  'tarno://drag-drop',
];

const checkUpdateCalls = () => checkUpdate.mock.calls.length;
const peer = (id, name = id, addr = '10.77.0.2:4000') => ({ peer_id: id, display_name: name, addr });
const cardNames = () => [...document.querySelectorAll('.peer-card .peer-name')].map((n) => n.textContent);

beforeEach(() => {
  bridge.reset();
  resetNotificationsForTest();
  vi.stubGlobal('Notification', { permission: 'default', requestPermission: vi.fn(async () => 'denied') });
});

describe('start sequence', () => {
  it('asks for identity, registers every listener, then peers, folder and update check in order', async () => {
    await renderApp();
    const order = bridge.calls.map((c) => (c[0] === 'invoke' ? c[1] : `listen:${c[1]}`));
    expect(order).toEqual([
      'get_identity',
      ...EVENTS.map((e) => `listen:${e}`),
      'list_peers',
      'get_download_dir',
    ]);
    expect(bridge.invokes('get_identity')).toHaveLength(1);
    expect(checkUpdateCalls()).toBe(1);
    expect(screen.getByText('Listening')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'my-pc' }).title).toBe('Click to rename this device');
    expect(screen.getByTitle('/home/me/Downloads').textContent).toBe('Downloads');
  });

  it('shows "Starting…" with no name until get_identity answers', async () => {
    const identity = deferred();
    bridge.reply('get_identity', () => identity.promise);
    await renderApp();
    expect(screen.getByText('Starting…')).toBeTruthy();
    expect(document.querySelector('.identity-name')).toBeNull();
    identity.resolve({ peer_id: 'me', display_name: 'desk' });
    await settle();
    expect(screen.getByText('Listening')).toBeTruthy();
    expect(screen.getByText('desk')).toBeTruthy();
  });

  it.each([
    ['get_identity', 'Starting…', false],
    ['list_peers', 'Listening', true],
  ])('a failing %s ends the sequence silently', async (command, status, named) => {
    bridge.reply(command, () => Promise.reject('boom'));
    await renderApp();
    expect(screen.getByText(status)).toBeTruthy();
    expect(!!document.querySelector('.identity-name')).toBe(named);
    expect(bridge.invokes('get_download_dir')).toHaveLength(0);
    expect(checkUpdateCalls()).toBe(0);
    expect(document.querySelector('.toast')).toBeNull();
    expect(screen.getByTitle('').textContent).toBe('…');
    // The listeners work all the same.
    await emit(['peer-found', peer('a', 'alpha')]);
    expect(cardNames()).toEqual(['alpha']);
  });

  it('a failing get_download_dir leaves the placeholder and still checks for updates', async () => {
    bridge.reply('get_download_dir', () => Promise.reject('nope'));
    await renderApp();
    expect(document.querySelector('.save-to-path').textContent).toBe('…');
    expect(checkUpdateCalls()).toBe(1);
    expect(document.querySelector('.toast')).toBeNull();
  });

  it('removes every listener when App goes', async () => {
    const view = await renderApp();
    expect(EVENTS.every((e) => bridge.listenerCount(e) === 1)).toBe(true);
    view.unmount();
    expect(EVENTS.every((e) => bridge.listenerCount(e) === 0)).toBe(true);
  });
});

describe('peers', () => {
  it('list_peers replaces whatever peer-found added before its reply', async () => {
    const listed = deferred();
    bridge.reply('list_peers', () => listed.promise);
    await renderApp();
    await emit(['peer-found', peer('early', 'early-bird')]);
    expect(cardNames()).toEqual(['early-bird']);
    listed.resolve([peer('a', 'alpha'), peer('b', 'beta')]);
    await settle();
    expect(cardNames()).toEqual(['alpha', 'beta']);
  });

  it('peer-found replaces a known peer in place and appends a new one; peer-lost removes', async () => {
    bridge.reply('list_peers', () => [peer('a', 'alpha'), peer('b', 'beta')]);
    await renderApp();
    await emit(['peer-found', peer('a', 'alpha-renamed', '10.77.0.9:1')], ['peer-found', peer('c', 'gamma')]);
    expect(cardNames()).toEqual(['alpha-renamed', 'beta', 'gamma']);
    expect(document.querySelector('[data-peer-id="a"]').title).toBe('alpha-renamed · 10.77.0.9:1');
    expect(screen.getByText('Nearby devices').querySelector('.count-chip').textContent).toBe('3');

    await emit(['peer-lost', 'b'], ['peer-lost', 'unknown']);
    expect(cardNames()).toEqual(['alpha-renamed', 'gamma']);
  });

  it('shows the radar while no peer is known, and again after the last is lost', async () => {
    await renderApp();
    expect(screen.getByText('Looking for peers…')).toBeTruthy();
    await emit(['peer-found', peer('a')]);
    expect(document.querySelector('.radar')).toBeNull();
    expect(screen.getByRole('region', { name: 'Discovered peers' })).toBeTruthy();
    await emit(['peer-lost', 'a']);
    expect(document.querySelector('.radar')).toBeTruthy();
  });
});
