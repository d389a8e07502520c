// How the page copes with the progress events of a 1 GiB transfer: 16,384
// chunks of 64 KiB, each one "transfer-progress" event, delivered by the shell
// in batches. Prints its figures; asserts only that the final state is right.
import { expect, it } from 'vitest';
import { act, render } from '@testing-library/react';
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

async function run(batchSize, otherRecords) {
  const others = fakeShell(otherRecords);
  const view = render(<App />);
  await act(async () => {});
  await act(async () => deliver(others));
  const started = performance.now();
  let slowest = 0;
  for (let first = 1; first <= CHUNKS; first += batchSize) {
    const batch = [];
    for (let i = first; i < first + batchSize && i <= CHUNKS; i += 1) batch.push(progress(i));
    const t0 = performance.now();
    // One shell delivery, then the redraw it causes.
    await act(async () => deliver(batch));
    slowest = Math.max(slowest, performance.now() - t0);
  }
  const elapsed = performance.now() - started;
  const badge = [...view.container.querySelectorAll('.xfer-card')].at(-1).querySelector('.badge').textContent;
  view.unmount();
  return { elapsed, slowest, badge };
}

it('delivers 16,384 progress events to the page', async () => {
  console.log(`\n${CHUNKS} progress events of one 1 GiB transfer (jsdom, development React):`);
  for (const [batchSize, others] of [
    [64, 0],
    [256, 0],
    [256, 200],
    [1024, 200],
  ]) {
    const { elapsed, slowest, badge } = await run(batchSize, others);
    console.log(
      `  batches of ${String(batchSize).padStart(4)}, ${String(others).padStart(3)} other cards: ` +
        `${elapsed.toFixed(0).padStart(5)} ms in all, ${((elapsed * 1000) / CHUNKS).toFixed(1)} µs per event, ` +
        `slowest batch ${slowest.toFixed(1)} ms`,
    );
    expect(badge).toBe('100%');
  }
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
