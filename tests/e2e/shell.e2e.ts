import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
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

describe("index page", () => {
  // The theme attribute as it stands when <body> is parsed, before anything can paint.
  const recordThemeAtBody = (stored: string | null) => {
    if (!sessionStorage.getItem("zarn.test.seeded")) {
      sessionStorage.setItem("zarn.test.seeded", "1");
      if (stored === null) localStorage.removeItem("zarn.theme");
      else localStorage.setItem("zarn.theme", stored);
    }
    const observer = new MutationObserver(() => {
      if (document.body && !("zarnThemeAtBody" in window)) {
        (window as unknown as Record<string, unknown>).zarnThemeAtBody =
          document.documentElement.getAttribute("data-theme");
        observer.disconnect();
      }
    });
    observer.observe(document, { childList: true, subtree: true });
  };

  it.each([
    [null, "light", "light", "system"],
    [null, "dark", "dark", "system"],
    ["dark", "light", "dark", "dark"],
    ["light", "dark", "light", "light"],
    ["system", "dark", "dark", "system"],
    ["unknown", "dark", "dark", "system"],
  ] as const)("stored %s with a %s system gives %s before the first paint", async (stored, scheme, expected, kept) => {
    const context = await zarn.context(browser, { colorScheme: scheme });
    const page = await context.newPage();
    await page.addInitScript(recordThemeAtBody, stored);
    await page.goto(zarn.base + "/");
    expect(await page.evaluate(() => (window as unknown as Record<string, unknown>).zarnThemeAtBody)).toBe(expected);
    // Once the application runs, the theme state keeps the same answer and stores the preference.
    await page.waitForSelector("nav[aria-label='主导航']");
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe(expected);
    expect(await page.evaluate(() => document.documentElement.style.colorScheme)).toBe(expected);
    expect(await page.evaluate(() => localStorage.getItem("zarn.theme"))).toBe(kept);
    // The page follows the system while the preference is "system".
    if (kept === "system") {
      const other = scheme === "dark" ? "light" : "dark";
      await page.emulateMedia({ colorScheme: other });
      await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe(other);
    }
    await context.close();
  });

  it("loads the page chunks only when first needed", async () => {
    const context = await zarn.context(browser);
    const page = await context.newPage();
    const scripts: string[] = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      // Build hashes are 8 characters of base64url, so they may hold a "-" themselves.
      if (url.pathname.endsWith(".js")) scripts.push(path.basename(url.pathname).replace(/-[\w-]{8}\.js$/, ""));
    });
    await page.goto(zarn.base + "/");
    await page.waitForSelector("nav[aria-label='主导航']");
    expect(new Set(scripts)).toEqual(new Set(["index", "shared"]));
    expect(await page.locator("link[rel=modulepreload]").getAttribute("href")).toMatch(/\/assets\/shared-/);

    await page.getByRole("button", { name: "版本", exact: true }).click();
    await expect.poll(() => scripts.includes("VersionsPage")).toBe(true);
    expect(scripts).not.toContain("RulesPage");
    expect(scripts).not.toContain("SettingsPage");
    expect(await page.title()).toBe("Zarn · 版本");
    await context.close();
  });
});
