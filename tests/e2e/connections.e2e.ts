import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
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

let zarn: Zarn;
let browser: Browser;
let context: BrowserContext;
let page: Page;
const servers = testServers();

beforeAll(async () => {
  zarn = await launchZarn();
  browser = await launchBrowser();
  context = await zarn.context(browser, { viewport: { width: 1200, height: 860 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: zarn.base });
  page = await context.newPage();
});

// Each case starts from a fresh page, whatever the one before left open.
beforeEach(async () => {
  await page.goto(zarn.base + "/");
  await page.waitForSelector("nav[aria-label='主导航']");
});

afterAll(async () => {
  await browser?.close();
  await zarn?.stop();
});

const dialog = () => page.getByRole("dialog", { name: "连接管理" });
const field = (label: string) => dialog().locator("label.field", { hasText: label });

async function openDialog() {
  await page.getByRole("button", { name: "新建连接" }).first().click();
  await dialog().waitFor();
}

async function chooseEngine(engine: string) {
  await field("数据库类型").locator(".n-base-selection").click();
  await page.locator(".n-base-select-option", { hasText: engine }).click();
}

async function pasteString(text: string) {
  const panel = dialog().locator(".string-panel");
  if ((await panel.getByRole("button", { name: /^连接字符串/ }).getAttribute("aria-expanded")) !== "true") {
    await panel.getByRole("button", { name: /^连接字符串/ }).click();
  }
  const edit = panel.getByRole("button", { name: "编辑连接字符串" });
  if ((await edit.count()) > 0) await edit.click();
  const area = panel.getByRole("textbox", { name: "自定义连接字符串" });
  await area.fill(text);
}

async function workspaceConnections(): Promise<Record<string, unknown>[]> {
  return page.evaluate(async () => {
    const answer = await fetch("/api/v1/workspace", { credentials: "same-origin" });
    return ((await answer.json()) as { connections: Record<string, unknown>[] }).connections;
  });
}

// Every file the service wrote into its data folder, to prove no password reached the disk.
function dataFolderText(folder: string): string {
  let text = "";
  for (const name of readdirSync(folder)) {
    const file = path.join(folder, name);
    if (statSync(file).isDirectory()) text += dataFolderText(file);
    else text += readFileSync(file, "latin1");
  }
  return text;
}

const { mysql, pg } = servers;
const cases = [
  {
    engine: "OceanBase",
    port: mysql.port,
    name: "ob from string",
    text: `${mysql.user}:${mysql.password}@tcp(${mysql.host}:${mysql.port})/${mysql.database}?timeout=5s`,
    stored: `${mysql.user}@tcp(${mysql.host}:${mysql.port})/${mysql.database}?timeout=5s`,
    database: mysql.database,
    password: mysql.password,
  },
  {
    engine: "openGauss",
    port: pg.openGaussPort,
    name: "og from string",
    text: `postgresql://${pg.user}:${pg.password}@${pg.host}:${pg.openGaussPort}/${pg.database}?connect_timeout=5`,
    stored: `postgresql://${pg.user}@${pg.host}:${pg.openGaussPort}/${pg.database}?connect_timeout=5`,
    database: pg.database,
    password: pg.password,
  },
  {
    engine: "KingbaseES",
    port: pg.kingbasePort,
    name: "kb from string",
    text: `host=${pg.host} port=${pg.kingbasePort} user=${pg.user} password='${pg.password}' dbname=${pg.database}`,
    stored: `host=${pg.host} port=${pg.kingbasePort} user=${pg.user} dbname=${pg.database}`,
    database: pg.database,
    password: pg.password,
  },
];

describe("connections dialog", () => {
  it.each(cases)("creates, tests and saves a $engine connection from a pasted string", async (c) => {
    await openDialog();
    await chooseEngine(c.engine);
    await field("连接名称").locator("input").fill(c.name);
    await pasteString(c.text);
    // the fields show what the string says, and cannot be edited beside it
    await expect.poll(() => field("端口").locator("input").inputValue()).toBe(c.port);
    expect(await field("主机").locator("input").isDisabled()).toBe(true);

    await dialog().getByRole("button", { name: "测试连接" }).click();
    const result = dialog().locator(".test-result");
    await result.waitFor({ timeout: 20_000 });
    expect(await result.textContent()).toContain("连接成功");
    expect(await result.textContent()).toContain(" / " + c.database);
    // the password left the string for its own field, and the panel says so
    const area = dialog().getByRole("textbox", { name: "自定义连接字符串" });
    expect(await area.inputValue()).toBe(c.stored);
    expect(await field("密码").first().locator("input").inputValue()).toBe(c.password);
    // a password parameter is named as removed; one in the user part simply moves
    const note = (await dialog().locator(".string-hint").textContent()) ?? "";
    expect(note.includes("连接字符串中的敏感参数 password 已移除")).toBe(c.engine === "KingbaseES");
    // kept only once the password has left the string
    if (c.engine === "KingbaseES") await page.screenshot({ path: artifactPath("connections-dialog.png") });

    // the databases the test reported are offered
    await dialog().getByRole("button", { name: "恢复自动生成" }).click();
    await field("初始数据库").locator(".n-base-selection").click();
    const option = page.locator(".n-base-select-option", { hasText: new RegExp("^" + c.database + "$") });
    await option.waitFor();
    // Escape closes the open list only, not the dialog
    await page.keyboard.press("Escape");
    await option.waitFor({ state: "hidden" });
    expect(await page.getByText("这个连接表单有未保存的配置。").count()).toBe(0);
    await pasteString(c.text);

    await dialog().getByRole("button", { name: "保存连接" }).click();
    await page.getByText("已保存连接「" + c.name + "」").waitFor();
    expect(await dialog().count()).toBe(0);

    const saved = (await workspaceConnections()).find((s) => s.name === c.name)!;
    // the service keeps its own safe form of the string: still no password, same server
    expect(saved).toMatchObject({ engine: c.engine, port: Number(c.port), defaultDatabase: c.database });
    expect(saved.connectionString).toContain(String(c.port));
    expect(saved.connectionString).not.toContain(c.password);
    // the service holds the password in memory: browsing works without typing it again
    const catalog = await page.evaluate(async (id) => {
      const answer = await fetch("/api/v1/connections/" + encodeURIComponent(id) + "/catalog");
      return { status: answer.status, body: (await answer.json()) as { name: string }[] };
    }, saved.id as string);
    expect(catalog.status).toBe(200);
    expect(catalog.body.map((d) => d.name)).toContain(c.database);
  });

  it("keeps every password off the disk", () => {
    const written = dataFolderText(zarn.dataDir);
    expect(written).toContain("og from string");
    for (const c of cases) expect(written).not.toContain(c.password);
  });

  it("reopens a saved connection without its password, edits, copies and discards the copy", async () => {
    await openDialog();
    await dialog().locator(".list-item", { hasText: "kb from string" }).click();
    expect(await dialog().getByRole("heading", { name: "编辑连接" }).count()).toBe(1);
    expect(await field("密码").first().locator("input").inputValue()).toBe("");
    expect(await dialog().locator(".string-mode").textContent()).toBe("自定义");
    expect(await field("主机").locator("input").inputValue()).toBe(pg.host);
    await dialog().getByRole("button", { name: /^连接字符串/ }).first().click();
    const area = dialog().getByRole("textbox", { name: "自定义连接字符串" });
    expect(await area.inputValue()).not.toContain(pg.password);

    // tested again with the password the service remembers
    await dialog().getByRole("button", { name: "测试连接" }).click();
    await dialog().locator(".test-result--ok").waitFor({ timeout: 20_000 });

    await field("连接名称").locator("input").fill("kb renamed");
    await dialog().getByRole("button", { name: "保存连接" }).click();
    await page.getByText("已保存连接「kb renamed」").waitFor();
    expect((await workspaceConnections()).map((s) => s.name)).toContain("kb renamed");

    await openDialog();
    await dialog().locator(".list-item", { hasText: "kb renamed" }).click();
    await dialog().getByRole("button", { name: "复制连接" }).click();
    expect(await field("连接名称").locator("input").inputValue()).toBe("kb renamed 副本");
    expect(await dialog().getByRole("heading", { name: "新建连接" }).count()).toBe(1);
    await dialog().getByRole("button", { name: "关闭连接管理" }).click();
    await page.getByText("这个连接表单有未保存的配置。").waitFor();
    await page.getByRole("button", { name: "放弃修改" }).click();
    await expect.poll(() => dialog().count()).toBe(0);
    expect((await workspaceConnections()).filter((s) => String(s.name).startsWith("kb renamed"))).toHaveLength(1);
  });

  it("refuses a bad string before sending anything, and copies the sanitized one", async () => {
    await openDialog();
    // a default port follows the engine, a typed one stays
    const port = field("端口").locator("input");
    expect(await port.inputValue()).toBe("54321");
    await chooseEngine("openGauss");
    expect(await port.inputValue()).toBe("5432");
    await port.fill("60000");
    await chooseEngine("KingbaseES");
    expect(await port.inputValue()).toBe("60000");
    await chooseEngine("openGauss");
    await pasteString("postgresql://u:secret@h1,h2/app");
    let sent = 0;
    await page.route("**/api/v1/connection-tests", (route) => {
      sent++;
      return route.continue();
    });
    await dialog().getByRole("button", { name: "测试连接" }).click();
    await dialog().getByText("主机地址无效，且每条连接仅支持一个主机。").waitFor();
    expect(sent).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("自定义连接字符串");

    await pasteString("postgresql://u:secret@h/app?pass%77ord=x&sslmode=require");
    await dialog().getByRole("button", { name: "复制", exact: true }).click();
    await dialog().getByText("已复制连接字符串").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("postgresql://u@h/app?sslmode=require");
    expect(await field("密码").first().locator("input").inputValue()).toBe("x");
    await page.unroute("**/api/v1/connection-tests");
    await dialog().getByRole("button", { name: "取消" }).click();
    await page.getByRole("button", { name: "放弃修改" }).click();
    await expect.poll(() => dialog().count()).toBe(0);
  });
});

// The dialog's main road in both engines, through the driver: a pasted string for each engine
// label, tested, saved and browsed; a refused string; the sanitized string copied and pasted back.
describe.each(engines)("connections dialog in %s", (name) => {
  let engine: Engine;
  let page: PageDriver;
  const inDialog = "[role=dialog] >> ";
  const input = (label: string) => inDialog + "label.field@" + label + " >> input";
  const area = "textarea[aria-label='自定义连接字符串']";

  beforeAll(async () => {
    engine = await launchEngine(name);
    page = await engine.open();
    await waitVisible(page, "nav[aria-label='主导航']");
  });

  afterAll(async () => {
    await page?.close();
    await engine?.stop();
  });

  async function open() {
    await page.goto();
    await page.click("header .new-connection");
    await waitText(page, "测试连接", "[role=dialog]");
  }

  async function choose(engineLabel: string) {
    await page.click(inDialog + "label.field@数据库类型 >> .n-base-selection");
    await page.clickText(".n-base-select-option", engineLabel);
  }

  async function paste(text: string) {
    const toggle = inDialog + ".string-panel >> button.string-toggle";
    if ((await page.evaluate(() => document.querySelector(".string-toggle")?.getAttribute("aria-expanded"))) !== "true") {
      await page.click(toggle);
    }
    if (await isVisible(page, inDialog + "[data-action=edit]")) await page.click(inDialog + "[data-action=edit]");
    await page.fill(area, text);
  }

  const saved = () =>
    page.evaluate(async () => {
      const answer = await fetch("/api/v1/workspace", { credentials: "same-origin" });
      return ((await answer.json()) as { connections: Record<string, unknown>[] }).connections;
    });

  it("creates, tests and saves a connection of each engine from a pasted string", async () => {
    for (const c of cases) {
      await open();
      await choose(c.engine);
      await page.fill(input("连接名称"), c.name);
      await paste(c.text);
      await waitUntil("the port from the string", async () => (await valueOf(page, input("端口"))) === c.port);
      expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("自定义连接字符串");

      await page.clickButton("测试连接");
      await waitText(page, "连接成功", inDialog + ".test-result", 30_000);
      expect(await textOf(page, inDialog + ".test-result")).toContain(" / " + c.database);
      expect(await valueOf(page, area)).toBe(c.stored);
      expect(await valueOf(page, inDialog + "label.field@密码 >> input")).toBe(c.password);

      await page.clickButton("保存连接");
      await waitText(page, "已保存连接「" + c.name + "」");
      const record = (await saved()).find((s) => s.name === c.name)!;
      expect(record).toMatchObject({ engine: c.engine, port: Number(c.port), defaultDatabase: c.database });
      expect(record.connectionString).not.toContain(c.password);
    }
  });

  it("reopens a saved connection without its password, edits it, copies it and discards the copy", async () => {
    const headings = () => page.evaluate(() => [...document.querySelectorAll("[role=dialog] h1, [role=dialog] h2, [role=dialog] h3")].map((h) => h.textContent?.trim()));
    await open();
    await page.click(inDialog + ".list-item@kb from string");
    await waitUntil("the edit form", async () => (await headings()).includes("编辑连接"));
    expect(await valueOf(page, inDialog + "label.field@密码 >> input")).toBe("");
    expect(await textOf(page, inDialog + ".string-mode")).toBe("自定义");
    expect(await valueOf(page, input("主机"))).toBe(pg.host);
    await page.click(inDialog + ".string-panel >> button.string-toggle");
    expect(await valueOf(page, area)).not.toContain(pg.password);
    // tested again with the password the service remembers
    await page.clickButton("测试连接");
    await waitVisible(page, inDialog + ".test-result--ok");

    await page.fill(input("连接名称"), "kb renamed");
    await page.clickButton("保存连接");
    await waitText(page, "已保存连接「kb renamed」");
    await open();
    await page.click(inDialog + ".list-item@kb renamed");
    await page.clickButton("复制连接");
    expect(await valueOf(page, input("连接名称"))).toBe("kb renamed 副本");
    expect(await headings()).toContain("新建连接");
    await page.clickButton("关闭连接管理");
    await waitText(page, "这个连接表单有未保存的配置。");
    await page.clickButton("放弃修改");
    await waitUntil("the dialog closed", async () => !(await isVisible(page, "[role=dialog]")));
    expect((await saved()).filter((s) => String(s.name).startsWith("kb renamed"))).toHaveLength(1);
  });

  it("refuses a bad string, and copies the sanitized one to the clipboard", async () => {
    await open();
    await choose("openGauss");
    await paste("postgresql://u:secret@h1,h2/app");
    await page.clickButton("测试连接");
    await waitText(page, "主机地址无效，且每条连接仅支持一个主机。", "[role=dialog]");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("自定义连接字符串");

    await paste("postgresql://u:secret@h/app?pass%77ord=x&sslmode=require");
    await page.clickButton("复制");
    await waitText(page, "已复制连接字符串", "[role=dialog]");
    // pasted back with the keyboard, as a user checks what the clipboard holds
    await page.fill(input("连接名称"), "");
    await page.press("Control+v");
    await waitUntil("the pasted string", async () => (await valueOf(page, input("连接名称"))) === "postgresql://u@h/app?sslmode=require");
    expect(await valueOf(page, inDialog + "label.field@密码 >> input")).toBe("x");
  });
});
