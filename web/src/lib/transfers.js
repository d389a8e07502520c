// The transfer cards as a list of records, and every change that events,
// replies and the user make to it.
//
// Changes are plain descriptions ("ops") applied in order to the current list
// by `applyTransferOps`. Applying a whole batch at once lets a burst of
// progress events cost one list copy and one row-list copy per touched record,
// instead of one per event.
//
// Events that name an id with no card yet (an outgoing transfer's first events
// can beat the reply of send_to_peer) are kept on a hidden record, so that the
// card the reply makes starts from what those events said rather than from
// "pending". Hidden records are never shown.

const MAX_HIDDEN = 16;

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
    files: (offer.files ?? []).map((f) => ({ name: f.rel_path, bytes: 0, total: f.size })),
  };
}

class Draft {
  constructor(list) {
    this.list = list;
    this.copied = false;
    this.index = null; // id -> position of its first record
    this.owned = new Set(); // records copied by this draft, safe to edit
    this.rowIndexes = new Map(); // owned record -> (row name -> first position)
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

  /** A private copy of the record at position i, made once per draft. */
  own(i) {
    const record = this.list[i];
    if (this.owned.has(record)) return record;
    const copy = { ...record, files: record.files.slice() };
    this.writableList()[i] = copy;
    this.owned.add(copy);
    return copy;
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
      list[i] = record;
    }
    this.owned.add(record);
    return record;
  }

  /** A hidden record for an id that has no card yet. */
  hidden(id, direction = 'outgoing') {
    return this.find(id) ?? this.put({ id, direction, peer: 'device', state: 'pending', files: [], hidden: true });
  }

  rowPosition(record, name) {
    let rows = this.rowIndexes.get(record);
    if (!rows) {
      rows = new Map();
      record.files.forEach((row, i) => {
        if (!rows.has(row.name)) rows.set(row.name, i);
      });
      this.rowIndexes.set(record, rows);
    }
    return rows.get(name) ?? -1;
  }

  setRows(record, files) {
    record.files = files;
    this.rowIndexes.delete(record);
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
        draft.put({ id: op.id, direction: 'outgoing', peer: op.peer, state: 'pending', files: [] });
      } else {
        record.peer = op.peer;
        record.direction = 'outgoing';
        delete record.hidden;
      }
      return;
    }
    case 'accepted':
      draft.put({ ...op.record, files: op.record.files.slice() });
      return;
    case 'files': {
      const record = draft.find(op.id) ?? draft.hidden(op.id);
      const old = new Map();
      for (const row of record.files) if (!old.has(row.name)) old.set(row.name, row.bytes);
      draft.setRows(
        record,
        op.files.map((f) => ({ name: f.rel_path, bytes: old.get(f.rel_path) ?? 0, total: f.size })),
      );
      return;
    }
    case 'progress': {
      let record = draft.find(op.id);
      if (!record) {
        record = draft.put({ id: op.id, direction: op.direction, peer: 'device', state: 'transferring', files: [] });
      } else if (record.hidden) {
        delete record.hidden;
        record.direction = op.direction;
      }
      const row = { name: op.name, bytes: op.bytes, total: op.total };
      const at = draft.rowPosition(record, op.name);
      if (at === -1) {
        draft.rowIndexes.get(record).set(op.name, record.files.length);
        record.files.push(row);
      } else {
        record.files[at] = row;
      }
      if (record.state !== 'done') record.state = 'transferring';
      return;
    }
    case 'done': {
      const record = draft.find(op.id) ?? draft.hidden(op.id);
      record.state = 'done';
      draft.setRows(
        record,
        record.files.map((row) => (row.bytes === row.total ? row : { ...row, bytes: row.total })),
      );
      return;
    }
    case 'declined':
      (draft.find(op.id) ?? draft.hidden(op.id)).state = 'declined';
      return;
    case 'error':
      (draft.find(op.id) ?? draft.hidden(op.id)).state = 'error';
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
  return draft.list;
}
