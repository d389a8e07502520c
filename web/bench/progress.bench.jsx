// How the page copes with the progress events of a 1 GiB transfer: 16,384
// chunks of 64 KiB, each one "transfer-progress" event, delivered by the shell
// in batches; and with a folder of 18,000 files. The page applies what arrived
// once per animation frame; here a frame comes after every `perFrame`
// deliveries. Prints its figures; asserts only that the final state is right.
import { expect, it } from 'vitest';
import { Profiler } from 'react';
import { act, render } from '@testing-library/react';
import { runFrame } from '../tests/frames.js';
import App from '../src/App.jsx';
import { deliver } from '../src/platform/bridge.js';
import { applyTransferOps } from '../src/lib/transfers.js';

const CHUNK = 64 * 1024;
const CHUNKS = 16384;
const TOTAL = CHUNK * CHUNKS;

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

function fakeShell(otherRecords) {
  const replies = { get_identity: { peer_id: 'me', display_name: 'bench' }, list_peers: [], get_download_dir: '/tmp' };
  window.webkit = {
    messageHandlers: {
      tarno: {
        postMessage: async (text) => {
          const m = JSON.parse(text);
          return JSON.stringify(m.kind === 'command' ? (replies[m.name] ?? null) : null);
        },
      },
    },
  };
  window.Notification = { permission: 'denied', requestPermission: async () => 'denied' };
  // Finished cards that sit in the list while the big transfer runs.
  return Array.from({ length: otherRecords }, (_, i) => [
    'transfer-progress',
    JSON.stringify({ transfer_id: `old-${i}`, direction: 'incoming', file_name: `f${i}`, bytes: 1, total: 1 }),
  ]);
}

const progress = (i) => [
  'transfer-progress',
  JSON.stringify({ transfer_id: 'in-1', direction: 'incoming', file_name: 'big.iso', bytes: i * CHUNK, total: TOTAL }),
];

function mount() {
  const counts = { commits: 0 };
  const view = render(
    <Profiler id="app" onRender={() => (counts.commits += 1)}>
      <App />
    </Profiler>,
  );
  return { view, counts };
}

async function run(batchSize, otherRecords, perFrame) {
  const others = fakeShell(otherRecords);
  const { view, counts } = mount();
  await act(async () => {});
  await act(async () => {
    deliver(others);
    runFrame();
  });
  counts.commits = 0;
  const started = performance.now();
  let slowest = 0;
  let deliveries = 0;
  for (let first = 1; first <= CHUNKS; first += batchSize) {
    const batch = [];
    for (let i = first; i < first + batchSize && i <= CHUNKS; i += 1) batch.push(progress(i));
    deliveries += 1;
    const last = first + batchSize > CHUNKS;
    const t0 = performance.now();
    // One shell delivery; every perFrame of them, a frame and the redraw it causes.
    await act(async () => {
      deliver(batch);
      if (deliveries % perFrame === 0 || last) runFrame();
    });
    slowest = Math.max(slowest, performance.now() - t0);
  }
  const elapsed = performance.now() - started;
  const badge = [...view.container.querySelectorAll('.xfer-card')].at(-1).querySelector('.badge').textContent;
  view.unmount();
  return { elapsed, slowest, badge, commits: counts.commits };
}

it('delivers 16,384 progress events to the page', async () => {
  console.log(`\n${CHUNKS} progress events of one 1 GiB transfer (jsdom, development React):`);
  for (const [batchSize, others, perFrame] of [
    [64, 0, 1],
    [256, 0, 1],
    [256, 200, 1],
    [1024, 200, 1],
    [64, 200, 4],
  ]) {
    const { elapsed, slowest, badge, commits } = await run(batchSize, others, perFrame);
    console.log(
      `  batches of ${String(batchSize).padStart(4)}, ${String(others).padStart(3)} other cards, ` +
        `${perFrame} per frame: ${elapsed.toFixed(0).padStart(5)} ms in all, ` +
        `${((elapsed * 1000) / CHUNKS).toFixed(1)} µs per event, slowest delivery ${slowest.toFixed(1)} ms, ` +
        `${commits} redraws`,
    );
    expect(badge).toBe('100%');
  }
});

it('shows a folder of 18,000 files: the offer, the card, and progress through it', async () => {
  const FILES = 18000;
  fakeShell(0);
  const { view, counts } = mount();
  await act(async () => {});
  const files = Array.from({ length: FILES }, (_, i) => ({ name: `f${i}.txt`, rel_path: `big/sub${i % 50}/f${i}.txt`, size: 4096 }));
  const offer = { transfer_id: 'in-1', from_name: 'bench', from_peer_id: 'p', files, total_size: FILES * 4096 };
  const text = JSON.stringify(offer);
  let t0 = performance.now();
  await act(async () => {
    deliver([['incoming-offer', text]]);
  });
  const dialogMs = performance.now() - t0;
  const dialogRows = view.container.querySelectorAll('.offer-files li').length;
  t0 = performance.now();
  await act(async () => {
    view.container.querySelector('.btn-accept').click();
    runFrame();
  });
  const cardMs = performance.now() - t0;
  counts.commits = 0;
  // Every file's chunk in order, 500 events per delivery and a frame after each.
  t0 = performance.now();
  let slowest = 0;
  for (let first = 0; first < FILES; first += 500) {
    const batch = [];
    for (let i = first; i < Math.min(FILES, first + 500); i += 1) {
      batch.push(['transfer-progress', JSON.stringify({ transfer_id: 'in-1', direction: 'incoming', file_name: files[i].rel_path, bytes: 4096, total: 4096 })]);
    }
    const d0 = performance.now();
    await act(async () => {
      deliver(batch);
      runFrame();
    });
    slowest = Math.max(slowest, performance.now() - d0);
  }
  const progressMs = performance.now() - t0;
  const badge = view.container.querySelector('.xfer-card .badge').textContent;
  const rows = view.container.querySelectorAll('.xfer-file').length;
  view.unmount();
  console.log(`\n${FILES} files (jsdom, development React):`);
  console.log(`  offer of ${(text.length / 1e6).toFixed(1)} MB to dialog: ${dialogMs.toFixed(0)} ms (${dialogRows} rows drawn)`);
  console.log(`  Accept to card: ${cardMs.toFixed(0)} ms (${rows} rows drawn)`);
  console.log(`  ${FILES} progress events in ${FILES / 500} frames: ${progressMs.toFixed(0)} ms, slowest frame ${slowest.toFixed(1)} ms, ${counts.commits} redraws`);
  expect(badge).toBe('100%');
});

it('applies a batch at a cost that does not grow with the number of cards', () => {
  console.log('\napplyTransferOps, one batch of 16,384 progress events:');
  for (const cards of [1, 100, 10000]) {
    const list = Array.from({ length: cards }, (_, i) => ({
      id: `t${i}`,
      direction: 'incoming',
      peer: 'p',
      state: 'transferring',
      files: [{ name: 'big.iso', bytes: 0, total: TOTAL }],
    }));
    const ops = Array.from({ length: CHUNKS }, (_, i) => ({
      type: 'progress',
      id: 't0',
      direction: 'incoming',
      name: 'big.iso',
      bytes: (i + 1) * CHUNK,
      total: TOTAL,
    }));
    const t0 = performance.now();
    const after = applyTransferOps(list, ops);
    const ms = performance.now() - t0;
    console.log(`  ${String(cards).padStart(5)} cards: ${ms.toFixed(2)} ms (${((ms * 1e6) / CHUNKS).toFixed(0)} ns per event)`);
    expect(after[0].files[0].bytes).toBe(TOTAL);
  }
});
