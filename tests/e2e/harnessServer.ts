import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createServer, type ViteDevServer } from "vite";
import vue from "@vitejs/plugin-vue";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");

// A Vite server on loopback for one of the harness pages beside this file, importing the
// front-end's sources and its packages.
export async function startHarness(folder: string): Promise<ViteDevServer> {
  const server = await createServer({
    root: path.join(here, folder),
    configFile: false,
    logLevel: "silent",
    plugins: [vue()],
    cacheDir: path.join(os.tmpdir(), "zarn-e2e-vite-" + folder),
    resolve: {
      alias: {
        vue: path.join(repo, "frontend/node_modules/vue"),
        "naive-ui": path.join(repo, "frontend/node_modules/naive-ui"),
      },
    },
    server: { host: "127.0.0.1", port: 0, fs: { allow: [repo] } },
  });
  await server.listen();
  return server;
}
