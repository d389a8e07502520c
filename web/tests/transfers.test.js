import { describe, expect, it } from 'vitest';
import { applyTransferOps, isVisible, recordFromOffer } from '../src/lib/transfers.js';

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
    expect(after.files[1]).toEqual(row('b', 1, 4));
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
