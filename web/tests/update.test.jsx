import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { bridge, checkUpdate, relaunch } from './fakeBridge.js';
import { deferred, renderApp, settle } from './helpers.jsx';
import { resetNotificationsForTest } from '../src/lib/notifications.js';
import { progressTracker } from '../src/lib/update.js';

vi.mock('../src/platform/bridge.js', () => import('./fakeBridge.js'));

const started = (contentLength) => ({ event: 'Started', data: { contentLength } });
const chunk = (chunkLength) => ({ event: 'Progress', data: { chunkLength } });
const finished = { event: 'Finished' };

describe('progressTracker', () => {
  it.each([
    ['a known length', [started(1000), chunk(250), chunk(5), finished], [25, 26, 100]],
    ['halves rounded up', [started(200), chunk(1)], [1]],
    ['no length', [started(null), chunk(10), chunk(10), finished], [-1, -1, 100]],
    ['a length of 0', [started(0), chunk(10), finished], [-1, 100]],
    ['more than announced', [started(100), chunk(80), chunk(70)], [80, 150]],
  ])('with %s', (_, steps, expected) => {
    const seen = [];
    const onEvent = progressTracker((p) => seen.push(p));
    steps.forEach(onEvent);
    expect(seen).toEqual(expected);
  });
});

describe('the update banner', () => {
  let install;
  let onEvent;

  beforeEach(() => {
    bridge.reset();
    resetNotificationsForTest();
    vi.stubGlobal('Notification', { permission: 'denied', requestPermission: async () => 'denied' });
    install = deferred();
    const update = {
      version: '0.7.0',
      downloadAndInstall: vi.fn((cb) => {
        onEvent = cb;
        return install.promise;
      }),
    };
    checkUpdate.mockResolvedValue(update);
  });

  const text = () => document.querySelector('.update-text')?.textContent ?? null;
  const step = async (...steps) => {
    await act(async () => steps.forEach((s) => onEvent(s)));
  };
  const clickInstall = async () => {
    await act(async () => fireEvent.click(screen.getByText('Update & restart')));
  };

  it('installs with progress, then restarts', async () => {
    await renderApp();
    expect(text()).toBe('Tarno 0.7.0 is available');
    await clickInstall();
    expect(text()).toBe('Updating Tarno…');
    expect(screen.queryByText('Update & restart')).toBeNull();
    expect(screen.queryByLabelText('Dismiss update')).toBeNull();
    await step(started(400), chunk(100));
    expect(text()).toBe('Updating Tarno… 25%');
    await step(finished);
    expect(text()).toBe('Updating Tarno… 100%');
    expect(relaunch).not.toHaveBeenCalled();
    install.resolve();
    await settle();
    expect(relaunch).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the download', (d) => d.reject('signature mismatch'), 'Update failed: signature mismatch'],
    ['the restart', (d) => { relaunch.mockRejectedValue('cannot restart'); d.resolve(); }, 'Update failed: cannot restart'],
  ])('a failure of %s shows a toast and offers the same update again', async (_, fail, toast) => {
    await renderApp();
    await clickInstall();
    await step(started(100), chunk(40));
    fail(install);
    await settle();
    expect([...document.querySelectorAll('.toast')].map((t) => t.textContent)).toEqual([toast]);
    expect(text()).toBe('Tarno 0.7.0 is available');
    // A second attempt starts again without a percentage.
    install = deferred();
    await clickInstall();
    expect(text()).toBe('Updating Tarno…');
  });

  it('dismiss hides the banner for good', async () => {
    await renderApp();
    await act(async () => fireEvent.click(screen.getByLabelText('Dismiss update')));
    expect(document.querySelector('.update-banner')).toBeNull();
    expect(checkUpdate).toHaveBeenCalledTimes(1);
  });

  it('a failed check shows nothing', async () => {
    checkUpdate.mockRejectedValue('offline');
    await renderApp();
    expect(document.querySelector('.update-banner')).toBeNull();
    expect(document.querySelector('.toast')).toBeNull();
  });
});
