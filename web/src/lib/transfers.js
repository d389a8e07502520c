// The transfer cards as a list of records, and every change that events,
// replies and the user make to it.
//
// Changes are plain descriptions ("ops") applied in order to the current list
// by `applyTransferOps`. Applying a whole batch at once lets a burst of
// progress events cost one list copy, and a copy of the row blocks it touches,
// instead of one per event.
//
// Events that name an id with no card yet (an outgoing transfer's first events
// can beat the reply of send_to_peer) are kept on a hidden record, so that the
// card the reply makes starts from what those events said rather than from
// "pending". Hidden records are never shown.
//
// A record's `files` are its rows (see rows.js): a list of { name, bytes, total }
// that applyTransferOps keeps as Rows, with the sums the card shows; a list that
// comes in as a plain array of rows is taken as the same rows. A row may carry
// `error`, the receiver's reason for not storing that file; it stays with the row
// through later progress, file lists and the end of the transfer. A record that
// ended in "error" may carry the reason as `error`.

import { percent } from './format.js';
import { Rows } from './rows.js';

const MAX_HIDDEN = 16;

// Rows -> (row name -> first position), kept from one batch to the next so that a
// batch of progress for a transfer of many files does not index all of its rows
// again. An entry is made only for rows that applyTransferOps has finished (no one
// changes them any more), and read only for those same rows.
const rowIndexCache = new WeakMap();

// Plain arrays of rows (a record made by hand) -> their Rows.
const rowsOfArray = new WeakMap();

/** The rows of a record, whether it holds Rows or a plain array of rows. */
export function rowsOf(record) {
  const { files } = record;
  if (files instanceof Rows) return files;
  let rows = rowsOfArray.get(files);
  if (!rows) {
    rows = Rows.from(files);
    rowsOfArray.set(files, rows);
  }
  return rows;
}

export const FINISHED_STATES = new Set(['done', 'declined', 'error']);

export function isVisible(record) {
  return !record.hidden;
}

/** The incoming record that accepting an offer creates. */
export function recordFromOffer(offer) {
  return {
    id: offer.transfer_id,
    direction: 'incoming',
    peer: offer.from_name,
    state: 'transferring',
    files: Rows.from((offer.files ?? []).map((f) => ({ name: f.rel_path, bytes: 0, total: f.size }))),
  };
}

class Draft {
  constructor(list) {
    this.list = list;
    this.copied = false;
    this.index = null; // id -> position of its first record
    this.owned = new Set(); // records copied by this draft, safe to edit
    this.rowIndexes = new Map(); // owned record -> (row name -> first position)
    this.editors = new Map(); // owned record -> its rows being changed
  }

  writableList() {
    if (!this.copied) {
      this.list = this.list.slice();
      this.copied = true;
    }
    return this.list;
  }

  positionOf(id) {
    if (!this.index) {
      this.index = new Map();
      this.list.forEach((record, i) => {
        if (!this.index.has(record.id)) this.index.set(record.id, i);
      });
    }
    return this.index.get(id) ?? -1;
  }

  /**
   * A private copy of the record at position i, made once per draft. It shares
   * the rows of the original until one of them changes (see rowsToEdit).
   */
  own(i) {
    const record = this.list[i];
    if (this.owned.has(record)) return record;
    const copy = { ...record, files: Rows.from(record.files) };
    this.writableList()[i] = copy;
    this.owned.add(copy);
    // The copy has the same rows in the same places: the old list's index
    // serves it until a row is added (see addRow).
    const cached = rowIndexCache.get(copy.files);
    if (cached) this.rowIndexes.set(copy, { rows: cached, shared: true });
    return copy;
  }

  /** The rows of an owned record as they stand in this draft. */
  rows(record) {
    return this.editors.get(record) ?? record.files;
  }

  rowsToEdit(record) {
    let editor = this.editors.get(record);
    if (!editor) {
      editor = record.files.edit();
      this.editors.set(record, editor);
    }
    return editor;
  }

  setRow(record, i, row) {
    this.rowsToEdit(record).set(i, row);
  }

  find(id) {
    const i = this.positionOf(id);
    return i === -1 ? null : this.own(i);
  }

  put(record) {
    const i = this.positionOf(record.id);
    const list = this.writableList();
    if (i === -1) {
      this.index.set(record.id, list.length);
      list.push(record);
    } else {
      this.rowIndexes.delete(list[i]);
      this.editors.delete(list[i]);
      list[i] = record;
    }
    this.owned.add(record);
    return record;
  }

  /** A hidden record for an id that has no card yet. */
  hidden(id, direction = 'outgoing') {
    return this.find(id) ?? this.put({ id, direction, peer: 'device', state: 'pending', files: Rows.EMPTY, hidden: true });
  }

  rowIndex(record) {
    let index = this.rowIndexes.get(record);
    if (!index) {
      const rows = new Map();
      let i = 0;
      for (const row of this.rows(record)) {
        if (!rows.has(row.name)) rows.set(row.name, i);
        i += 1;
      }
      index = { rows, shared: false };
      this.rowIndexes.set(record, index);
    }
    return index;
  }

  rowPosition(record, name) {
    return this.rowIndex(record).rows.get(name) ?? -1;
  }

  /** Appends a row whose name has none yet. */
  addRow(record, row) {
    const index = this.rowIndex(record);
    if (index.shared) {
      index.rows = new Map(index.rows);
      index.shared = false;
    }
    const rows = this.rowsToEdit(record);
    index.rows.set(row.name, rows.length);
    rows.push(row);
  }

  /**
   * Gives every owned record the rows its edits made, and leaves their indexes
   * for the next batch.
   */
  finish() {
    for (const [record, editor] of this.editors) record.files = editor.finish();
    this.editors.clear();
    for (const record of this.list) {
      const index = this.rowIndexes.get(record);
      if (index) rowIndexCache.set(record.files, index.rows);
    }
  }

  setRows(record, files) {
    record.files = Rows.from(files);
    this.rowIndexes.delete(record);
    this.editors.delete(record);
  }

  removeWhere(drop) {
    const kept = this.list.filter((record) => !drop(record));
    if (kept.length === this.list.length) return;
    this.list = kept;
    this.copied = true;
    this.index = null;
  }

  /** Keeps the number of hidden records bounded: the oldest go first. */
  trimHidden() {
    let hidden = 0;
    for (const record of this.list) if (record.hidden) hidden += 1;
    if (hidden <= MAX_HIDDEN) return;
    let excess = hidden - MAX_HIDDEN;
    this.removeWhere((record) => record.hidden && excess-- > 0);
  }
}

function applyOne(draft, op) {
  switch (op.type) {
    case 'sent': {
      // The reply of send_to_peer: a new "pending" card, or the name and the
      // direction for a record that its own events already made.
      const record = draft.find(op.id);
      if (!record) {
        draft.put({ id: op.id, direction: 'outgoing', peer: op.peer, state: 'pending', files: Rows.EMPTY });
      } else {
        record.peer = op.peer;
        record.direction = 'outgoing';
        delete record.hidden;
      }
      return;
    }
    case 'accepted':
      draft.put({ ...op.record, files: Rows.from(op.record.files) });
      return;
    case 'files': {
      const record = draft.find(op.id) ?? draft.hidden(op.id);
      const old = new Map();
      for (const row of draft.rows(record)) if (!old.has(row.name)) old.set(row.name, row);
      draft.setRows(
        record,
        op.files.map((f) => {
          const before = old.get(f.rel_path);
          const row = { name: f.rel_path, bytes: before?.bytes ?? 0, total: f.size };
          if (before?.error) row.error = before.error;
          return row;
        }),
      );
      // Indexed now, while its transfer waits for the other side, and not in the
      // first frame of progress (some 20 ms for 18,000 names).
      draft.rowIndex(record);
      return;
    }
    case 'progress': {
      let record = draft.find(op.id);
      if (!record) {
        record = draft.put({ id: op.id, direction: op.direction, peer: 'device', state: 'transferring', files: Rows.EMPTY });
      } else if (record.hidden) {
        delete record.hidden;
        record.direction = op.direction;
      }
      const row = { name: op.name, bytes: op.bytes, total: op.total };
      const at = draft.rowPosition(record, op.name);
      if (at === -1) {
        draft.addRow(record, row);
      } else {
        const before = draft.rows(record).at(at);
        if (before.error) row.error = before.error;
        draft.setRow(record, at, row);
      }
      if (record.state !== 'done') {
        record.state = 'transferring';
        delete record.error;
      }
      return;
    }
    case 'file-failed': {
      // The receiver did not store this file: its row keeps the reason. A
      // name that has no row yet gets one, so that the failure is counted.
      const record = draft.find(op.id) ?? draft.hidden(op.id);
      const error = typeof op.error === 'string' && op.error !== '' ? op.error : 'failed on the receiver';
      const at = draft.rowPosition(record, op.name);
      if (at === -1) {
        draft.addRow(record, { name: op.name, bytes: 0, total: 0, error });
      } else {
        draft.setRow(record, at, { ...draft.rows(record).at(at), error });
      }
      return;
    }
    case 'done': {
      const record = draft.find(op.id) ?? draft.hidden(op.id);
      record.state = 'done';
      delete record.error;
      draft.setRows(
        record,
        draft.rows(record).toArray().map((row) => (row.bytes === row.total ? row : { ...row, bytes: row.total })),
      );
      return;
    }
    case 'declined': {
      const record = draft.find(op.id) ?? draft.hidden(op.id);
      record.state = 'declined';
      delete record.error;
      return;
    }
    case 'error': {
      const record = draft.find(op.id) ?? draft.hidden(op.id);
      record.state = 'error';
      if (typeof op.error === 'string' && op.error !== '') record.error = op.error;
      else delete record.error;
      return;
    }
    case 'withdrawn':
      // An offer that went away before the answer reached it: the card that
      // accepting it made has nothing coming and goes.
      draft.removeWhere((record) => record.id === op.id && record.direction === 'incoming');
      return;
    case 'clear':
      draft.removeWhere((record) => !record.hidden && FINISHED_STATES.has(record.state));
      return;
    default:
      break;
  }
}

/** The list after applying ops in order; `list` itself is left untouched. */
export function applyTransferOps(list, ops) {
  const draft = new Draft(list);
  for (const op of ops) {
    try {
      applyOne(draft, op);
    } catch {
      // A malformed event (say, files that are not a list) is dropped; it must
      // not take the other changes of its batch, or the page, with it.
    }
  }
  draft.trimHidden();
  draft.finish();
  return draft.list;
}

/** A card's key: an outgoing and an incoming transfer may share an id. */
export function cardKey(record) {
  return `${record.direction}:${record.id}`;
}

const NO_CARDS = { sending: [], receiving: [] };

function sameKeys(a, b) {
  return a.length === b.length && a.every((key, i) => key === b[i]);
}

/**
 * The list with every change applied so far, for the views that show it. They
 * read it by subscribing (useSyncExternalStore), each to what it shows: the
 * section to which cards there are, a card to its own record, a file row to
 * its row. A change then redraws only what it changes: a frame of progress for
 * files out of view redraws nothing, and one for the rows in view those rows.
 */
export class TransferList {
  constructor(list = []) {
    this.list = list;
    this.records = new Map(); // card key -> the first shown record with that key
    this.cards = NO_CARDS; // the keys of the shown cards, by direction, in order
    this.views = new Map(); // card key -> { record, view } as last read
    this.listeners = new Set(); // of the cards
    this.cardListeners = new Map(); // card key -> listeners of that card and its rows
    this.index();
  }

  getCards = () => this.cards;

  subscribe = (listener) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  subscribeCard(key, listener) {
    let listeners = this.cardListeners.get(key);
    if (!listeners) {
      listeners = new Set();
      this.cardListeners.set(key, listeners);
    }
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
      if (listeners.size === 0 && this.cardListeners.get(key) === listeners) this.cardListeners.delete(key);
    };
  }

  set(list) {
    if (list === this.list) return;
    const before = this.records;
    const cards = this.cards;
    this.list = list;
    this.index();
    for (const [key, listeners] of this.cardListeners) {
      if (this.records.get(key) !== before.get(key)) for (const listener of [...listeners]) listener();
    }
    if (this.cards !== cards) for (const listener of [...this.listeners]) listener();
  }

  index() {
    const records = new Map();
    const sending = [];
    const receiving = [];
    for (const record of this.list) {
      if (!isVisible(record)) continue;
      const key = cardKey(record);
      if (records.has(key)) continue;
      records.set(key, record);
      (record.direction === 'incoming' ? receiving : sending).push(key);
    }
    this.records = records;
    if (!sameKeys(sending, this.cards.sending) || !sameKeys(receiving, this.cards.receiving)) {
      this.cards = sending.length === 0 && receiving.length === 0 ? NO_CARDS : { sending, receiving };
    }
    for (const key of this.views.keys()) if (!records.has(key)) this.views.delete(key);
  }

  /**
   * What the card of `key` shows, or null: the same object for as long as none
   * of it changes, whatever else its record's changes did.
   */
  view(key) {
    const record = this.records.get(key);
    if (!record) return null;
    const last = this.views.get(key);
    if (last?.record === record) return last.view;
    const rows = rowsOf(record);
    const view = {
      direction: record.direction,
      peer: record.peer,
      state: record.state,
      error: record.error,
      count: rows.length,
      total: rows.total,
      failed: rows.failed,
      pct: record.state === 'done' ? 100 : percent(rows.sent, rows.total),
    };
    const same = last && Object.keys(view).every((k) => view[k] === last.view[k]);
    this.views.set(key, { record, view: same ? last.view : view });
    return same ? last.view : view;
  }

  /** Row `index` of the card of `key`, as it stands. */
  row(key, index) {
    const record = this.records.get(key);
    return record ? rowsOf(record).at(index) : undefined;
  }
}

/**
 * Changes waiting for the next frame, in arrival order. The page draws one
 * figure per file per frame, so a progress op for a transfer and file that
 * already have one waiting updates that one in place instead of queueing:
 * the newest figure wins and keeps the place of the first. Any other op for
 * the same transfer (and "clear" for all) ends the merging, so that applying
 * the queue gives exactly the list that applying every op would.
 */
export class TransferOpQueue {
  constructor() {
    this.ops = [];
    this.slots = new Map(); // transfer id -> (file name -> position in ops)
  }

  get length() {
    return this.ops.length;
  }

  push(op) {
    if (op.type === 'progress') {
      let byName = this.slots.get(op.id);
      if (!byName) {
        byName = new Map();
        this.slots.set(op.id, byName);
      }
      const at = byName.get(op.name);
      if (at !== undefined) {
        const waiting = this.ops[at];
        waiting.bytes = op.bytes;
        waiting.total = op.total;
        return;
      }
      byName.set(op.name, this.ops.length);
    } else if (op.type === 'clear') {
      this.slots.clear();
    } else {
      this.slots.delete(op.type === 'accepted' ? op.record?.id : op.id);
    }
    this.ops.push(op);
  }

  /** Every waiting op, oldest first; the queue is empty afterwards. */
  take() {
    const { ops } = this;
    this.ops = [];
    this.slots = new Map();
    return ops;
  }
}
