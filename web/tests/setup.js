import { afterEach, expect } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetFrames } from './frames.js';
import { Rows } from '../src/lib/rows.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

// A card's rows equal a plain array of the same rows, so that tests can write
// the rows they expect as a list.
expect.addEqualityTesters([
  function rowsEqual(a, b) {
    if (!(a instanceof Rows) && !(b instanceof Rows)) return undefined;
    const list = (x) => (x instanceof Rows ? x.toArray() : x);
    return this.equals(list(a), list(b));
  },
]);

afterEach(() => {
  cleanup();
  resetFrames();
});
