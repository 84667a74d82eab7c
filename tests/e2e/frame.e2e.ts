import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { launchZarn, type Zarn } from "./zarn";

let zarn: Zarn;
let browser: Browser;

beforeAll(async () => {
  zarn = await launchZarn();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await zarn?.stop();
});

// A desktop window as the shell presents it: the native-window global and a WebView2 channel
// whose messages the test reads back.
function windowsShell(maximized: boolean) {
  const sent: string[] = [];
  (window as unknown as Record<string, unknown>).zarnSent = sent;
  (window as unknown as Record<string, unknown>).zarnNativeWindow = { platform: "windows", maximized };
  (window as unknown as Record<string, unknown>).chrome = { webview: { postMessage: (m: string) => sent.push(m) } };
}

// The Linux window: platform "linux" and the "external" script message handler.
function linuxShell(maximized: boolean) {
  const sent: string[] = [];
  (window as unknown as Record<string, unknown>).zarnSent = sent;
  (window as unknown as Record<string, unknown>).zarnNativeWindow = { platform: "linux", maximized };
  (window as unknown as Record<string, unknown>).webkit = {
    messageHandlers: { external: { postMessage: (m: string) => sent.push(m) } },
  };
}

const sent = (page: Page) => page.evaluate(() => (window as unknown as { zarnSent: string[] }).zarnSent);

async function open(hash: string, shell?: { maximized: boolean }) {
  const context = await zarn.context(browser);
  const page = await context.newPage();
  if (shell) await page.addInitScript(windowsShell, shell.maximized);
  await page.goto(zarn.base + "/" + hash);
  return { context, page };
}

describe("app frame", () => {
  it("treats the Linux window like any desktop shell: controls and the ready message", async () => {
    const context = await zarn.context(browser);
    const page = await context.newPage();
    await page.addInitScript(linuxShell, false);
    await page.goto(zarn.base + "/");
    await page.waitForSelector("nav[aria-label='主导航']");
    const controls = page.getByRole("group", { name: "窗口控制" });
    await controls.getByRole("button", { name: "最小化" }).click();
    expect(await sent(page)).toEqual(["zarn:window:bootstrap", "zarn:window:ready", "zarn:window:minimize"]);
    await context.close();
  });

  it.each([
    ["#/rules", "rules", "#/rules"],
    ["#rules", "rules", "#/rules"],
    ["#/other", "sync", "#/sync"],
    ["", "sync", "#/sync"],
  ])("opening %s shows the %s page", async (hash, name, finalHash) => {
    const { context, page } = await open(hash);
    await page.waitForSelector("nav[aria-label='主导航']");
    await expect.poll(() => page.evaluate(() => location.hash)).toBe(finalHash);
    expect(await page.locator(`nav button[aria-current=page]`).getAttribute("data-page")).toBe(name);
    await context.close();
  });

  it("follows the page in the title and keeps visited pages mounted", async () => {
    const { context, page } = await open("");
    await page.waitForSelector("nav[aria-label='主导航']");
    expect(await page.title()).toBe("Zarn · 同步");
    for (const [label, name] of [
      ["版本", "versions"],
      ["同步", "sync"],
      ["版本", "versions"],
      ["规则", "rules"],
      ["设置", "settings"],
    ]) {
      await page.getByRole("button", { name: label, exact: true }).click();
      await expect.poll(() => page.title()).toBe("Zarn · " + label);
      expect(await page.evaluate(() => location.hash)).toBe("#/" + name);
      await expect.poll(() => page.locator("main").getAttribute("aria-label")).toBe(label);
    }
    // hidden, not unmounted: every visited page's section is still there
    for (const name of ["sync", "versions", "rules", "settings"]) {
      expect(await page.locator(`main section[data-page=${name}]`).count()).toBe(1);
    }
    expect(await page.locator("main section[data-page=sync]").isVisible()).toBe(false);
    await page.evaluate(() => (location.hash = "#/versions"));
    await expect.poll(() => page.title()).toBe("Zarn · 版本");
    await context.close();
  });

  it("in a plain browser shows no window buttons, drag strip or messages", async () => {
    const { context, page } = await open("");
    await page.waitForSelector("nav[aria-label='主导航']");
    expect(await page.getByRole("group", { name: "窗口控制" }).count()).toBe(0);
    expect(await page.getByRole("img", { name: "Zarn" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "新建连接" }).count()).toBe(1);
    await context.close();
  });

  it("on Windows keeps drag strip and window buttons through a failed load, then becomes ready", async () => {
    // Without the session cookie the service itself refuses the workspace.
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.addInitScript(windowsShell, false);
    await page.goto(zarn.base + "/");
    await page.getByText("缺少有效的会话凭据，请从 Zarn 窗口打开。").waitFor();
    expect(await page.getByRole("group", { name: "窗口控制" }).count()).toBe(1);
    expect(await page.getByRole("img", { name: "Zarn" }).count()).toBe(0);
    expect(await page.getByRole("button", { name: "新建连接" }).count()).toBe(0);
    expect(await page.locator("nav[aria-label='主导航']").count()).toBe(0);
    expect(await page.locator(".drag-strip").count()).toBe(1);
    expect(await sent(page)).toEqual(["zarn:window:bootstrap"]);

    await context.addCookies([zarn.cookie]);
    await page.getByRole("button", { name: "重新连接" }).click();
    await page.waitForSelector("nav[aria-label='主导航']");
    await page.getByRole("button", { name: "新建连接" }).waitFor();
    expect(await page.getByRole("img", { name: "Zarn" }).count()).toBe(1);
    await expect.poll(() => sent(page)).toEqual(["zarn:window:bootstrap", "zarn:window:ready"]);
    await context.close();
  });

  it("shows the start-up text while the workspace loads and the error otherwise", async () => {
    const context = await zarn.context(browser);
    const page = await context.newPage();
    // The service never answers the workspace with a bare 503, so only that answer is made here.
    const problem = { code: "WORKSPACE_FAILED", message: "", retryable: false };
    await page.route("**/api/v1/workspace", (route) =>
      route.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify(problem) }),
    );
    await page.goto(zarn.base + "/");
    await page.getByText("服务请求失败（503）").waitFor();
    expect(await page.getByRole("button", { name: "重新连接" }).count()).toBe(1);
    // no top bar without a native window while not ready
    expect(await page.locator("header").count()).toBe(0);
    await context.close();
  });

  it("posts window commands and follows the window's maximised state", async () => {
    const { context, page } = await open("", { maximized: false });
    await page.waitForSelector("nav[aria-label='主导航']");
    const controls = page.getByRole("group", { name: "窗口控制" });
    await controls.getByRole("button", { name: "最小化" }).click();
    await controls.getByRole("button", { name: "最大化" }).click();
    // the window reports a change made elsewhere (a double click on the caption, say)
    await page.evaluate(() => {
      (window as unknown as { zarnNativeWindow: object }).zarnNativeWindow = { platform: "windows", maximized: true };
      window.dispatchEvent(new Event("zarn-native-window"));
    });
    await controls.getByRole("button", { name: "还原" }).click();
    await controls.getByRole("button", { name: "关闭" }).click();
    expect(await sent(page)).toEqual([
      "zarn:window:bootstrap",
      "zarn:window:ready",
      "zarn:window:minimize",
      "zarn:window:maximize",
      "zarn:window:restore",
      "zarn:window:close",
    ]);
    await context.close();
  });

  it.each([
    [true, 0],
    [false, 1],
  ])("with app-region support %s the primary press on the drag strip posts %i drag messages", async (supported, count) => {
    const context = await zarn.context(browser);
    const page = await context.newPage();
    await page.addInitScript(windowsShell, false);
    if (!supported) {
      // a web view without app-region: the strip asks the shell to drag instead
      await page.addInitScript(() => {
        const original = CSS.supports.bind(CSS);
        CSS.supports = ((...args: [string, string?]) =>
          /app-region/.test(args[0]) ? false : original(...(args as [string, string]))) as typeof CSS.supports;
      });
    }
    await page.goto(zarn.base + "/");
    await page.waitForSelector("nav[aria-label='主导航']");
    const strip = page.locator(".drag-strip");
    await strip.click({ button: "right" });
    await strip.click({ button: "middle" });
    expect((await sent(page)).filter((m) => m === "zarn:shell:drag")).toHaveLength(0);
    await strip.click();
    expect((await sent(page)).filter((m) => m === "zarn:shell:drag")).toHaveLength(count);
    await context.close();
  });
});
