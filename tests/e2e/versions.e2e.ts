import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import {
  engines,
  isVisible,
  launchEngine,
  textOf,
  valueOf,
  waitText,
  waitUntil,
  waitVisible,
  type Engine,
  type PageDriver,
} from "./driver";
import { artifactPath, testServers } from "./servers";
import { launchZarn, type Zarn } from "./zarn";
import { readVersionPackageBytes } from "../../frontend/src/logic/versionPackage";

let zarn: Zarn;
let browser: Browser;
let context: BrowserContext;
let page: Page;
const { pg } = testServers();
const SCHEMA = "zarn_versions_page";

// A small schema of its own on the PostgreSQL test server: twelve rows and a view.
function psql(sql: string) {
  execFileSync(
    "/usr/lib/postgresql/15/bin/psql",
    ["-h", pg.host, "-p", String(process.env.ZARN_TEST_PG_PORT), "-U", pg.user, "-d", pg.database, "-v", "ON_ERROR_STOP=1", "-qc", sql],
    { env: { ...process.env, PGPASSWORD: pg.password }, stdio: "pipe" },
  );
}

beforeAll(async () => {
  psql(
    `DROP SCHEMA IF EXISTS ${SCHEMA} CASCADE; CREATE SCHEMA ${SCHEMA};
     CREATE TABLE ${SCHEMA}.items (id integer PRIMARY KEY, name text NOT NULL, note text);
     COMMENT ON TABLE ${SCHEMA}.items IS '物品';
     INSERT INTO ${SCHEMA}.items SELECT n, 'item ' || n, CASE WHEN n % 2 = 0 THEN NULL ELSE 'odd' END FROM generate_series(1, 12) n;
     CREATE VIEW ${SCHEMA}.item_names AS SELECT name FROM ${SCHEMA}.items;`,
  );
  zarn = await launchZarn();
  browser = await launchBrowser();
  context = await zarn.context(browser, { viewport: { width: 1280, height: 860 } });
  page = await context.newPage();
  await page.goto(zarn.base + "/");
  await page.waitForSelector("nav[aria-label='主导航']");
  const saved = await page.evaluate(
    async ({ port, user, password, database }) => {
      const connection = {
        id: "",
        name: "kb versions",
        engine: "KingbaseES",
        host: "127.0.0.1",
        port: Number(port),
        username: user,
        databases: [],
        version: "V008R030C011",
        mode: "MySQL 语义",
      };
      const answer = await fetch("/api/v1/connections", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ connection, password, database }),
      });
      return answer.status;
    },
    { port: pg.kingbasePort, user: pg.user, password: pg.password, database: pg.database },
  );
  expect(saved).toBe(200);
  // a fresh load, so the workspace holds the connection just saved
  await page.goto(zarn.base + "/#/versions");
  await page.reload();
  await page.getByRole("tree", { name: "数据库对象树" }).waitFor();
});

afterAll(async () => {
  await browser?.close();
  await zarn?.stop();
  psql(`DROP SCHEMA IF EXISTS ${SCHEMA} CASCADE;`);
});

const tree = () => page.getByRole("tree", { name: "数据库对象树" });
const node = (label: string) => tree().getByRole("button", { name: label, exact: true });
const expand = (label: string) => tree().getByRole("button", { name: "展开 " + label, exact: true }).click();

describe("versions page", () => {
  it("browses a connection down to a table's structure, rows and definition", async () => {
    // the first connection is selected and opened at start
    await node(pg.database).waitFor();
    expect(await page.locator(".catalog-count").textContent()).toBe("1 个连接");
    await expand(pg.database);
    await node(SCHEMA).click();
    await expand(SCHEMA);
    await expand("表");
    await node("items").click();
    await page.locator(".detail-body h3", { hasText: "字段" }).waitFor();
    await expect.poll(() => page.locator(".detail-body h3").first().textContent()).toContain("3 列");
    expect(await page.getByRole("navigation", { name: "当前对象路径" }).textContent()).toContain(SCHEMA + "items");
    expect(await page.locator(".detail-sub").textContent()).toContain("物品");

    await page.getByRole("tab", { name: "数据", exact: true }).click();
    const grid = page.locator(".rows-scroll table tbody tr");
    await expect.poll(() => grid.count()).toBe(10);
    expect(await grid.nth(1).locator("td").nth(3).textContent()).toBe("NULL");
    const next = page.getByRole("button", { name: "下一页" });
    expect(await next.isDisabled()).toBe(false);
    await page.getByRole("textbox", { name: "筛选本页" }).fill("item 1");
    // the filter narrows the page, never the page number
    await expect.poll(() => grid.count()).toBe(2);
    expect(await page.locator(".pager-text").textContent()).toBe("第 1 页 · 2 行");
    await page.getByRole("textbox", { name: "筛选本页" }).fill("");
    await next.click();
    await expect.poll(() => grid.count()).toBe(2);
    expect(await grid.first().locator("td").first().textContent()).toBe("11");
    expect(await next.isDisabled()).toBe(true);

    await page.getByRole("tab", { name: "定义" }).click();
    expect(await page.locator("pre.definition").textContent()).toContain('"id" integer NOT NULL');
    await page.screenshot({ path: artifactPath("versions-page.png") });
  });

  it("searches loaded objects and opens numbered drafts from the context menu", async () => {
    await page.getByRole("textbox", { name: "搜索已加载的对象" }).fill("物品");
    await expect.poll(() => tree().getByRole("treeitem").count()).toBe(5);
    await page.getByRole("textbox", { name: "搜索已加载的对象" }).fill("");

    await expand("视图");
    await node("item_names").click({ button: "right" });
    const menu = page.getByRole("menu");
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual([expect.stringContaining("生成离线结构包")]);
    await page.keyboard.press("Escape");
    expect(await menu.count()).toBe(0);

    for (const label of ["离线结构包 · items", "离线结构包 · items (2)"]) {
      await node("items").focus();
      await page.keyboard.press("Shift+F10");
      await page.getByRole("menuitem", { name: "生成离线结构包" }).click();
      await page.getByRole("tab", { name: label, exact: true }).waitFor();
    }
    const pane = page.locator("[role=tabpanel]:visible");
    await expect.poll(() => pane.getByRole("checkbox", { name: "导出 items 表" }).getAttribute("aria-checked")).toBe("true");
    expect(await pane.getByRole("textbox", { name: "版本名称" }).inputValue()).toMatch(/^items-结构-\d{4}-\d\d-\d\d$/);

    // a dirty draft asks before it closes
    await pane.getByRole("textbox", { name: "版本名称" }).fill("changed");
    await page.getByRole("button", { name: "关闭 离线结构包 · items (2)" }).click();
    await page.getByText("关闭「离线结构包 · items (2)」将放弃这次修改。").waitFor();
    await page.getByRole("button", { name: "放弃修改" }).click();
    await expect.poll(() => page.getByRole("tab").count()).toBe(2);
  });

  // The package the draft had the service make, as the browser downloaded it, read back by the
  // page's own reader.
  async function generate(label: string) {
    const pane = page.locator("[role=tabpanel]:visible");
    expect(await page.getByRole("tab", { name: label, exact: true }).getAttribute("aria-selected")).toBe("true");
    const download = page.waitForEvent("download");
    await pane.getByRole("button", { name: "生成并下载" }).click();
    const file = await (await download).path();
    await pane.locator(".draft-result").waitFor({ timeout: 30_000 });
    return { pane, pkg: readVersionPackageBytes(new Uint8Array(readFileSync(file))) };
  }

  it("generates structure and data packages that the page's reader accepts", async () => {
    await page.getByRole("tab", { name: "离线结构包 · items", exact: true }).click();
    await page.locator("[role=tabpanel]:visible").getByRole("textbox", { name: "版本名称" }).fill("items-v1");
    const structure = await generate("离线结构包 · items");
    expect(await structure.pane.locator(".draft-result").textContent()).toMatch(/^\s*已生成 items-v1\.zarn · 1 项\s*$/);
    expect(structure.pkg).toMatchObject({ name: "items-v1", engine: "KingbaseES", schema: SCHEMA, packageKind: "structure" });
    expect(structure.pkg.tables.map((t) => [t.name, t.columns.length, t.rows.length])).toEqual([["items", 3, 0]]);

    // a group button reads its label and member count
    await node("表 1").click({ button: "right" });
    await page.getByRole("menuitem", { name: "生成离线数据包" }).click();
    const pane = page.locator("[role=tabpanel]:visible");
    // a data draft of several tables starts with nothing chosen
    expect(await pane.getByRole("button", { name: "生成并下载" }).isDisabled()).toBe(true);
    await pane.getByRole("checkbox", { name: "选择可见数据" }).click();
    const data = await generate("离线数据包 · 表");
    expect(await data.pane.locator(".draft-result").textContent()).toContain("· 1 项 · 12 行");
    expect(data.pkg.packageKind).toBe("data");
    expect(data.pkg.tables[0]!.rows).toHaveLength(12);
    expect(data.pkg.tables[0]!.rows.filter((r) => r.name === "item 2" && r.note === null)).toHaveLength(1);
  });

  it("edits the connection from its menu, and forgets its tree once it is deleted", async () => {
    await node("kb versions").click({ button: "right" });
    await page.getByRole("menuitem", { name: "编辑连接" }).click();
    const dialog = page.getByRole("dialog", { name: "连接管理" });
    await dialog.getByRole("heading", { name: "编辑连接" }).waitFor();
    expect(await dialog.getByRole("textbox", { name: "连接名称" }).inputValue()).toBe("kb versions");
    await dialog.getByRole("textbox", { name: "连接名称" }).fill("kb edited");
    await dialog.getByRole("button", { name: "保存连接" }).click();
    await page.getByText("已保存连接「kb edited」").waitFor();
    // the saved record is read afresh: its database opens again down to the schema
    await expand(pg.database);
    await node(SCHEMA).waitFor();

    await node("kb edited").click({ button: "right" });
    await page.getByRole("menuitem", { name: "编辑连接" }).click();
    await dialog.getByRole("button", { name: "删除连接" }).click();
    await page.getByText("将移除「kb edited」的本机连接配置。").waitFor();
    await page.getByRole("button", { name: "删除连接" }).last().click();
    await page.getByText("已删除连接").waitFor();
    expect(await dialog.getByRole("heading", { name: "新建连接" }).count()).toBe(1);
    await dialog.getByRole("button", { name: "关闭连接管理" }).click();
    await tree().getByText("尚未配置数据库连接。").waitFor();
    expect(await page.getByText("选择数据库连接").count()).toBe(1);
  });
});

// The page's main road in both engines, through the driver: browse a table down to its rows,
// then have a structure package made and saved, and read the saved file back.
describe.each(engines)("versions page in %s", (name) => {
  let engine: Engine;
  let page: PageDriver;
  const rows = () => page.evaluate(() => document.querySelectorAll(".rows-scroll table tbody tr").length);

  beforeAll(async () => {
    engine = await launchEngine(name);
    page = await engine.open();
    await waitVisible(page, "nav[aria-label='主导航']");
    const saved = await page.evaluate(
      async (port: string, user: string, password: string, database: string) => {
        const connection = { id: "", name: "kb versions", engine: "KingbaseES", host: "127.0.0.1", port: Number(port), username: user, databases: [], version: "V008R030C011", mode: "MySQL 语义" };
        const answer = await fetch("/api/v1/connections", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ connection, password, database }),
        });
        return answer.status;
      },
      pg.kingbasePort,
      pg.user,
      pg.password,
      pg.database,
    );
    expect(saved).toBe(200);
    await page.goto("#/versions");
  });

  afterAll(async () => {
    await page?.close();
    await engine?.stop();
  });

  it("browses a table's rows and saves a structure package the page's reader accepts", async () => {
    await waitVisible(page, "[role=tree][aria-label='数据库对象树']");
    await page.clickButton("展开 " + pg.database);
    await page.clickButton(SCHEMA);
    await page.clickButton("展开 " + SCHEMA);
    await page.clickButton("展开 表");
    await page.clickButton("items");
    await waitText(page, "3 列", ".detail-body h3");
    expect(await textOf(page, ".detail-sub")).toContain("物品");

    await page.clickButton("数据", "[role=tab]");
    await waitUntil("ten rows", async () => (await rows()) === 10);
    await page.fill("input[aria-label='筛选本页']", "item 1");
    await waitUntil("two rows", async () => (await rows()) === 2);
    expect(await textOf(page, ".pager-text")).toBe("第 1 页 · 2 行");
    await page.fill("input[aria-label='筛选本页']", "");
    await page.clickButton("下一页");
    await waitUntil("the second page", async () => (await textOf(page, ".rows-scroll tbody tr td")) === "11");

    // the context menu from the keyboard
    await page.evaluate(() =>
      ([...document.querySelectorAll("[role=tree] button")].find((b) => b.getAttribute("aria-label") === "items" || b.textContent?.trim() === "items") as HTMLElement).focus(),
    );
    await page.press("Shift+F10");
    await page.clickButton("生成离线结构包", "[role=menuitem]");
    await waitVisible(page, "[role=tab][aria-selected=true]@离线结构包 · items");
    await page.fill("[role=tabpanel] >> input[aria-label='版本名称']", "items-v1");
    const saved = await page.download(() => page.clickButton("生成并下载"));
    await waitText(page, "已生成 items-v1.zarn · 1 项", ".draft-result", 30_000);
    expect(saved.name).toBe("items-v1.zarn");
    const pkg = readVersionPackageBytes(new Uint8Array(saved.data));
    expect(pkg).toMatchObject({ name: "items-v1", engine: "KingbaseES", schema: SCHEMA, packageKind: "structure" });
    expect(pkg.tables.map((t) => [t.name, t.columns.length, t.rows.length])).toEqual([["items", 3, 0]]);
  });

  it("searches loaded objects, opens a draft from the pointer's menu and asks before a dirty one closes", async () => {
    const tabs = () => page.evaluate(() => [...document.querySelectorAll("[role=tab]")].filter((t) => t.textContent?.includes("离线结构包")).length);
    await page.fill("input[aria-label='搜索已加载的对象']", "物品");
    await waitUntil("five tree items", async () => (await page.evaluate(() => document.querySelectorAll("[role=tree] [role=treeitem]").length)) === 5);
    await page.fill("input[aria-label='搜索已加载的对象']", "");

    await page.clickButton("展开 视图");
    await page.contextClick("item_names");
    await waitVisible(page, "[role=menu]");
    expect(await page.evaluate(() => [...document.querySelectorAll("[role=menu] [role=menuitem]")].map((m) => m.textContent?.trim()))).toEqual([
      expect.stringContaining("生成离线结构包"),
    ]);
    await page.press("Escape");
    await waitUntil("the menu closed", async () => !(await isVisible(page, "[role=menu]")));

    const before = await tabs();
    await page.contextClick("items");
    await page.clickButton("生成离线结构包", "[role=menuitem]");
    await waitVisible(page, "[role=tab][aria-selected=true]@离线结构包 · items (2)");
    expect(await valueOf(page, "[role=tabpanel] >> input[aria-label='版本名称']")).toMatch(/^items-结构-\d{4}-\d\d-\d\d$/);
    await page.fill("[role=tabpanel] >> input[aria-label='版本名称']", "changed");
    await page.clickButton("关闭 离线结构包 · items (2)");
    await waitText(page, "关闭「离线结构包 · items (2)」将放弃这次修改。");
    await page.clickButton("放弃修改");
    await waitUntil("the draft closed", async () => (await tabs()) === before);
  });
});
