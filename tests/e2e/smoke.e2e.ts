import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { engines, launchEngine, waitUntil, waitVisible, type Engine } from "./driver";

// Every page there is, in both engines (chromium, and the desktop window's WebKitGTK): the
// frame, each rail page and the settings, each reached by its main action, against the real
// service with the session cookie.
describe.each(engines)("every page in %s", (name) => {
  let engine: Engine;

  beforeAll(async () => {
    engine = await launchEngine(name);
  });

  afterAll(async () => {
    await engine?.stop();
  });

  // Which page sections are shown (kept mounted pages are hidden, not removed).
  const shownSections = () =>
    [...document.querySelectorAll("main section[data-page]")]
      .filter((s) => getComputedStyle(s).display !== "none")
      .map((s) => s.getAttribute("data-page"));

  it("opens the frame and reaches every page from the rail", async () => {
    const page = await engine.open();
    try {
      await waitVisible(page, "nav[aria-label='主导航']");
      expect(await page.title()).toBe("Zarn · 同步");
      expect(await page.evaluate(shownSections)).toEqual(["sync"]);
      for (const [label, section] of [
        ["版本", "versions"],
        ["规则", "rules"],
        ["设置", "settings"],
        ["同步", "sync"],
      ] as const) {
        await page.clickButton(label);
        await waitUntil("the " + section + " page", async () => (await page.title()) === "Zarn · " + label);
        expect(await page.evaluate(() => location.hash)).toBe("#/" + section);
        expect(await page.evaluate(() => document.querySelector("main")?.getAttribute("aria-label"))).toBe(label);
        expect(await page.evaluate(shownSections)).toEqual([section]);
        expect(
          await page.evaluate(() => document.querySelector("nav button[aria-current=page]")?.getAttribute("data-page")),
        ).toBe(section);
      }
      // the top bar's own action is there too
      await waitVisible(page, "header .new-connection");
      await page.clickButton("新建连接");
    } finally {
      await page.close();
    }
  });

  it("opens a page from its address", async () => {
    const page = await engine.open("#/rules");
    try {
      await waitVisible(page, "nav[aria-label='主导航']");
      expect(await page.title()).toBe("Zarn · 规则");
      expect(await page.evaluate(shownSections)).toEqual(["rules"]);
      // the theme is settled from the system before the page runs
      const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
      expect(["light", "dark"]).toContain(theme);
    } finally {
      await page.close();
    }
  });

  it("without the session cookie says so, and reconnects once the cookie is there", async () => {
    const page = await engine.open("", { cookie: false });
    try {
      await waitUntil("the session error", () =>
        page.evaluate(() => document.body.textContent?.includes("缺少有效的会话凭据，请从 Zarn 窗口打开。")),
      );
      expect(await page.evaluate(() => document.querySelector("nav[aria-label='主导航']"))).toBeNull();
      await page.addSessionCookie();
      await page.clickButton("重新连接");
      await waitVisible(page, "nav[aria-label='主导航']");
      await waitVisible(page, "header .new-connection");
    } finally {
      await page.close();
    }
  });

  it.runIf(name === "window")("in the window has the shell's bridge and window controls", async () => {
    const page = await engine.open();
    try {
      await waitVisible(page, "nav[aria-label='主导航']");
      const shell = await page.evaluate(
        () => (window as unknown as { zarnNativeWindow?: { platform: string } }).zarnNativeWindow?.platform,
      );
      expect(shell).toBe("linux");
      await waitVisible(page, "[role=group][aria-label='窗口控制']");
      await waitVisible(page, ".drag-strip");
    } finally {
      await page.close();
    }
  });
});
