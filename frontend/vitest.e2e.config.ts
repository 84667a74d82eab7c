import { fileURLToPath } from "node:url";
import path from "node:path";
import { defineConfig } from "vitest/config";

// Page tests live in tests/e2e; they drive Debian's chromium through playwright-core, and
// WebKitGTK through WebKitWebDriver, against the built zarn program named by ZARN_EXECUTABLE
// (scripts/test-frontend sets it).
const here = path.dirname(fileURLToPath(import.meta.url));
// The test files sit outside this package, so their imports are pointed at its packages.
const own = (name: string) => fileURLToPath(import.meta.resolve(name));

export default defineConfig({
  resolve: {
    alias: {
      "playwright-core": own("playwright-core"),
      "@vitejs/plugin-vue": own("@vitejs/plugin-vue"),
      vite: own("vite"),
    },
  },
  server: { fs: { allow: [path.join(here, "..")] } },
  test: {
    root: path.join(here, ".."),
    include: ["tests/e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
