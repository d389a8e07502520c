// How much of the page a change redraws: every drawing of a file row draws its
// name once, so counting the names counts the rows drawn.
import { describe, expect, it, vi } from 'vitest';
import { Profiler } from 'react';
import { act, render } from '@testing-library/react';
import TransferCard from '../src/components/TransferCard.jsx';
import { cardKey, TransferList } from '../src/lib/transfers.js';
import App from '../src/App.jsx';
import { bridge } from './fakeBridge.js';
import { emit, settle } from './helpers.jsx';
import { pendingFrames, runFrame } from './frames.js';

vi.mock('../src/platform/bridge.js', () => import('./fakeBridge.js'));

const drawn = vi.hoisted(() => ({ rows: 0 }));
vi.mock('../src/components/FileName.jsx', async (importOriginal) => {
  const { default: FileName } = await importOriginal();
  return {
    default: (props) => {
      drawn.rows += 1;
      return FileName(props);
    },
  };
});

const ROWS = 18000;
const row = (name, bytes, total) => ({ name, bytes, total });
const many = () => Array.from({ length: ROWS }, (_, i) => row(`folder/file-${i}.bin`, 0, 1000));

describe('rows drawn', () => {
  it("one file's progress on a card of 18,000 draws that row alone", () => {
    const files = many();
    const t = { id: 'x', direction: 'outgoing', peer: 'Bob', state: 'transferring', files };
    const list = new TransferList([t]);
    drawn.rows = 0;
    const c = render(<TransferCard list={list} cardKey={cardKey(t)} />);
    const first = drawn.rows;
    const next = files.slice();
    next[2] = row(files[2].name, 500, 1000);
    drawn.rows = 0;
    act(() => list.set([{ ...t, files: next }]));
    console.log(`  18,000 rows: ${first} drawn at first, ${drawn.rows} for one file's progress`);
    expect(first).toBeLessThan(40);
    expect(drawn.rows).toBe(1);
    expect(c.container.querySelectorAll('.xfer-file')[2].querySelector('.xfer-file-meta').textContent).toBe('50%');
  });

  // 200 rows of 1,000 bytes: one row done is half a percent of the whole, which
  // the badge rounds up to 1 %; a tenth of a row moves no figure on the card.
  const smallCard = () => {
    const files = Array.from({ length: 200 }, (_, i) => row(`f${i}`, 0, 1000));
    const t = { id: 'x', direction: 'outgoing', peer: 'Bob', state: 'transferring', files };
    const list = new TransferList([t]);
    let commits = 0;
    const c = render(
      <Profiler id="card" onRender={() => (commits += 1)}>
        <TransferCard list={list} cardKey={cardKey(t)} />
      </Profiler>,
    );
    const change = (i, bytes) => {
      const files = list.list[0].files.slice();
      files[i] = row(`f${i}`, bytes, 1000);
      commits = 0;
      drawn.rows = 0;
      act(() => list.set([{ ...t, files }]));
      return [commits, drawn.rows];
    };
    return { c, list, change };
  };

  it.each([
    // row, its bytes, then commits, rows drawn and the badge after
    ['out of view, no figure on the card moves', 150, 100, 0, 0, '0%'],
    ['out of view, the overall percent moves', 150, 1000, 1, 0, '1%'],
    ['in view', 2, 100, 1, 1, '0%'],
  ])('progress of a file %s redraws only that', (_, i, bytes, commits, rows, badge) => {
    const { c, change } = smallCard();
    expect(change(i, bytes)).toEqual([commits, rows]);
    expect(c.container.querySelector('.badge').textContent).toBe(badge);
  });

  it('rows scrolled into view show their newest figures, though nothing was redrawn when they changed', async () => {
    const { c, change } = smallCard();
    expect(change(150, 100)).toEqual([0, 0]);
    const ul = c.container.querySelector('ul.xfer-files');
    ul.scrollTop = 23 * 145;
    await act(async () => {
      ul.dispatchEvent(new Event('scroll'));
    });
    const li = c.container.querySelector('.xfer-file[data-index="150"]');
    expect(li.querySelector('.xfer-file-meta').textContent).toBe('10%');
  });

  it('a burst of progress events is one redraw at the next frame, with the newest figures', async () => {
    bridge.reset();
    vi.stubGlobal('Notification', { permission: 'denied', requestPermission: async () => 'denied' });
    let commits = 0;
    render(
      <Profiler id="app" onRender={() => (commits += 1)}>
        <App />
      </Profiler>,
    );
    await settle();
    const files = Array.from({ length: ROWS }, (_, i) => ({ name: `f${i}`, rel_path: `d/f${i}`, size: 100 }));
    await emit(['transfer-files', { transfer_id: 'out-1', files }], ['transfer-progress', { transfer_id: 'out-1', direction: 'outgoing', file_name: 'd/f0', bytes: 1, total: 100 }]);
    commits = 0;
    drawn.rows = 0;
    await act(async () => {
      for (let bytes = 1; bytes <= 100; bytes += 1) {
        for (const name of ['d/f1', 'd/f3']) {
          bridge.emit('transfer-progress', { transfer_id: 'out-1', direction: 'outgoing', file_name: name, bytes, total: 100 });
        }
      }
    });
    expect(commits).toBe(0);
    expect(pendingFrames()).toBe(1);
    await act(async () => {
      runFrame();
    });
    console.log(`  200 progress events in one frame: ${commits} commit(s), ${drawn.rows} rows drawn`);
    expect(commits).toBe(1);
    expect(drawn.rows).toBe(2);
    const metas = [...document.querySelectorAll('.xfer-file-meta')].slice(0, 4).map((m) => m.textContent);
    expect(metas).toEqual(['1%', '100 B', '0%', '100 B']);
  });
});
