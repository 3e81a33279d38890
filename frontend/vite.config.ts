import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// `npm run dev` serves the page from the sources and sends /api (calls and
// the event stream) on to a running `quillstow --serve`, named by
// QUILLSTOW_URL: the address it printed, with or without its #token=….
// (Node's process, without its types in this project.)
const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const hostOrigin = env.QUILLSTOW_URL ? new URL(env.QUILLSTOW_URL).origin : '';

// Relative asset paths: the desktop host serves the page from app:// and the
// web host from /, so no absolute base fits both.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: { outDir: 'dist', emptyOutDir: true },
  server: {
    host: '127.0.0.1',
    strictPort: true,
    proxy: hostOrigin
      ? {
          '/api': {
            target: hostOrigin,
            // The host answers only its own name and its own pages: the page
            // here stands for one of them, any other origin is passed on as
            // it came and refused there.
            changeOrigin: true,
            configure: (proxy, options) => {
              proxy.on('proxyReq', (req, incoming) => {
                const origin = incoming.headers.origin;
                const devPort = incoming.socket.localPort;
                if (origin === `http://127.0.0.1:${devPort}` || origin === `http://localhost:${devPort}`) {
                  req.setHeader('origin', String(options.target));
                }
              });
            },
          },
        }
      : undefined,
  },
  test: {
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
  },
});
