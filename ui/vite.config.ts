import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The program's version has one home, the core's header; the page shows the same.
const version = /product_version = "([^"]+)"/.exec(readFileSync(here('../base/version.hpp'), 'utf8'))?.[1];
if (!version) throw new Error('base/version.hpp names no product_version');

// The page reaches the core through one bridge module, chosen at build time:
// - production (the default): the shell's injected globals, see src/bridge-platform.ts;
// - `--mode testhost`: the test host's loopback HTTP bridge (POST /invoke, GET /events),
//   written to dist-testhost/ so it can never be embedded by mistake;
// - unit tests: a fake bridge the tests drive.
export default defineConfig(({ mode }) => {
  const bridgeImpl =
    mode === 'test'
      ? here('./tests/fakeBridge.ts')
      : mode === 'testhost'
        ? here('./src/bridge-http.ts')
        : here('./src/bridge-platform.ts');
  return {
    base: '/',
    define: { __QF_VERSION__: JSON.stringify(version) },
    resolve: { alias: { '#bridge-impl': bridgeImpl } },
    build: {
      outDir: mode === 'testhost' ? 'dist-testhost' : 'dist',
      emptyOutDir: true,
      // One script and one stylesheet: the shell serves a fixed, small set of files.
      cssCodeSplit: false,
      modulePreload: false,
      assetsInlineLimit: 0,
      rollupOptions: {
        // React Query marks its modules "use client"; that means nothing in a single bundle.
        onwarn(warning, warn) {
          if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
        },
        output: {
          codeSplitting: false,
          entryFileNames: 'assets/index.js',
          assetFileNames: 'assets/[name][extname]',
        },
      },
    },
    test: {
      environment: 'jsdom',
      include: ['tests/**/*.test.{ts,tsx}'],
      setupFiles: ['tests/setup.ts'],
      // Generous ceilings: a loaded machine makes a test slower, never failed. A test waits for
      // conditions (findBy, waitFor), so a passing test takes no longer for these.
      testTimeout: 60_000,
      hookTimeout: 60_000,
      // Each worker is a process that loads the page's modules and a DOM; on a busy machine many
      // starting at once can take longer than the runner waits for a worker to start (a fixed
      // minute). Half the cores, at most four, keep the run as fast and each start short.
      maxWorkers: Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2))),
    },
  };
});
