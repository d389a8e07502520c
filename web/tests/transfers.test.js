import { describe, expect, it } from 'vitest';
import { applyTransferOps, isVisible, recordFromOffer, TransferOpQueue } from '../src/lib/transfers.js';

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    Object.values(value).forEach(deepFreeze);
    Object.freeze(value);
  }
  return value;
}

// Applies ops to a frozen list, so any edit in place throws.
const run = (list, ...ops) => applyTransferOps(deepFreeze(list), ops).filter(isVisible);

const row = (name, bytes, total) => ({ name, bytes, total });
const rec = (over = {}) => ({
  id: 't1',
  direction: 'outgoing',
  peer: 'Bob',
  state: 'transferring',
  files: [row('a', 5, 10), row('b', 0, 4)],
  ...over,
});

const progress = (id, name, bytes, total, direction = 'outgoing') => ({ type: 'progress', id, direction, name, bytes, total });

describe('state after each event', () => {
  const events = {
    progress: progress('t1', 'a', 6, 10),
    done: { type: 'done', id: 't1' },
    declined: { type: 'declined', id: 't1' },
    error: { type: 'error', id: 't1' },
  };
  // from state -> the state each event leaves.
  const table = {
    pending: { progress: 'transferring', done: 'done', declined: 'declined', error: 'error' },
    transferring: { progress: 'transferring', done: 'done', declined: 'declined', error: 'error' },
    done: { progress: 'done', done: 'done', declined: 'declined', error: 'error' },
    declined: { progress: 'transferring', done: 'done', declined: 'declined', error: 'error' },
    error: { progress: 'transferring', done: 'done', declined: 'declined', error: 'error' },
  };
  const cases = Object.entries(table).flatMap(([from, to]) =>
    Object.entries(to).map(([event, expected]) => [from, event, expected]),
  );

  it.each(cases)('%s + %s -> %s', (from, event, expected) => {
    const [after] = run([rec({ state: from })], events[event]);
    expect(after.state).toBe(expected);
  });

  it('clearFinished keeps only pending and transferring, in order', () => {
    const list = ['pending', 'done', 'transferring', 'declined', 'error'].map((state, i) => rec({ id: `t${i}`, state }));
    expect(run(list, { type: 'clear' }).map((t) => t.id)).toEqual(['t0', 't2']);
    const active = [rec({ id: 'x', state: 'pending' }), rec({ id: 'y' })];
    expect(applyTransferOps(active, [{ type: 'clear' }])).toBe(active);
  });
});

describe('rows', () => {
  it('progress replaces the first row of that name, or appends one', () => {
    const list = [rec({ files: [row('a', 1, 10), row('b', 0, 4), row('a', 7, 7)] })];
    const [after] = run(list, progress('t1', 'a', 9, 10), progress('t1', 'c', 2, 3));
    expect(after.files).toEqual([row('a', 9, 10), row('b', 0, 4), row('a', 7, 7), row('c', 2, 3)]);
  });

  it('progress after done changes only the row', () => {
    const [after] = run([rec({ state: 'done' })], progress('t1', 'b', 1, 4));
    expect(after.state).toBe('done');
    expect(after.files.at(1)).toEqual(row('b', 1, 4));
  });

  it('transfer-files rebuilds the rows, keeping the bytes of names it still lists', () => {
    const files = [
      { name: 'b', rel_path: 'dir/b', size: 40 },
      { name: 'a', rel_path: 'a', size: 11 },
      { name: 'n', rel_path: 'new', size: 3 },
    ];
    const list = [rec({ state: 'pending', files: [row('a', 5, 10), row('gone', 2, 2), row('dir/b', 9, 40)] })];
    const [after] = run(list, { type: 'files', id: 't1', files });
    expect(after.files).toEqual([row('dir/b', 9, 40), row('a', 5, 11), row('new', 0, 3)]);
    expect(after.state).toBe('pending');
  });

  it('done fills every row, also rows that received nothing', () => {
    const [after] = run([rec()], { type: 'done', id: 't1' });
    expect(after.files).toEqual([row('a', 10, 10), row('b', 4, 4)]);
  });
});

describe('events for an id without a card', () => {
  it('progress adds a "device" card in transferring with its one row', () => {
    expect(run([], progress('in-7', 'x.bin', 3, 9, 'incoming'))).toEqual([
      { id: 'in-7', direction: 'incoming', peer: 'device', state: 'transferring', files: [row('x.bin', 3, 9)] },
    ]);
  });

  it.each([
    [{ type: 'files', id: 'nope', files: [{ name: 'a', rel_path: 'a', size: 1 }] }],
    [{ type: 'done', id: 'nope' }],
    [{ type: 'declined', id: 'nope' }],
    [{ type: 'error', id: 'nope' }],
  ])('%o shows nothing and leaves the cards alone', (op) => {
    const list = [rec()];
    const after = run(list, op);
    expect(after).toEqual(list);
    expect(after[0]).toBe(list[0]);
  });

  it('keeps no more than a handful of such ids in memory', () => {
    const ops = Array.from({ length: 500 }, (_, i) => ({ type: 'done', id: `gone-${i}` }));
    expect(applyTransferOps([], ops).length).toBeLessThanOrEqual(16);
  });
});

describe('the send_to_peer reply', () => {
  const sent = { type: 'sent', id: 'out-1', peer: 'Bob' };

  it('adds a pending outgoing card with the peer name and no rows', () => {
    expect(run([], sent)).toEqual([{ id: 'out-1', direction: 'outgoing', peer: 'Bob', state: 'pending', files: [] }]);
  });

  // The reply can arrive after the first events of its own transfer; the card
  // must end as the last event left it, named after the peer.
  it.each([
    ['progress', [progress('out-1', 'a', 4, 8)], 'transferring', [row('a', 4, 8)]],
    ['files then error', [{ type: 'files', id: 'out-1', files: [{ rel_path: 'a', size: 8 }] }, { type: 'error', id: 'out-1' }], 'error', [row('a', 0, 8)]],
    ['files, progress and done', [{ type: 'files', id: 'out-1', files: [{ rel_path: 'a', size: 8 }] }, progress('out-1', 'a', 8, 8), { type: 'done', id: 'out-1' }], 'done', [row('a', 8, 8)]],
    ['declined', [{ type: 'declined', id: 'out-1' }], 'declined', []],
    ['files only', [{ type: 'files', id: 'out-1', files: [{ rel_path: 'a', size: 8 }] }], 'pending', [row('a', 0, 8)]],
  ])('after %s it keeps that state', (_, early, state, files) => {
    // Early events and the reply in separate batches, as they would arrive.
    const before = applyTransferOps([], early);
    const after = run(before, sent);
    expect(after).toEqual([{ id: 'out-1', direction: 'outgoing', peer: 'Bob', state, files }]);
  });
});

describe('accepting an offer', () => {
  const offer = {
    transfer_id: 'in-3',
    from_name: 'Ann',
    from_peer_id: 'p',
    files: [
      { name: 'a.txt', rel_path: 'docs/a.txt', size: 10 },
      { name: 'b', rel_path: 'b', size: 0 },
    ],
    total_size: 10,
  };

  it('appends an incoming card with every file at 0 bytes, or replaces one with that id', () => {
    const expected = {
      id: 'in-3',
      direction: 'incoming',
      peer: 'Ann',
      state: 'transferring',
      files: [row('docs/a.txt', 0, 10), row('b', 0, 0)],
    };
    const accepted = { type: 'accepted', record: recordFromOffer(offer) };
    expect(run([rec()], accepted)).toEqual([rec(), expected]);
    expect(run([rec({ id: 'in-3', state: 'error' }), rec({ id: 'z' })], accepted)).toEqual([expected, rec({ id: 'z' })]);
  });
});

describe('batches', () => {
  it('interleaved progress of two transfers loses nothing and leaves other cards untouched', () => {
    const list = [rec({ id: 'x', files: [] }), rec({ id: 'y', files: [] }), rec({ id: 'idle' })];
    const ops = [];
    for (let i = 1; i <= 100; i += 1) {
      ops.push(progress('x', `f${i % 3}`, i, 100), progress('y', 'only', i * 2, 200));
    }
    const after = applyTransferOps(deepFreeze(list), ops);
    expect(after[0].files).toEqual([row('f1', 100, 100), row('f2', 98, 100), row('f0', 99, 100)]);
    expect(after[1].files).toEqual([row('only', 200, 200)]);
    expect(after[2]).toBe(list[2]);
  });
});

describe('files the receiver did not store', () => {
  const failed = (id, name, error) => ({ type: 'file-failed', id, name, error });

  it('marks the row with the reason, which stays through progress, file lists and the end', () => {
    const files = [
      { rel_path: 'a', size: 10 },
      { rel_path: 'b', size: 4 },
    ];
    const [after] = run(
      [rec()],
      failed('t1', 'a', "couldn't write to disk"),
      progress('t1', 'a', 10, 10),
      { type: 'files', id: 't1', files },
      { type: 'done', id: 't1' },
    );
    expect(after.state).toBe('done');
    expect(after.files).toEqual([
      { name: 'a', bytes: 10, total: 10, error: "couldn't write to disk" },
      row('b', 4, 4),
    ]);
  });

  it.each([
    ['a name without a row gets one', failed('t1', 'zz', 'integrity check failed'), { name: 'zz', bytes: 0, total: 0, error: 'integrity check failed' }],
    ['an empty reason reads as a failure all the same', failed('t1', 'b', ''), { name: 'b', bytes: 0, total: 4, error: 'failed on the receiver' }],
  ])('%s', (_, op, want) => {
    const [after] = run([rec()], op);
    expect(after.files).toContainEqual(want);
  });

  it('an outgoing failure that beats the reply of send_to_peer is on the card the reply makes', () => {
    const early = applyTransferOps([], [{ type: 'files', id: 'out-1', files: [{ rel_path: 'a', size: 8 }] }, failed('out-1', 'a', 'x')]);
    const [after] = run(early, { type: 'sent', id: 'out-1', peer: 'Bob' });
    expect(after.files).toEqual([{ name: 'a', bytes: 0, total: 8, error: 'x' }]);
  });
});

describe('the reason of a failed transfer', () => {
  it.each([
    // ops after the error, the state and the reason left on the record
    [[], 'error', 'connection lost'],
    [[progress('t1', 'a', 6, 10)], 'transferring', undefined],
    [[{ type: 'done', id: 't1' }], 'done', undefined],
    [[{ type: 'error', id: 't1', error: '' }], 'error', undefined],
  ])('error then %j', (later, state, reason) => {
    const [after] = run([rec({ direction: 'incoming', id: 't1' })], { type: 'error', id: 't1', error: 'connection lost' }, ...later);
    expect([after.state, after.error]).toEqual([state, reason]);
  });
});

describe('a withdrawn offer', () => {
  it('removes the incoming card that accepting it made, and nothing else', () => {
    const list = [rec({ id: 'in-3', direction: 'outgoing' }), rec({ id: 'in-3', direction: 'incoming' }), rec({ id: 'in-4', direction: 'incoming' })];
    expect(run(list, { type: 'withdrawn', id: 'in-3' }).map((t) => [t.id, t.direction])).toEqual([
      ['in-3', 'outgoing'],
      ['in-4', 'incoming'],
    ]);
  });
});

describe('the queue of one frame', () => {
  // Small alphabets, so that ids, names and barriers collide often.
  function randomOps(seed, n) {
    let x = seed;
    const next = (k) => {
      x = (x * 1103515245 + 12345) % 2147483648;
      return x % k;
    };
    const ids = ['t1', 'in-2', 'out-3'];
    const names = ['a', 'b', 'c'];
    const ops = [];
    for (let i = 0; i < n; i += 1) {
      const id = ids[next(3)];
      const name = names[next(3)];
      const r = next(100);
      if (r < 70) ops.push(progress(id, name, next(50), 50, id.startsWith('in') ? 'incoming' : 'outgoing'));
      else if (r < 74) ops.push({ type: 'files', id, files: [{ rel_path: names[next(3)], size: 50 }, { rel_path: name, size: 50 }] });
      else if (r < 78) ops.push({ type: 'done', id });
      else if (r < 81) ops.push({ type: 'declined', id });
      else if (r < 85) ops.push({ type: 'error', id, error: `e${i}` });
      else if (r < 88) ops.push({ type: 'file-failed', id, name, error: `f${i}` });
      else if (r < 91) ops.push({ type: 'sent', id, peer: 'Bob' });
      else if (r < 94) ops.push({ type: 'accepted', record: { id, direction: 'incoming', peer: 'Ann', state: 'transferring', files: [row(name, 0, 50)] } });
      else if (r < 97) ops.push({ type: 'withdrawn', id });
      else ops.push({ type: 'clear' });
    }
    return ops;
  }

  it.each([1, 2, 3, 4, 5, 6, 7, 8])('gives the list that every op would (seed %i), with fewer ops', (seed) => {
    const start = [rec({ id: 't1' }), rec({ id: 'idle', state: 'done' })];
    const ops = randomOps(seed, 400);
    const queue = new TransferOpQueue();
    for (const op of structuredClone(ops)) queue.push(op);
    const merged = queue.take();
    expect(applyTransferOps(start, merged)).toEqual(applyTransferOps(start, ops));
    expect(merged.length).toBeLessThan(ops.length);
    expect(queue.length).toBe(0);
  });

  it('keeps one figure per file, the newest, in the place of the first, and every other op in order', () => {
    const queue = new TransferOpQueue();
    const ops = [
      progress('x', 'a', 1, 9),
      progress('y', 'a', 1, 9),
      progress('x', 'b', 1, 9),
      progress('x', 'a', 5, 9),
      { type: 'declined', id: 'y' },
      progress('y', 'a', 2, 9),
      progress('x', 'a', 9, 9),
    ];
    for (const op of ops) queue.push(op);
    expect(queue.take()).toEqual([
      progress('x', 'a', 9, 9),
      progress('y', 'a', 1, 9),
      progress('x', 'b', 1, 9),
      { type: 'declined', id: 'y' },
      progress('y', 'a', 2, 9),
    ]);
  });
});

describe('rows of a long list', () => {
  // Rows are kept in blocks of 256: changes and additions at and across block
  // edges must land where a plain list would have them, with the sums right.
  const many = (n) => Array.from({ length: n }, (_, i) => row(`f${i}`, 0, 10));

  it.each([
    ['the first and last row of a block', [0, 255, 256, 511], 600],
    ['the last row of the list', [599], 600],
    ['every row of a short last block', [512, 513, 514], 515],
  ])('progress on %s', (_, at, n) => {
    const files = many(n);
    const ops = at.map((i) => progress('t1', `f${i}`, 7, 10));
    const [after] = run([rec({ files })], ...ops, progress('t1', 'new', 3, 5));
    const want = files.map((r, i) => (at.includes(i) ? row(r.name, 7, 10) : r)).concat([row('new', 3, 5)]);
    expect(after.files).toEqual(want);
    expect([after.files.sent, after.files.total]).toEqual([7 * at.length + 3, 10 * n + 5]);
  });

  it('rows added past a full block, then failed, are counted', () => {
    const ops = Array.from({ length: 300 }, (_, i) => progress('t1', `n${i}`, 1, 2));
    const [after] = run([rec({ files: [] })], ...ops, { type: 'file-failed', id: 't1', name: 'n299', error: 'x' });
    expect(after.files.length).toBe(300);
    expect(after.files.at(256)).toEqual(row('n256', 1, 2));
    expect([after.files.sent, after.files.total, after.files.failed]).toEqual([300, 600, 1]);
  });
});
