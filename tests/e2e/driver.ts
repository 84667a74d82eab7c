import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import type { BrowserContext, ElementHandle, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { launchWebKitDriver, WebDriverError, type ElementRef, type WebDriverSession, type WebKitDriver } from "./webkit";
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
  // The same on the visible button (or match of among) with this accessible name (aria-label or text).
  clickButton(name: string, among?: string): Promise<void>;
  // A secondary-button click, which opens a context menu, on the visible button of this name.
  contextClick(name: string): Promise<void>;
  // The same on the first visible match whose text holds this text.
  clickText(selector: string, text: string): Promise<void>;
  // Types text into the first visible matching input or textarea in place of its value.
  fill(selector: string, text: string): Promise<void>;
  // Key strokes through the engine's input, each a key or a chord such as "Shift+F10".
  press(...keys: string[]): Promise<void>;
  // Gives the first matching file input (shown or not) these files, as its picker would.
  setFiles(selector: string, files: string[]): Promise<void>;
  // The file that the action makes the page save: the name it was saved under and its bytes.
  download(action: () => Promise<void>): Promise<{ name: string; data: Buffer }>;
  // Loads base + "/" + hash as a new document, in the same storage.
  goto(hash?: string): Promise<void>;
  // Gives the page a viewport of this size (the window: its own size, which the viewport fills).
  resize(width: number, height: number): Promise<void>;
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

// Both engines find elements with the same in-page code, so a selector means the same in both:
// the first visible match, with this accessible name (aria-label or text) or holding this text
// when asked, or the first match at all when hidden ones count. A selector may be scoped, as in
// "label.field@端口 >> input": inputs inside the fields whose text holds 端口.
function firstVisible(
  selector: string,
  buttonName: string | null,
  text?: string | null,
  hidden?: boolean | null,
): Element | null {
  const shown = (e: Element) => {
    const box = e.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(e).visibility !== "hidden";
  };
  const name = (e: Element) => e.getAttribute("aria-label") ?? (e.textContent ?? "").trim();
  let found: Element[] = [document.documentElement];
  for (const part of selector.split(" >> ")) {
    const at = part.indexOf("@");
    const css = at < 0 ? part : part.slice(0, at);
    const holding = at < 0 ? null : part.slice(at + 1);
    found = found
      .flatMap((root) => [...root.querySelectorAll(css)])
      .filter((e, i, all) => all.indexOf(e) === i && (holding === null || (e.textContent ?? "").includes(holding)));
  }
  return (
    found.find(
      (e) =>
        (hidden || shown(e)) &&
        (buttonName === null || name(e) === buttonName) &&
        (text == null || (e.textContent ?? "").includes(text)),
    ) ?? null
  );
}

// Selects what an input holds, so that typed text replaces it.
function selectValue(e: HTMLInputElement | HTMLTextAreaElement) {
  e.focus();
  e.select();
}

// WebDriver's names of the keys the suites press.
const KEYS: Record<string, string> = {
  Escape: "\uE00C",
  Enter: "\uE007",
  Tab: "\uE004",
  Backspace: "\uE003",
  Home: "\uE011",
  End: "\uE010",
  ArrowLeft: "\uE012",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowDown: "\uE015",
  Shift: "\uE008",
  Control: "\uE009",
  Alt: "\uE00A",
  F10: "\uE03A",
};
const chord = (key: string) => key.split("+").map((k) => KEYS[k] ?? k);

const BUTTONS = "button, [role=button]";

export async function isVisible(page: PageDriver, selector: string): Promise<boolean> {
  return (await page.evaluate(firstVisible, selector, null)) !== null;
}

export function waitVisible(page: PageDriver, selector: string): Promise<boolean> {
  return waitUntil(selector, () => isVisible(page, selector));
}

// What the first visible match shows: its text, or an input's value (null when none matches).
function readFirst(page: PageDriver, selector: string, value: boolean): Promise<string | null> {
  return page.evaluate(
    (selector: string, find: string, value: boolean) => {
      const e = (new Function("return " + find)() as typeof firstVisible)(selector, null);
      if (!e) return null;
      return value ? (e as HTMLInputElement).value : ((e as HTMLElement).innerText ?? e.textContent ?? "");
    },
    selector,
    firstVisible.toString(),
    value,
  );
}

export const textOf = async (page: PageDriver, selector: string) => (await readFirst(page, selector, false)) ?? "";
export const valueOf = (page: PageDriver, selector: string) => readFirst(page, selector, true);

// Waits until the page shows this text somewhere (in the first visible match of the selector).
export function waitText(page: PageDriver, text: string, selector = "body", timeout = TIMEOUT): Promise<boolean> {
  return waitUntil("the text " + text, async () => (await textOf(page, selector)).includes(text), timeout);
}

// The function's text with its arguments as JSON, as WebDriver sends it too.
const call = (fn: (...args: never[]) => unknown, args: unknown[]) =>
  "(" + fn.toString() + ")(..." + JSON.stringify(args) + ")";

function playwrightPage(
  context: BrowserContext,
  page: Page,
  zarn: { base: string; dataDir: string; cookie: ZarnCookie },
): PageDriver {
  const find = (selector: string, button: string | null, text?: string, hidden?: boolean) =>
    waitUntil(button ?? selector + (text ? " holding " + text : ""), async () =>
      (await page.evaluateHandle(call(firstVisible, [selector, button, text, hidden]))).asElement() as ElementHandle | null,
    );
  const target = async (selector: string, button: string | null) => (await find(selector, button)).click();
  return {
    base: zarn.base,
    dataDir: zarn.dataDir,
    evaluate: (fn, ...args) => page.evaluate(call(fn, args)),
    title: () => page.title(),
    click: (selector) => target(selector, null),
    clickButton: (name, among = BUTTONS) => target(among, name),
    contextClick: async (name) => (await find(BUTTONS, name)).click({ button: "right" }),
    clickText: async (selector, text) => (await find(selector, null, text)).click(),
    fill: async (selector, text) => (await find(selector, null)).fill(text),
    async press(...keys) {
      for (const key of keys) await page.keyboard.press(key);
    },
    setFiles: async (selector, files) => (await find(selector, null, undefined, true)).setInputFiles(files),
    async download(action) {
      const [file] = await Promise.all([page.waitForEvent("download"), action()]);
      return { name: file.suggestedFilename(), data: readFileSync(await file.path()) };
    },
    async goto(hash = "") {
      await page.goto("about:blank");
      await page.goto(zarn.base + "/" + hash);
    },
    resize: (width, height) => page.setViewportSize({ width, height }),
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

// Files the window saved into the user's download folder, newest last.
function savedFiles(folder: string): string[] {
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((name) => !name.endsWith(".wkdownload"))
    .map((name) => path.join(folder, name))
    .filter((file) => statSync(file).isFile())
    .sort((a, b) => statSync(a).mtimeMs - statSync(b).mtimeMs);
}

function windowPage(
  session: WebDriverSession,
  base: string,
  dataDir: string,
  downloads: string,
  end: () => Promise<void>,
): PageDriver {
  const find = (selector: string, button: string | null, text?: string, hidden?: boolean) =>
    waitUntil(button ?? selector + (text ? " holding " + text : ""), () =>
      session.execute<ElementRef | null>(firstVisible.toString(), [selector, button, text, hidden]),
    );
  // Like Playwright's, a click waits until the element has stopped moving (a dialog scaling in)
  // and while something else (a menu fading out) covers it.
  const settled = async (element: ElementRef) => {
    let last = "";
    await waitUntil("the element to stop moving", async () => {
      const now = JSON.stringify(await session.execute<Rect>(boxOf.toString(), [element]));
      const same = now === last;
      last = now;
      if (!same) await sleep(50);
      return same;
    });
    return element;
  };
  const target = async (selector: string, button: string | null, text?: string) => {
    const until = Date.now() + TIMEOUT;
    for (;;) {
      try {
        return await session.click(await settled(await find(selector, button, text)));
      } catch (error) {
        // WebKitWebDriver now and then answers a click with a bare "unknown error" (seen once in
        // CI on a button that had just appeared); like a covered element, that is tried again.
        const retry =
          error instanceof WebDriverError && (error.error === "element click intercepted" || error.error === "unknown error");
        if (!retry || Date.now() > until) throw error;
        await sleep(100);
      }
    }
  };
  return {
    base,
    dataDir,
    evaluate: <T, A extends unknown[]>(fn: (...args: A) => T, ...args: A) =>
      session.execute<Awaited<T>>(fn.toString(), args),
    title: () => session.title(),
    click: (selector) => target(selector, null),
    clickButton: (name, among = BUTTONS) => target(among, name),
    contextClick: async (name) => session.pointer(await find(BUTTONS, name), 2),
    clickText: (selector, text) => target(selector, null, text),
    async fill(selector, text) {
      const input = await find(selector, null);
      await session.execute(selectValue.toString(), [input]);
      await session.sendKeys(input, text === "" ? KEYS.Backspace! : text);
    },
    press: (...keys) => session.keys(keys.map(chord)),
    setFiles: async (selector, files) => session.sendKeys(await find(selector, null, undefined, true), files.join("\n")),
    async download(action) {
      const before = new Set(savedFiles(downloads));
      await action();
      // The window holds the name with an empty file until the download takes its place.
      const file = await waitUntil("a saved file in " + downloads, async () =>
        savedFiles(downloads).find((f) => !before.has(f) && !existsSync(f + ".wkdownload") && statSync(f).size > 0),
      );
      return { name: path.basename(file), data: readFileSync(file) };
    },
    async goto(hash = "") {
      await session.navigate("about:blank");
      await session.navigate(base + "/" + hash);
    },
    async resize(width, height) {
      await session.setWindowRect(width, height);
      await waitUntil("a viewport " + width + " wide", async () => (await session.execute<number>("() => innerWidth")) === width);
    },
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
        // With no download folder set up, the window saves into "Downloads" in the home folder.
        return windowPage(session, base, dataDir, path.join(folder, "home", "Downloads"), async () => {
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
