import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import os from "node:os";
import path from "node:path";
import type { Browser, BrowserContext, BrowserContextOptions } from "playwright-core";

// The built program, which serves the page it embeds; scripts/test-frontend sets this from
// the build folder.
export function executable(): string {
  const file = process.env.ZARN_EXECUTABLE;
  if (!file) throw new Error("ZARN_EXECUTABLE is not set: run the page tests through scripts/test-frontend");
  if (!existsSync(file)) throw new Error("no zarn program at " + file + " (build the zarn target first)");
  return file;
}

function exited(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once("exit", () => resolve()));
}

export async function stopProcess(child: ChildProcess) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await exited(child);
  clearTimeout(timer);
}

// An X authority file whose one entry (family "wild", no display number) matches any display,
// so it can be written before the server has chosen its number.
function writeAuthority(file: string) {
  const field = (bytes: Buffer) => {
    const length = Buffer.alloc(2);
    length.writeUInt16BE(bytes.length);
    return Buffer.concat([length, bytes]);
  };
  const family = Buffer.from([0xff, 0xff]);
  const entry = [Buffer.alloc(0), Buffer.alloc(0), Buffer.from("MIT-MAGIC-COOKIE-1"), randomBytes(16)];
  writeFileSync(file, Buffer.concat([family, ...entry.map(field)]), { mode: 0o600 });
}

// A private display for the program's window; the server picks a free number itself.
export async function startDisplay(authority: string): Promise<{ display: string; server: ChildProcess }> {
  writeAuthority(authority);
  const server = spawn(
    "Xvfb",
    ["-displayfd", "3", "-auth", authority, "-nolisten", "tcp", "-screen", "0", "1400x900x24"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  let errors = "";
  server.stderr!.on("data", (chunk: Buffer) => (errors += chunk.toString()));
  const number = await new Promise<string>((resolve, reject) => {
    let out = "";
    const pipe = server.stdio[3] as NodeJS.ReadableStream;
    pipe.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      if (out.includes("\n")) resolve(out.trim());
    });
    server.once("error", (e) => reject(new Error("cannot start Xvfb (scripts/setup installs xvfb): " + e.message)));
    server.once("exit", () => reject(new Error("Xvfb ended before it was ready: " + errors.trim())));
  });
  return { display: ":" + number, server };
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const port = (probe.address() as { port: number }).port;
      probe.close(() => resolve(port));
    });
  });
}

export const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export interface ZarnCookie {
  name: string;
  value: string;
  domain: string;
  path: string;
  httpOnly: boolean;
  secure: boolean;
  sameSite: "Strict";
}

export interface Zarn {
  // The service's address, as the window loads it.
  base: string;
  dataDir: string;
  // The program's display, throwaway home and folders, for a browser shown beside its window.
  env: NodeJS.ProcessEnv;
  // The session cookie exactly as the window hands it to its web view.
  cookie: ZarnCookie;
  // A browser context holding the session cookie.
  context(browser: Browser, options?: BrowserContextOptions): Promise<BrowserContext>;
  stop(): Promise<void>;
}

// A user's home, runtime folder and Zarn data folder under folder (kept if already there), and
// the environment in which the program runs as that user on the given display.
export function userFolders(folder: string, display: { DISPLAY: string; XAUTHORITY: string }) {
  const home = path.join(folder, "home");
  const runtime = path.join(folder, "run");
  mkdirSync(home, { recursive: true });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    ...display,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
  };
  delete env.WAYLAND_DISPLAY;
  return { dataDir: path.join(folder, "data"), env };
}

// Starts the real program (service and window) under a private display with a throwaway
// home and data folder, and waits until its service answers with the session it wrote.
export async function launchZarn(): Promise<Zarn> {
  const program = executable();
  const root = mkdtempSync(path.join(os.tmpdir(), "zarn-e2e-"));
  const authority = path.join(root, "Xauthority");
  const { display, server: xvfb } = await startDisplay(authority);
  const { dataDir, env } = userFolders(root, { DISPLAY: display, XAUTHORITY: authority });

  const port = await freePort();
  const base = "http://127.0.0.1:" + port;
  const child = spawn(program, ["-listen", "127.0.0.1:" + port, "-data-dir", dataDir], {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let errors = "";
  child.stderr!.on("data", (chunk: Buffer) => (errors += chunk.toString()));
  // A test run that ends without its afterAll leaves neither the program nor its display behind.
  const orphans = () => {
    child.kill("SIGKILL");
    xvfb.kill("SIGKILL");
  };
  process.once("exit", orphans);

  const stop = async () => {
    process.off("exit", orphans);
    await stopProcess(child);
    await stopProcess(xvfb);
    // The window's web processes may outlive the program by a moment, still writing caches.
    rmSync(root, { recursive: true, force: true, maxRetries: 10 });
  };

  try {
    const secretFile = path.join(dataDir, "session.secret");
    const until = Date.now() + 30_000;
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error("zarn ended at start-up (" + (child.exitCode ?? child.signalCode) + "): " + errors.trim());
      }
      if (Date.now() > until) throw new Error("zarn did not start serving " + base + ": " + errors.trim());
      if (existsSync(secretFile)) {
        const secret = readFileSync(secretFile, "utf8").trim();
        // The workspace answers only with this launch's secret, so the port is really ours.
        const answer = await fetch(base + "/api/v1/workspace", { headers: { Cookie: "zarn_session=" + secret } }).catch(
          () => null,
        );
        if (answer?.status === 200) {
          const cookie: ZarnCookie = {
            name: "zarn_session",
            value: secret,
            domain: "127.0.0.1",
            path: "/",
            httpOnly: true,
            secure: false,
            sameSite: "Strict",
          };
          return {
            base,
            dataDir,
            env,
            cookie,
            async context(browser, options) {
              const context = await browser.newContext(options);
              await context.addCookies([cookie]);
              return context;
            },
            stop,
          };
        }
      }
      await sleep(100);
    }
  } catch (error) {
    await stop();
    throw error;
  }
}
