import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The shell serves dist/ from its own URI scheme, so every URL in the build is
// relative: the page works wherever the document itself is loaded from.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{js,jsx}'],
    setupFiles: ['tests/setup.js'],
    restoreMocks: true,
  },
});
