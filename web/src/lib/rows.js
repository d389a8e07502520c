// The file rows of a transfer card: an immutable list of { name, bytes, total,
// error? } kept in blocks of BLOCK rows, with the sums the card shows kept beside
// them. A change of a few rows copies their blocks and the short list of blocks,
// never the whole list: a folder of 18,000 files takes the figures of a few dozen
// of them per frame, and copying every row each time made hundreds of kilobytes of
// garbage a frame, in blocks too big for the engine's small-object heap (each one
// freshly mapped and zeroed, and handed back to the system once collected).

const SHIFT = 8;
const BLOCK = 1 << SHIFT; // 256 rows: 2 KiB of pointers
const MASK = BLOCK - 1;

function chunk(list) {
  const blocks = [];
  for (let i = 0; i < list.length; i += BLOCK) blocks.push(list.slice(i, i + BLOCK));
  return blocks;
}

export class Rows {
  /** Use Rows.from or Rows.EMPTY; `blocks` hold BLOCK rows each but the last. */
  constructor(blocks, length, sent, total, failed) {
    this.blocks = blocks;
    this.length = length;
    this.sent = sent; // bytes of every row so far
    this.total = total; // bytes of every row in all
    this.failed = failed; // rows the receiver did not store
  }

  /** The rows of a list of rows (a Rows is its own). */
  static from(list) {
    if (list instanceof Rows) return list;
    let sent = 0;
    let total = 0;
    let failed = 0;
    for (const row of list) {
      sent += row.bytes;
      total += row.total;
      if (row.error) failed += 1;
    }
    return new Rows(chunk(list), list.length, sent, total, failed);
  }

  at(i) {
    return i >= 0 && i < this.length ? this.blocks[i >> SHIFT][i & MASK] : undefined;
  }

  toArray() {
    return this.blocks.flat();
  }

  *[Symbol.iterator]() {
    for (const block of this.blocks) yield* block;
  }

  /** A private copy to change; its `finish` gives the changed rows. */
  edit() {
    return new RowsEditor(this);
  }
}

Rows.EMPTY = new Rows([], 0, 0, 0, 0);

class RowsEditor {
  constructor(rows) {
    this.blocks = rows.blocks.slice();
    this.length = rows.length;
    this.sent = rows.sent;
    this.total = rows.total;
    this.failed = rows.failed;
    this.own = new Set(); // blocks copied by this editor, safe to change
  }

  at(i) {
    return i >= 0 && i < this.length ? this.blocks[i >> SHIFT][i & MASK] : undefined;
  }

  toArray() {
    return this.blocks.flat();
  }

  *[Symbol.iterator]() {
    for (const block of this.blocks) yield* block;
  }

  writable(b) {
    if (!this.own.has(b)) {
      this.blocks[b] = b < this.blocks.length ? this.blocks[b].slice() : [];
      this.own.add(b);
    }
    return this.blocks[b];
  }

  count(row, sign) {
    this.sent += sign * row.bytes;
    this.total += sign * row.total;
    if (row.error) this.failed += sign;
  }

  set(i, row) {
    this.count(this.at(i), -1);
    this.count(row, 1);
    this.writable(i >> SHIFT)[i & MASK] = row;
  }

  push(row) {
    const i = this.length;
    this.writable(i >> SHIFT).push(row);
    this.length += 1;
    this.count(row, 1);
  }

  finish() {
    return new Rows(this.blocks, this.length, this.sent, this.total, this.failed);
  }
}
