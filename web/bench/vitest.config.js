import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  test: {
    root: new URL('..', import.meta.url).pathname,
    environment: 'jsdom',
    include: ['bench/**/*.bench.jsx'],
    testTimeout: 120000,
  },
});
