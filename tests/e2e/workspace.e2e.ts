import os from "node:os";
import path from "node:path";
import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { ViteDevServer } from "vite";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { startHarness } from "./harnessServer";

// Screenshots of the review go beside the program under test, in the build folder.
const artifacts = process.env.ZARN_EXECUTABLE
  ? path.resolve(path.dirname(process.env.ZARN_EXECUTABLE), "..", "test-artifacts")
  : path.join(os.tmpdir(), "zarn-test-artifacts");

// Chromium only: the window shows nothing but the service's own pages, so it cannot load this
// harness; the same workspace is driven in both engines through the sync page (sync.e2e.ts).
let server: ViteDevServer;
let browser: Browser;

beforeAll(async () => {
  server = await startHarness("workspace-harness");
  browser = await launchBrowser();
  mkdirSync(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function open(kind: "structure" | "data", width: number, height = 700): Promise<Page> {
  const page = await browser.newPage({ viewport: { width, height } });
  await page.goto(server.resolvedUrls!.local[0] + (kind === "data" ? "?kind=data" : ""));
  await page.waitForSelector("section[aria-label='差异对象']");
  return page;
}

const box = async (page: Page, label: string) => (await page.locator(`section[aria-label='${label}']`).boundingBox())!;

describe("difference workspace layout", () => {
  it.each([
    ["structure", 1200, false, 474],
    ["structure", 1600, false, 0.34 * 1600],
    ["structure", 940, true, 0],
    ["data", 900, false, 308],
    ["data", 800, true, 0],
  ] as const)("a %s sync %d px wide stacked: %s", async (kind, width, stacked, listWidth) => {
    const page = await open(kind, width);
    const list = await box(page, "差异对象");
    const inspector = await box(page, "选中对象详情");
    if (stacked) {
      expect(list.y + list.height).toBeLessThanOrEqual(inspector.y + 1);
      expect(list.height).toBeLessThanOrEqual(0.4 * 700 + 1);
      expect(list.height).toBeGreaterThanOrEqual(160);
      expect(inspector.height).toBeGreaterThanOrEqual(180);
    } else {
      expect(list.x + list.width).toBeLessThanOrEqual(inspector.x + 1);
      expect(Math.abs(list.width - listWidth)).toBeLessThan(2);
    }
    await page.close();
  });
});

describe("difference workspace in use", () => {
  it("reviews a structure plan: focus, keyboard, field link, column choice and the SQL preview", async () => {
    const page = await open("structure", 1300);
    const list = page.locator("section[aria-label='差异对象']");
    const inspector = page.locator("section[aria-label='选中对象详情']");
    expect(await inspector.locator(".title").textContent()).toBe("orders");

    await list.getByRole("button", { name: "orders", exact: true }).focus();
    await page.keyboard.press("ArrowDown");
    expect(await inspector.locator(".title").textContent()).toContain("customers");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("customers");
    await page.keyboard.press("ArrowUp");
    expect(await inspector.locator(".title").textContent()).toBe("orders");

    await list.getByRole("button", { name: "orders 删除 1，已选 0" }).click();
    expect(await inspector.locator("aside[aria-label='字段详情'] strong").textContent()).toBe("legacy");
    await inspector.getByRole("checkbox", { name: "同步 legacy" }).click();
    expect(await list.getByRole("button", { name: "orders 删除 1，已选 1" }).count()).toBe(1);
    expect(await list.getByRole("checkbox", { name: "选择可见结构变更" }).getAttribute("aria-checked")).toBe("mixed");
    await page.screenshot({ path: path.join(artifacts, "review-structure.png") });

    await inspector.getByRole("tab", { name: "SQL 预览" }).click();
    expect(await inspector.locator("pre.sql").textContent()).toContain("DROP COLUMN legacy");
    const download = page.waitForEvent("download");
    await inspector.getByRole("button", { name: "下载 SQL" }).click();
    expect((await download).suggestedFilename()).toBe("orders-preview.sql");

    await list.getByRole("searchbox").fill("amount");
    await inspector.getByRole("tab", { name: "结构差异" }).waitFor();
    expect(await inspector.getByRole("button", { name: "全部字段" }).getAttribute("aria-pressed")).toBe("true");
    expect(await inspector.locator("tr.field--focused").getAttribute("data-field")).toBe("amount");
    await page.close();
  });

  it("reviews a data plan: write modes, row counts, cells and the compact refill header", async () => {
    const page = await open("data", 1100);
    const list = page.locator("section[aria-label='差异对象']");
    const inspector = page.locator("section[aria-label='选中对象详情']");
    expect(await inspector.textContent()).toContain("选择表后查看差异。");
    const items = list.locator("tr[data-table='items']");
    expect(await items.locator(".sub span").allTextContents()).toEqual(["更新和插入", "新增 1 行", "更新 1 行"]);
    await items.click();
    const kept = inspector.locator(".kept");
    expect(await kept.locator("h3").textContent()).toBe("保留目标本地字段");
    expect(await kept.innerText()).toContain("保留目标字段值：name");
    expect(await kept.getByRole("button").textContent()).toContain("保留这些字段，重新比对");
    const cells = await inspector.locator("table[aria-label='数据差异'] tbody tr").allInnerTexts();
    expect(cells[1]?.split("\t")).toEqual(["[2]", "更新", '{"id":2,"name":null}', '{"id":2,"name":""}']);
    await list.getByRole("checkbox", { name: "选择 items" }).click();
    const all = list.getByRole("checkbox", { name: "选择可见数据变更" });
    expect(await all.getAttribute("aria-checked")).toBe("mixed");
    await all.click();
    expect(await all.getAttribute("aria-checked")).toBe("true");
    expect(await list.getByRole("checkbox", { name: "选择 logs" }).getAttribute("aria-checked")).toBe("true");
    await page.screenshot({ path: path.join(artifacts, "review-data.png") });

    await list.getByRole("button", { name: "logs", exact: true }).click();
    expect(await inspector.getByRole("tab").count()).toBe(0);
    expect(await inspector.locator(".facts").innerText()).toContain("清空后插入（TRUNCATE + INSERT）");
    await page.close();
  });
});
