import { act, render } from '@testing-library/react';
import App from '../src/App.jsx';
import { bridge } from './fakeBridge.js';
import { runFrame } from './frames.js';

/** Lets pending replies, microtasks, frames and the redraws they cause run. */
export async function settle() {
  for (let i = 0; i < 5; i += 1) {
    // eslint-disable-next-line no-await-in-loop
    await act(async () => {
      runFrame();
    });
  }
}

export async function renderApp() {
  const view = render(<App />);
  await settle();
  return view;
}

/** Fires events inside one act, as one batch from the shell. */
export async function emit(...events) {
  await act(async () => {
    for (const [name, payload] of events) bridge.emit(name, payload);
  });
  await settle();
}

/** A promise with its resolve and reject at hand. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
