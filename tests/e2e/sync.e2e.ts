import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { engines, isVisible, launchEngine, textOf, waitText, waitUntil, waitVisible, type Engine, type PageDriver } from "./driver";
import { testServers } from "./servers";
import { launchZarn, sleep, type Zarn } from "./zarn";

// The sync page against the real service and the real test servers: MariaDB stands in for
// OceanBase, PostgreSQL (behind its KingbaseES stand-in) for KingbaseES.
const { mysql, pg } = testServers();
const pgPort = process.env.ZARN_TEST_PG_PORT ?? "5432";

function mariadb(sql: string) {
  execFileSync("mariadb", ["-h", mysql.host, "-P", mysql.port, "-u", mysql.user, "-p" + mysql.password, "-e", sql]);
}

function mariadbRows(sql: string): string {
  return execFileSync("mariadb", ["-h", mysql.host, "-P", mysql.port, "-u", mysql.user, "-p" + mysql.password, "-N", "--batch", "-e", sql]).toString();
}

function psql(sql: string) {
  execFileSync("psql", ["-h", pg.host, "-p", pgPort, "-U", pg.user, "-d", pg.database, "-v", "ON_ERROR_STOP=1", "-q", "-c", sql], {
    env: { ...process.env, PGPASSWORD: pg.password, PGOPTIONS: "--client-min-messages=warning" },
  });
}

// Screenshots of the review go beside the program under test, with the difference workspace's.
const artifacts = process.env.ZARN_EXECUTABLE
  ? path.resolve(path.dirname(process.env.ZARN_EXECUTABLE), "..", "test-artifacts")
  : path.join(os.tmpdir(), "zarn-test-artifacts");
const artifactPath = (name: string) => path.join(artifacts, name);

let zarn: Zarn;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  mariadb(`DROP DATABASE IF EXISTS wiz_src; CREATE DATABASE wiz_src; USE wiz_src;
    CREATE TABLE wiz_orders (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, note VARCHAR(100), placed DATE) COMMENT '订单';
    CREATE TABLE wiz_items (id INT PRIMARY KEY, label VARCHAR(40));
    CREATE TABLE wiz_new (id INT PRIMARY KEY, title VARCHAR(20));
    INSERT INTO wiz_items VALUES (1, 'one'), (2, 'two-old');`);
  psql(`DROP SCHEMA IF EXISTS wiz CASCADE; CREATE SCHEMA wiz;
    CREATE TABLE wiz.wiz_orders (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL);
    CREATE TABLE wiz.wiz_items (id INT PRIMARY KEY, label VARCHAR(40));
    INSERT INTO wiz.wiz_items VALUES (1, 'one'), (2, 'two'), (3, 'three');
    CREATE TABLE wiz.wiz_only (id INT PRIMARY KEY);`);
  mkdirSync(artifacts, { recursive: true });
  zarn = await launchZarn();
  browser = await launchBrowser();
  context = await zarn.context(browser, { viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: zarn.base });
  page = await context.newPage();
  page.setDefaultTimeout(15_000);
  await page.goto(zarn.base + "/");
  await page.waitForSelector("nav[aria-label='主导航']");
  for (const c of [
    { name: "ob 源", engine: "OceanBase", port: Number(mysql.port), user: mysql.user, password: mysql.password, database: "wiz_src", mode: "MySQL 兼容", version: "4.6.0.1" },
    { name: "kb 目标", engine: "KingbaseES", port: Number(pg.kingbasePort), user: pg.user, password: pg.password, database: pg.database, mode: "MySQL 语义", version: "V008R030C011" },
  ]) {
    await page.evaluate(async (c) => {
      const connection = {
        id: "",
        name: c.name,
        engine: c.engine,
        host: "127.0.0.1",
        port: c.port,
        username: c.user,
        databases: null,
        defaultDatabase: c.database,
        version: c.version,
        mode: c.mode,
      };
      const answer = await fetch("/api/v1/connections", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ connection, password: c.password, database: c.database }),
      });
      if (!answer.ok) throw new Error(await answer.text());
    }, c);
  }
});

afterAll(async () => {
  await browser?.close();
  await zarn?.stop();
  psql("DROP SCHEMA IF EXISTS wiz CASCADE");
  mariadb("DROP DATABASE IF EXISTS wiz_src");
});

const sync = () => page.locator("section[data-page='sync']");
const list = () => page.locator("section[aria-label='差异对象']");
const inspector = () => page.locator("section[aria-label='选中对象详情']");

async function choose(panel: string, label: string, option: string) {
  const field = sync().locator(`section[aria-label='${panel}'] label.field`, { hasText: label }).first();
  const selection = field.locator(".n-base-selection");
  if ((await selection.innerText()).trim() === option) return;
  // A menu can close under the pointer while the catalog answer re-renders the panel: try again.
  for (let attempt = 0; ; attempt++) {
    // The last menu fades out for a moment: an option of it must never take this click.
    await expect.poll(() => page.locator(".n-base-select-option:visible").count(), { timeout: 5_000 }).toBe(0);
    await selection.click();
    try {
      await page.locator(".n-base-select-option:visible", { hasText: option }).first().click({ timeout: 3_000 });
      if ((await selection.innerText()).trim() === option) return;
    } catch (error) {
      if (attempt >= 3) throw error;
    }
    await page.keyboard.press("Escape");
  }
}

async function openFresh(width = 1400) {
  await page.setViewportSize({ width, height: 900 });
  await page.goto(zarn.base + "/");
  await sync().waitFor();
}

async function endpoints(source: [string, string, string], target: [string, string, string]) {
  await sync().getByRole("group", { name: "来源类型" }).getByRole("button", { name: "数据库" }).click();
  await choose("来源", "源连接", source[0]);
  await expect.poll(() => sync().locator("section[aria-label='来源'] dl").innerText(), { timeout: 20_000 }).toContain(source[1]);
  await choose("来源", "Schema", source[2]);
  await choose("目标", "目标连接", target[0]);
  await choose("目标", "数据库", target[1]);
  await choose("目标", "Schema", target[2]);
  const scope = target[1] === target[2] ? target[1] : target[1] + "." + target[2];
  await expect.poll(() => sync().locator("section[aria-label='目标'] dl").innerText(), { timeout: 20_000 }).toContain(scope);
}

describe("sync page", () => {
  it("runs a structure sync from OceanBase to KingbaseES up to the confirmation", async () => {
    await openFresh();
    await endpoints(["ob 源", "wiz_src", "wiz_src"], ["kb 目标", pg.database, "wiz"]);
    const start = sync().getByRole("button", { name: "比对结构" });
    await expect.poll(() => start.isEnabled(), { timeout: 20_000 }).toBe(true);
    await start.click();
    await list().waitFor({ timeout: 60_000 });
    expect(await sync().locator("nav[aria-label='同步步骤'] [aria-current='step']").innerText()).toContain("结构比对");

    // the filters: wiz_new is missing in the target, wiz_orders lacks two fields, wiz_items is alike
    const listed = () => list().locator("tr[data-table]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-table")));
    await list().getByRole("button", { name: "目标缺表" }).click();
    expect(await listed()).toEqual(["wiz_new"]);
    await list().getByRole("button", { name: "全部" }).click();
    expect((await listed()).sort()).toEqual(["wiz_items", "wiz_new", "wiz_orders"]);
    await list().getByRole("button", { name: "有差异" }).click();
    await list().getByRole("searchbox").fill("note");
    expect(await list().locator("tr[data-table]").count()).toBe(1);
    await expect.poll(() => inspector().locator("tr.field--focused").getAttribute("data-field")).toBe("note");
    await list().getByRole("searchbox").fill("");

    // column choice: dropping one of the two new fields leaves the other in the preview
    await list().getByRole("button", { name: "wiz_orders", exact: true }).click();
    await inspector().getByRole("checkbox", { name: "同步 placed" }).click();
    await page.screenshot({ path: artifactPath("sync-review-structure.png") });
    await inspector().getByRole("tab", { name: "SQL 预览" }).click();
    const sql = await inspector().locator("pre.sql").textContent();
    expect(sql).toContain("note");
    expect(sql).not.toContain("placed");
    await inspector().getByRole("button", { name: "复制 SQL" }).click();
    await expect.poll(() => inspector().innerText()).toContain("已复制");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(sql);
    const download = page.waitForEvent("download");
    await inspector().getByRole("button", { name: "下载 SQL" }).click();
    const file = await download;
    expect(file.suggestedFilename()).toBe("wiz_orders-preview.sql");
    expect(readFileSync((await file.path())!, "utf8")).toBe(sql);

    // keyboard: the list moves the focus with the arrows
    await list().getByRole("button", { name: "全部" }).click();
    const order = await listed();
    await list().getByRole("button", { name: order[0]!, exact: true }).focus();
    await page.keyboard.press("ArrowDown");
    expect(await inspector().locator(".title").textContent()).toContain(order[1]);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(order[1]);

    await sync().getByRole("button", { name: "检查并确认" }).click();
    const confirm = sync().locator("section.confirm");
    await confirm.waitFor();
    expect(await confirm.locator(".confirm-summary").textContent()).toMatch(/^2 张表 · \d+ 项结构变更$/);
    expect(await confirm.locator("tbody").innerText()).toContain("wiz_orders");
    expect(await confirm.innerText()).toContain("kb 目标 / " + pg.database + ".wiz");
    // back to the difference step keeps the choice; back to the start clears it
    await sync().getByRole("button", { name: "返回差异" }).click();
    await list().waitFor();
    expect(await sync().locator(".status-footer").innerText()).toMatch(/已选 2 张表 · 结构 \d+ 项/);
    await sync().getByRole("button", { name: "返回选择" }).click();
    expect(await sync().getByRole("button", { name: "比对结构" }).count()).toBe(1);
  });

  it("runs a data sync from KingbaseES to OceanBase through the scope step", async () => {
    await openFresh();
    await sync().getByRole("group", { name: "同步类型" }).getByRole("button", { name: "数据同步" }).click();
    await endpoints(["kb 目标", pg.database, "wiz"], ["ob 源", "wiz_src", "wiz_src"]);
    const next = sync().getByRole("button", { name: "选择比对表" });
    await expect.poll(() => next.isEnabled(), { timeout: 20_000 }).toBe(true);
    await next.click();

    const rows = sync().locator("section.scope tbody tr");
    await expect.poll(() => rows.count()).toBe(3);
    const only = rows.filter({ hasText: "wiz_only" });
    expect(await only.innerText()).toContain("目标表不存在，请先同步结构。");
    expect(await only.locator(".n-checkbox").getAttribute("class")).toContain("n-checkbox--disabled");
    await sync().getByRole("checkbox", { name: "选择全部可比对的表" }).click();
    expect(await sync().locator(".status-footer").innerText()).toContain("已选 2 张表用于比对");
    await sync().getByRole("button", { name: "比对所选" }).click();
    await list().waitFor({ timeout: 60_000 });

    // a data result starts with nothing selected
    const confirmButton = sync().getByRole("button", { name: "检查并确认" });
    expect(await confirmButton.isDisabled()).toBe(true);
    const items = list().locator("tr[data-table='wiz_items']");
    expect(await items.locator(".sub span").allTextContents()).toEqual(["更新和插入", "新增 1 行", "更新 1 行"]);
    await list().getByRole("searchbox").fill("items");
    expect(await list().locator("tr[data-table]").count()).toBe(1);
    await list().getByRole("checkbox", { name: "选择 wiz_items" }).click();
    await page.screenshot({ path: artifactPath("sync-review-data.png") });
    await inspector().getByRole("tab", { name: "SQL 预览" }).click();
    expect(await inspector().locator("pre.sql").textContent()).toContain("wiz_items");

    await confirmButton.click();
    const confirm = sync().locator("section.confirm");
    await confirm.waitFor();
    expect(await confirm.locator(".confirm-summary").textContent()).toBe("1 张表 · 新增 1 行 · 更新 1 行");
    expect(await confirm.locator("tbody").innerText()).toContain("更新和插入（按主键 INSERT 或 UPDATE）");

    // the confirmed plan is applied, read back and reported as done; the target holds the source's rows
    await sync().getByRole("button", { name: "开始同步" }).click();
    const result = sync().locator("section[aria-label='同步结果']");
    await result.waitFor({ timeout: 60_000 });
    expect(await result.locator("h3").innerText()).toBe("同步完成");
    expect(mariadbRows("SELECT id, label FROM wiz_src.wiz_items ORDER BY id")).toBe("1\tone\n2\ttwo\n3\tthree\n");
  });

  it("stacks its panels and the review panes in a narrow window", async () => {
    await openFresh(680);
    const source = await sync().locator("section[aria-label='来源']").boundingBox();
    const target = await sync().locator("section[aria-label='目标']").boundingBox();
    expect(source!.y + source!.height).toBeLessThanOrEqual(target!.y + 1);

    await page.setViewportSize({ width: 1400, height: 900 });
    await endpoints(["ob 源", "wiz_src", "wiz_src"], ["kb 目标", pg.database, "wiz"]);
    const start = sync().getByRole("button", { name: "比对结构" });
    await expect.poll(() => start.isEnabled(), { timeout: 20_000 }).toBe(true);
    await start.click();
    await list().waitFor({ timeout: 60_000 });
    expect(await page.locator(".difference-workspace").getAttribute("data-stacked")).toBe("false");
    await page.setViewportSize({ width: 680, height: 900 });
    await expect.poll(() => page.locator(".difference-workspace").getAttribute("data-stacked")).toBe("true");
    const listBox = await list().boundingBox();
    const inspectorBox = await inspector().boundingBox();
    expect(listBox!.y + listBox!.height).toBeLessThanOrEqual(inspectorBox!.y + 1);
  });
});

// The page's main roads in both engines, through the driver: a structure review with a column
// left out, its SQL copied and saved; a data sync through the scope step, applied and reported.
describe.each(engines)("sync page in %s", (name) => {
  let engine: Engine;
  let driver: PageDriver;
  const inSync = "section[data-page='sync'] >> ";
  const inList = "section[aria-label='差异对象'] >> ";
  const inInspector = "section[aria-label='选中对象详情'] >> ";

  beforeAll(async () => {
    engine = await launchEngine(name);
    driver = await engine.open();
    await waitVisible(driver, "nav[aria-label='主导航']");
    for (const c of [
      { name: "ob 源", engine: "OceanBase", port: Number(mysql.port), user: mysql.user, password: mysql.password, database: "wiz_src", mode: "MySQL 兼容", version: "4.6.0.1" },
      { name: "kb 目标", engine: "KingbaseES", port: Number(pg.kingbasePort), user: pg.user, password: pg.password, database: pg.database, mode: "MySQL 语义", version: "V008R030C011" },
    ]) {
      const status = await driver.evaluate(async (c: Record<string, string | number>) => {
        const connection = { id: "", name: c.name, engine: c.engine, host: "127.0.0.1", port: c.port, username: c.user, databases: null, defaultDatabase: c.database, version: c.version, mode: c.mode };
        const answer = await fetch("/api/v1/connections", {
          method: "POST",
          credentials: "same-origin",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ connection, password: c.password, database: c.database }),
        });
        return answer.status;
      }, c);
      expect(status).toBe(200);
    }
  });

  afterAll(async () => {
    await driver?.close();
    await engine?.stop();
  });

  const field = (panel: string, label: string) => inSync + "section[aria-label='" + panel + "'] >> label.field@" + label + " >> .n-base-selection";

  async function choose(panel: string, label: string, option: string) {
    const selection = field(panel, label);
    // A menu can close under the pointer while the catalog answer re-renders the panel: try again.
    for (let attempt = 0; (await textOf(driver, selection)).trim() !== option; attempt++) {
      if (attempt > 3) throw new Error("cannot choose " + option + " for " + label);
      await waitUntil("no open menu", async () => !(await isVisible(driver, ".n-base-select-option")), 5_000);
      await driver.click(selection);
      try {
        await waitUntil(option, () => isVisible(driver, ".n-base-select-option@" + option), 3_000);
        await driver.clickText(".n-base-select-option", option);
      } catch {
        await driver.press("Escape");
      }
      await sleep(200);
    }
  }

  async function endpoints(source: [string, string, string], target: [string, string, string]) {
    await driver.clickButton("数据库", "[role=group][aria-label='来源类型'] button");
    await choose("来源", "源连接", source[0]);
    await waitText(driver, source[1], inSync + "section[aria-label='来源'] dl");
    await choose("来源", "Schema", source[2]);
    await choose("目标", "目标连接", target[0]);
    await choose("目标", "数据库", target[1]);
    await choose("目标", "Schema", target[2]);
    await waitText(driver, target[1] === target[2] ? target[1] : target[1] + "." + target[2], inSync + "section[aria-label='目标'] dl");
  }

  const enabled = (label: string) =>
    waitUntil(label + " enabled", () =>
      driver.evaluate(
        (label: string) => [...document.querySelectorAll("section[data-page='sync'] button")].some((b) => b.textContent?.trim() === label && !(b as HTMLButtonElement).disabled),
        label,
      ),
    );

  it("reviews a structure sync with a column left out, copies and saves its SQL, and confirms", async () => {
    await driver.goto();
    await endpoints(["ob 源", "wiz_src", "wiz_src"], ["kb 目标", pg.database, "wiz"]);
    await enabled("比对结构");
    await driver.clickButton("比对结构");
    await waitUntil("the difference list", () => isVisible(driver, "section[aria-label='差异对象']"), 60_000);

    await driver.clickButton("wiz_orders", inList + "button");
    await driver.click(inInspector + "[role=checkbox][aria-label='同步 placed']");
    await driver.screenshot().then((png) => writeFileSync(artifactPath("sync-review-structure-" + name + ".png"), png));
    await driver.clickButton("SQL 预览", inInspector + "[role=tab]");
    const sql = await textOf(driver, inInspector + "pre.sql");
    expect(sql).toContain("note");
    expect(sql).not.toContain("placed");
    await driver.clickButton("复制 SQL");
    await waitText(driver, "已复制", "section[aria-label='选中对象详情']");
    const saved = await driver.download(() => driver.clickButton("下载 SQL"));
    expect(saved.name).toBe("wiz_orders-preview.sql");
    expect(saved.data.toString("utf8")).toBe(sql);
    // the copied SQL, pasted with the keyboard into the list's search box
    await driver.fill(inList + "input[type=search]", "");
    await driver.press("Control+v");
    await waitUntil("the pasted SQL", async () => (await driver.evaluate(() => (document.activeElement as HTMLInputElement | null)?.value ?? "")).startsWith(sql.slice(0, 20)));
    await driver.fill(inList + "input[type=search]", "");

    // keyboard: the arrows move the focus through the list, and the inspector follows
    await driver.clickButton("全部", inList + "button");
    const order = await driver.evaluate(() => [...document.querySelectorAll("section[aria-label='差异对象'] tr[data-table]")].map((r) => r.getAttribute("data-table")!));
    await driver.evaluate((first: string) => ([...document.querySelectorAll("section[aria-label='差异对象'] button")].find((b) => b.textContent?.trim() === first) as HTMLElement).focus(), order[0]!);
    await driver.press("ArrowDown");
    await waitText(driver, order[1]!, inInspector + ".title");
    expect(await driver.evaluate(() => document.activeElement?.textContent)).toBe(order[1]);

    await driver.clickButton("检查并确认");
    await waitVisible(driver, "section.confirm");
    expect(await textOf(driver, "section.confirm .confirm-summary")).toMatch(/^2 张表 · \d+ 项结构变更$/);
    expect(await textOf(driver, "section.confirm")).toContain("kb 目标 / " + pg.database + ".wiz");
    await driver.clickButton("返回差异");
    await waitVisible(driver, "section[aria-label='差异对象']");
  });

  it("stacks the review panes once the window is narrow", async () => {
    const box = (label: string) =>
      driver.evaluate((label: string) => {
        const r = document.querySelector("section[aria-label='" + label + "']")!.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      }, label);
    const stacked = () => driver.evaluate(() => document.querySelector(".difference-workspace")?.getAttribute("data-stacked"));
    await driver.resize(1300, 860);
    await driver.goto();
    await endpoints(["ob 源", "wiz_src", "wiz_src"], ["kb 目标", pg.database, "wiz"]);
    await enabled("比对结构");
    await driver.clickButton("比对结构");
    await waitUntil("the difference list", () => isVisible(driver, "section[aria-label='差异对象']"), 60_000);
    expect(await stacked()).toBe("false");
    let list = await box("差异对象");
    let inspector = await box("选中对象详情");
    expect(list.x + list.width).toBeLessThanOrEqual(inspector.x + 1);
    // the window cannot be made narrower than 840 pixels
    await driver.resize(900, 860);
    await waitUntil("stacked panes", async () => (await stacked()) === "true");
    list = await box("差异对象");
    inspector = await box("选中对象详情");
    expect(list.y + list.height).toBeLessThanOrEqual(inspector.y + 1);
    expect(inspector.height).toBeGreaterThanOrEqual(180);
    await driver.resize(1300, 860);
  });

  it("runs a data sync from KingbaseES to OceanBase through the scope step to its result", async () => {
    mariadb("DELETE FROM wiz_src.wiz_items; INSERT INTO wiz_src.wiz_items VALUES (1, 'one'), (2, 'two-old');");
    await driver.goto();
    await driver.clickButton("数据同步", "[role=group][aria-label='同步类型'] button");
    await endpoints(["kb 目标", pg.database, "wiz"], ["ob 源", "wiz_src", "wiz_src"]);
    await enabled("选择比对表");
    await driver.clickButton("选择比对表");
    await waitUntil("three tables in scope", async () => (await driver.evaluate(() => document.querySelectorAll("section.scope tbody tr").length)) === 3);
    expect(await textOf(driver, "section.scope tbody tr@wiz_only")).toContain("目标表不存在，请先同步结构。");
    await driver.click("[role=checkbox][aria-label='选择全部可比对的表']");
    await waitText(driver, "已选 2 张表用于比对", inSync + ".status-footer");
    await driver.clickButton("比对所选");
    await waitUntil("the difference list", () => isVisible(driver, "section[aria-label='差异对象']"), 60_000);

    expect(await textOf(driver, inList + "tr[data-table='wiz_items'] .sub")).toMatch(/更新和插入\s*新增 1 行\s*更新 1 行/);
    await driver.click(inList + "[role=checkbox][aria-label='选择 wiz_items']");
    await enabled("检查并确认");
    await driver.clickButton("检查并确认");
    await waitVisible(driver, "section.confirm");
    expect(await textOf(driver, "section.confirm .confirm-summary")).toBe("1 张表 · 新增 1 行 · 更新 1 行");
    await driver.clickButton("开始同步");
    await waitUntil("the result", () => isVisible(driver, "section[aria-label='同步结果']"), 60_000);
    await waitText(driver, "同步完成", "section[aria-label='同步结果'] h3");
    expect(mariadbRows("SELECT id, label FROM wiz_src.wiz_items ORDER BY id")).toBe("1\tone\n2\ttwo\n3\tthree\n");
  });
});
