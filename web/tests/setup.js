import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetFrames } from './frames.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  cleanup();
  resetFrames();
});
