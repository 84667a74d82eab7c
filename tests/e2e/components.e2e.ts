import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { ViteDevServer } from "vite";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { startHarness } from "./harnessServer";

let server: ViteDevServer;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  server = await startHarness("harness");
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 520, height: 300 } });
  await page.goto(server.resolvedUrls!.local[0]);
  await page.waitForSelector("[role=tablist]");
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const focusedId = () => page.evaluate(() => document.activeElement?.id ?? "");
const activeId = () => page.evaluate(() => (window as any).harness.active.value as string);

describe("WorkTabs", () => {
  it("names its parts and keeps only the active tab in the tab order", async () => {
    const strip = page.getByRole("tablist", { name: "打开的表" });
    expect(await strip.count()).toBe(1);
    const tabs = page.getByRole("tab");
    expect(await tabs.count()).toBe(4);
    const first = page.locator("#t-tab-a");
    expect(await first.getAttribute("aria-controls")).toBe("t-panel-a");
    expect(await first.getAttribute("aria-selected")).toBe("true");
    expect(await first.getAttribute("title")).toContain("第一个");
    expect(await page.locator("[role=tab][tabindex='0']").count()).toBe(1);
    const close = page.getByRole("button", { name: "关闭 第二" });
    expect(await close.getAttribute("tabindex")).toBe("-1");
    expect(await close.locator("[data-zarn-icon=x]").getAttribute("width")).toBe("13px");
    expect(await page.getByRole("button", { name: /关闭 第一个/ }).count()).toBe(0);
    // Long labels are cut at min(245 px, 62% of the viewport).
    const width = await page.locator(".work-tab").first().evaluate((el) => el.getBoundingClientRect().width);
    expect(width).toBeLessThanOrEqual(Math.min(245, 0.62 * 520) + 0.5);
  });

  it("moves with the arrows, Home and End, wrapping around", async () => {
    await page.locator("#t-tab-a").focus();
    const steps: [string, string][] = [
      ["ArrowRight", "b"],
      ["ArrowRight", "c"],
      ["End", "d"],
      ["ArrowRight", "a"],
      ["ArrowLeft", "d"],
      ["Home", "a"],
      ["ArrowLeft", "d"],
    ];
    for (const [key, expected] of steps) {
      await page.keyboard.press(key);
      expect(await activeId(), key).toBe(expected);
      expect(await focusedId(), key).toBe("t-tab-" + expected);
    }
    // The active tab was scrolled into view in the narrow strip.
    const visible = await page.locator("#t-tab-d").evaluate((el) => {
      const strip = el.closest("[role=tablist]")!.getBoundingClientRect();
      const tab = el.getBoundingClientRect();
      return tab.left >= strip.left - 1 && tab.right <= strip.right + 1;
    });
    expect(visible).toBe(true);
  });

  it("closes with Delete only where closable and then focuses the active tab", async () => {
    await page.locator("#t-tab-d").focus();
    await page.keyboard.press("Delete");
    expect(await page.evaluate(() => (window as any).harness.closed.value)).toEqual(["d"]);
    expect(await activeId()).toBe("c");
    await expect.poll(focusedId).toBe("t-tab-c");

    await page.keyboard.press("Home");
    await page.keyboard.press("Delete");
    expect(await page.evaluate(() => (window as any).harness.closed.value)).toEqual(["d"]);
    expect(await page.getByRole("tab").count()).toBe(3);

    await page.getByRole("button", { name: "关闭 第二" }).click();
    expect(await page.evaluate(() => (window as any).harness.closed.value)).toEqual(["d", "b"]);
    expect(await activeId()).toBe("a");
    await expect.poll(focusedId).toBe("t-tab-a");
  });
});

describe("themed inputs", () => {
  it("draw the kit's glyphs with the icon set and expose the input's operations", async () => {
    const inputs = page.locator("#inputs");
    const glyphs = () => inputs.locator("[data-zarn-icon]").evaluateAll((els) => els.map((e) => e.getAttribute("data-zarn-icon")));
    const drawn = await glyphs();
    expect(drawn).toContain("view-hidden");
    expect(drawn).toContain("chevron-down");
    expect(drawn).toEqual(expect.arrayContaining(["chevron-left", "chevron-right", "ellipsis"]));
    await inputs.locator("[data-zarn-icon=view-hidden]").click();
    expect(await glyphs()).toContain("view");

    await page.evaluate(() => (window as any).harness.input.value.focus());
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe("INPUT");
    await page.evaluate(() => (window as any).harness.input.value.blur());
    expect(await page.evaluate(() => document.activeElement?.tagName)).not.toBe("INPUT");
  });
});

describe("kit glyphs", () => {
  it("draw the kit's check, minus, spinner and arrow with the icon set", async () => {
    const cases: [string, string][] = [
      [".glyph-checked .check-icon", "--zarn-naive-check"],
      [".glyph-indeterminate .line-icon", "--zarn-naive-minus"],
      [".glyph-loading svg.n-base-loading__icon", "--zarn-naive-spinner"],
      [".glyph-arrow .n-base-suffix__arrow svg", "--zarn-naive-chevron-down"],
    ];
    for (const [selector, property] of cases) {
      const drawn = await page.locator(selector).first().evaluate((el, name) => {
        const root = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
        const style = getComputedStyle(el);
        const kids = [...el.children].map((child) => getComputedStyle(child).display);
        return { root, mask: style.maskImage || style.getPropertyValue("-webkit-mask-image"), kids };
      }, property);
      expect(drawn.root, property).toMatch(/^url\("data:image\/svg\+xml,/);
      expect(drawn.mask, selector).toContain("data:image/svg+xml,");
      expect(decodeURIComponent(drawn.mask), selector).toBe(decodeURIComponent(drawn.root));
      // The kit's own drawing is hidden under the mask.
      expect(drawn.kids.every((d) => d === "none"), selector).toBe(true);
    }
  });
});
