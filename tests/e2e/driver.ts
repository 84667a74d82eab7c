import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import type { BrowserContext, ElementHandle, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { launchWebKitDriver, type ElementRef, type WebDriverSession, type WebKitDriver } from "./webkit";
import {
  executable,
  freePort,
  launchZarn,
  sleep,
  startDisplay,
  stopProcess,
  userFolders,
  type ZarnCookie,
} from "./zarn";

// One small set of page operations over both engines the page must work in: chromium through
// playwright-core, and WebKitGTK in the desktop window itself through WebKitWebDriver (with the
// window's own message bridge, native-window state and session cookie). Page suites written
// against it run in both with `describe.each(engines)`.

export const engines = ["chromium", "window"] as const;
export type EngineName = (typeof engines)[number];

export interface PageDriver {
  // The service's address and the program's data folder.
  base: string;
  dataDir: string;
  // Runs a self-contained function in the page (its text is sent, not its closure).
  evaluate<T, A extends unknown[]>(fn: (...args: A) => T, ...args: A): Promise<Awaited<T>>;
  title(): Promise<string>;
  // A pointer click through the engine's input (a trusted event, not a script's click()) on the
  // first visible element matching the selector.
  click(selector: string): Promise<void>;
  // The same on the visible button with this accessible name (aria-label or text).
  clickButton(name: string): Promise<void>;
  // Where the first visible match, or the visible button of that name, is in the viewport.
  rect(selector: string): Promise<Rect>;
  buttonRect(name: string): Promise<Rect>;
  // Hands the page this launch's session cookie (after it was opened without).
  addSessionCookie(): Promise<void>;
  screenshot(): Promise<Buffer>;
  // Gives the first file input matching the selector, shown or not, this file as a file
  // chooser would (the window's engine answers choosers itself while a driver drives it).
  setInputFile(selector: string, file: string): Promise<void>;
  close(): Promise<void>;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const boxOf = (e: Element) => {
  const r = e.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };
};

export interface OpenOptions {
  // Without the session cookie (default: with it).
  cookie?: boolean;
  // The window only: the same home and data folder as every earlier launch under this name,
  // as a user reopening Zarn has them (default: fresh ones, removed on close).
  profile?: string;
}

export interface Engine {
  name: EngineName;
  // Opens the page at base + "/" + hash in fresh storage, with the session cookie unless told not to.
  open(hash?: string, options?: OpenOptions): Promise<PageDriver>;
  stop(): Promise<void>;
}

export interface WindowEngine extends Engine {
  // The private display (DISPLAY and XAUTHORITY), for X tools acting on the window.
  display: { DISPLAY: string; XAUTHORITY: string };
}

const TIMEOUT = 20_000;

// Polls until check gives a truthy value; the error names what was awaited.
export async function waitUntil<T>(what: string, check: () => Promise<T>, timeout = TIMEOUT): Promise<NonNullable<T>> {
  const until = Date.now() + timeout;
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value) return value as NonNullable<T>;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error("timed out waiting for " + what + (last ? ": " + String(last) : ""));
    await sleep(100);
  }
}

// Both engines find elements with the same in-page code, so a selector means the same in both.
function firstVisible(selector: string, buttonName: string | null): Element | null {
  const shown = (e: Element) => {
    const box = e.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(e).visibility !== "hidden";
  };
  const name = (e: Element) => e.getAttribute("aria-label") ?? (e.textContent ?? "").trim();
  return (
    [...document.querySelectorAll(selector)].find((e) => shown(e) && (buttonName === null || name(e) === buttonName)) ??
    null
  );
}

const BUTTONS = "button, [role=button]";

export async function isVisible(page: PageDriver, selector: string): Promise<boolean> {
  return (await page.evaluate(firstVisible, selector, null)) !== null;
}

export function waitVisible(page: PageDriver, selector: string): Promise<boolean> {
  return waitUntil(selector, () => isVisible(page, selector));
}

// The function's text with its arguments as JSON, as WebDriver sends it too.
const call = (fn: (...args: never[]) => unknown, args: unknown[]) =>
  "(" + fn.toString() + ")(..." + JSON.stringify(args) + ")";

function playwrightPage(
  context: BrowserContext,
  page: Page,
  zarn: { base: string; dataDir: string; cookie: ZarnCookie },
): PageDriver {
  const find = (selector: string, button: string | null) =>
    waitUntil(button ?? selector, async () =>
      (await page.evaluateHandle(call(firstVisible, [selector, button]))).asElement() as ElementHandle | null,
    );
  const target = async (selector: string, button: string | null) => (await find(selector, button)).click();
  return {
    base: zarn.base,
    dataDir: zarn.dataDir,
    evaluate: (fn, ...args) => page.evaluate(call(fn, args)),
    title: () => page.title(),
    click: (selector) => target(selector, null),
    clickButton: (name) => target(BUTTONS, name),
    rect: async (selector) => (await find(selector, null)).evaluate(boxOf),
    buttonRect: async (name) => (await find(BUTTONS, name)).evaluate(boxOf),
    addSessionCookie: () => context.addCookies([zarn.cookie]),
    screenshot: () => page.screenshot(),
    setInputFile: (selector, file) => page.locator(selector).first().setInputFiles(file),
    close: () => context.close(),
  };
}

async function launchChromium(): Promise<Engine> {
  const zarn = await launchZarn();
  const browser = await launchBrowser().catch(async (error) => {
    await zarn.stop();
    throw error;
  });
  return {
    name: "chromium",
    async open(hash = "", options = {}) {
      const context = options.cookie === false ? await browser.newContext() : await zarn.context(browser);
      const page = await context.newPage();
      await page.goto(zarn.base + "/" + hash);
      return playwrightPage(context, page, zarn);
    },
    async stop() {
      await browser.close();
      await zarn.stop();
    },
  };
}

const SESSION_COOKIE = "zarn_session";

function windowPage(session: WebDriverSession, base: string, dataDir: string, end: () => Promise<void>): PageDriver {
  const find = (selector: string, button: string | null) =>
    waitUntil(button ?? selector, () => session.execute<ElementRef | null>(firstVisible.toString(), [selector, button]));
  const target = async (selector: string, button: string | null) => {
    await session.click(await find(selector, button));
  };
  return {
    base,
    dataDir,
    evaluate: <T, A extends unknown[]>(fn: (...args: A) => T, ...args: A) =>
      session.execute<Awaited<T>>(fn.toString(), args),
    title: () => session.title(),
    click: (selector) => target(selector, null),
    clickButton: (name) => target(BUTTONS, name),
    rect: async (selector) => session.execute<Rect>(boxOf.toString(), [await find(selector, null)]),
    buttonRect: async (name) => session.execute<Rect>(boxOf.toString(), [await find(BUTTONS, name)]),
    async addSessionCookie() {
      const value = readFileSync(path.join(dataDir, "session.secret"), "utf8").trim();
      const domain = new URL(base).hostname;
      await session.addCookie({ name: SESSION_COOKIE, value, path: "/", domain, httpOnly: true, sameSite: "Strict" });
    },
    screenshot: () => session.screenshot(),
    async setInputFile(selector, file) {
      const input = await waitUntil(selector, () =>
        session.execute<ElementRef | null>("(s) => document.querySelector(s)", [selector]),
      );
      await session.sendKeys(input, file);
    },
    close: end,
  };
}

// Each page is a launch of the real program in its own home and data folder, on one private
// display (with a window manager if asked, as a desktop has); the driver starts it and drives
// its window.
export async function launchWindow(options: { windowManager?: boolean } = {}): Promise<WindowEngine> {
  const program = executable();
  const root = mkdtempSync(path.join(os.tmpdir(), "zarn-window-"));
  const authority = path.join(root, "Xauthority");
  let xvfb: ChildProcess | undefined;
  let wm: ChildProcess | undefined;
  let display = "";
  const stop = async () => {
    if (wm) await stopProcess(wm);
    if (xvfb) await stopProcess(xvfb);
    rmSync(root, { recursive: true, force: true, maxRetries: 10 });
  };
  try {
    ({ display, server: xvfb } = await startDisplay(authority));
    if (options.windowManager) wm = await startWindowManager(display, authority, path.join(root, "wm"));
  } catch (error) {
    await stop();
    throw error;
  }
  let launches = 0;
  const profilePorts: Record<string, number> = {};
  return {
    name: "window",
    display: { DISPLAY: display, XAUTHORITY: authority },
    async open(hash = "", options = {}) {
      const folder = path.join(root, options.profile ? "profile-" + options.profile : String(++launches));
      const { dataDir, env } = userFolders(folder, { DISPLAY: display, XAUTHORITY: authority });
      const driver: WebKitDriver = await launchWebKitDriver({ ...env, ZARN_WINDOW_AUTOMATION: "1" });
      const end = async () => {
        await driver.stop();
        if (!options.profile) rmSync(folder, { recursive: true, force: true, maxRetries: 10 });
      };
      try {
        // A profile keeps its address, as the program's fixed default address does: the page's
        // own storage belongs to the origin.
        const port = options.profile ? (profilePorts[options.profile] ??= await freePort()) : await freePort();
        const base = "http://127.0.0.1:" + port;
        const session = await driver.newSession({
          binary: program,
          args: ["-listen", "127.0.0.1:" + port, "-data-dir", dataDir],
        });
        // The window loads the page itself once its cookie is in place.
        await waitUntil("the window's first page", async () => (await session.title()).startsWith("Zarn"));
        if (options.cookie === false) await session.deleteCookie(SESSION_COOKIE);
        // Through a blank document, so that a change of the hash alone still loads the page anew.
        await session.navigate("about:blank");
        await session.navigate(base + "/" + hash);
        if (!existsSync(path.join(dataDir, "session.secret"))) throw new Error("the program wrote no session.secret");
        return windowPage(session, base, dataDir, async () => {
          // Closing the session closes the window, which ends the program.
          await session.close().catch(() => undefined);
          await end();
        });
      } catch (error) {
        await end();
        throw error;
      }
    },
    stop,
  };
}

// openbox, as a desktop's window manager: it maximises, stacks and focuses the window.
async function startWindowManager(display: string, authority: string, home: string): Promise<ChildProcess> {
  mkdirSync(home, { recursive: true });
  const wm = spawn("openbox", [], {
    env: { ...process.env, DISPLAY: display, XAUTHORITY: authority, HOME: home },
    stdio: "ignore",
  });
  const failed = new Promise<never>((_, reject) => {
    wm.once("error", (e) => reject(new Error("cannot start openbox (scripts/setup installs it): " + e.message)));
    wm.once("exit", (code) => reject(new Error("openbox ended at start-up (" + code + ")")));
  });
  failed.catch(() => undefined);
  // The manager has taken the screen once it owns the WM_S0 selection.
  const owned = () => {
    try {
      return execFileSync("xdotool", ["search", "--class", "openbox"], {
        env: { ...process.env, DISPLAY: display, XAUTHORITY: authority },
        stdio: ["ignore", "pipe", "ignore"],
      }).length > 0;
    } catch {
      return false;
    }
  };
  await Promise.race([waitUntil("openbox", async () => owned() || wm.exitCode !== null), failed]);
  return wm;
}

export function launchEngine(name: EngineName): Promise<Engine> {
  return name === "chromium" ? launchChromium() : launchWindow();
}
