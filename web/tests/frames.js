// Animation frames under the tests' control: the page applies queued changes
// once per frame, and a test says when a frame comes.
const callbacks = new Map();
let nextId = 1;

window.requestAnimationFrame = (callback) => {
  const id = nextId++;
  callbacks.set(id, callback);
  return id;
};
window.cancelAnimationFrame = (id) => {
  callbacks.delete(id);
};
globalThis.requestAnimationFrame = window.requestAnimationFrame;
globalThis.cancelAnimationFrame = window.cancelAnimationFrame;

/** Runs the callbacks of one frame; returns how many there were. */
export function runFrame() {
  const due = [...callbacks.values()];
  callbacks.clear();
  const now = performance.now();
  for (const callback of due) callback(now);
  return due.length;
}

export function pendingFrames() {
  return callbacks.size;
}

export function resetFrames() {
  callbacks.clear();
}
