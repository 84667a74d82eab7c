import { defineConfig } from "vitest/config";
import e2e from "./vitest.e2e.config";

// The browser benchmarks of bench/ (run by hand, never in CI), with the page tests' resolution.
export default defineConfig({
  ...e2e,
  test: { ...e2e.test, include: ["bench/**/*.run.ts"] },
});
