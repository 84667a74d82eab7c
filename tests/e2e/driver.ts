import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { launchWebKitDriver, type ElementRef, type WebDriverSession, type WebKitDriver } from "./webkit";
import { sleep, type Zarn, type ZarnCookie } from "./zarn";

// One small set of page operations over both engines the page must work in: chromium through
// playwright-core and WebKitGTK (the desktop window's engine) through WebKitWebDriver. Page
// suites written against it run in both with `describe.each(engines)`.

export const engines = ["chromium", "webkitgtk"] as const;
export type EngineName = (typeof engines)[number];

export interface PageDriver {
  // Runs a self-contained function in the page (its text is sent, not its closure).
  evaluate<T, A extends unknown[]>(fn: (...args: A) => T, ...args: A): Promise<Awaited<T>>;
  title(): Promise<string>;
  // A real pointer click on the first visible element matching the selector.
  click(selector: string): Promise<void>;
  // A real pointer click on the visible button with this accessible name (aria-label or text).
  clickButton(name: string): Promise<void>;
  // Sets a cookie for the page's origin (the page is on that origin already).
  addCookie(cookie: ZarnCookie): Promise<void>;
  screenshot(): Promise<Buffer>;
  close(): Promise<void>;
}

export interface Engine {
  name: EngineName;
  // Opens the page at base + "/" + hash in fresh storage, with the session cookie unless told not to.
  open(hash?: string, options?: { cookie?: boolean }): Promise<PageDriver>;
  stop(): Promise<void>;
}

const TIMEOUT = 20_000;

// Polls until check gives a truthy value; the error names what was awaited.
export async function waitUntil<T>(what: string, check: () => Promise<T>, timeout = TIMEOUT): Promise<T> {
  const until = Date.now() + timeout;
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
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
const call = (fn: (...args: never[]) => unknown, args: unknown[]) => "(" + fn.toString() + ")(..." + JSON.stringify(args) + ")";

function playwrightPage(context: BrowserContext, page: Page): PageDriver {
  const target = async (selector: string, button: string | null) => {
    const handle = await waitUntil(button ?? selector, async () =>
      (await page.evaluateHandle(call(firstVisible, [selector, button]))).asElement(),
    );
    await handle.click();
  };
  return {
    evaluate: (fn, ...args) => page.evaluate(call(fn, args)),
    title: () => page.title(),
    click: (selector) => target(selector, null),
    clickButton: (name) => target(BUTTONS, name),
    addCookie: (cookie) => context.addCookies([cookie]),
    screenshot: () => page.screenshot(),
    close: () => context.close(),
  };
}

function webDriverPage(session: WebDriverSession): PageDriver {
  const target = async (selector: string, button: string | null) => {
    const element = await waitUntil(button ?? selector, () =>
      session.execute<ElementRef | null>(firstVisible.toString(), [selector, button]),
    );
    await session.click(element);
  };
  return {
    evaluate: <T, A extends unknown[]>(fn: (...args: A) => T, ...args: A) =>
      session.execute<Awaited<T>>(fn.toString(), args),
    title: () => session.title(),
    click: (selector) => target(selector, null),
    clickButton: (name) => target(BUTTONS, name),
    addCookie: async ({ name, value, path, domain, httpOnly, secure, sameSite }) => {
      await session.addCookie({ name, value, path, domain, httpOnly, secure, sameSite });
    },
    screenshot: () => session.screenshot(),
    close: () => session.close(),
  };
}

export async function launchEngine(name: EngineName, zarn: Zarn): Promise<Engine> {
  if (name === "chromium") {
    const browser: Browser = await launchBrowser();
    return {
      name,
      async open(hash = "", options = {}) {
        const context = options.cookie === false ? await browser.newContext() : await zarn.context(browser);
        const page = await context.newPage();
        await page.goto(zarn.base + "/" + hash);
        return playwrightPage(context, page);
      },
      stop: () => browser.close(),
    };
  }
  const driver: WebKitDriver = await launchWebKitDriver(zarn.env);
  return {
    name,
    async open(hash = "", options = {}) {
      const session = await driver.newSession();
      try {
        await session.setWindowRect(1400, 900);
        if (options.cookie !== false) {
          // A cookie is set for the page's own origin, so the origin is visited first.
          await session.navigate(zarn.base + "/");
          await webDriverPage(session).addCookie(zarn.cookie);
          await session.navigate("about:blank");
        }
        await session.navigate(zarn.base + "/" + hash);
        return webDriverPage(session);
      } catch (error) {
        await session.close().catch(() => undefined);
        throw error;
      }
    },
    stop: () => driver.stop(),
  };
}
