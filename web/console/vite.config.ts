import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The node serves the built files itself; during development the console API
// is reached through the dev server so that cookies stay same-origin.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
  },
  server: {
    proxy: {
      '/api': { target: 'http://127.0.0.1:9071', changeOrigin: false },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
