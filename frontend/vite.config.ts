import { defineConfig } from "vitest/config";
import vue from "@vitejs/plugin-vue";

export default defineConfig({
  plugins: [vue()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The logo is referenced by URL (favicon and CSS mask), so keep it a file.
    assetsInlineLimit: 0,
    // Every package goes into the one shared chunk below, so it outgrows the default warning size.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        // Everything from node_modules goes into the one shared chunk that the entry preloads;
        // each lazily loaded page keeps its own chunk.
        manualChunks(id) {
          if (id.includes("node_modules")) return "shared";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts"],
  },
});
