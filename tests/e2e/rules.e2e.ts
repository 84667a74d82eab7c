import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { engines, isVisible, launchEngine, valueOf, waitText, waitVisible, type Engine, type PageDriver } from "./driver";
import { testServers } from "./servers";
import { launchZarn, type Zarn } from "./zarn";

let zarn: Zarn;
let browser: Browser;
let context: BrowserContext;
const { mysql, pg } = testServers();
const DIRECTION = "OceanBase → KingbaseES";

function mysqlRun(sql: string) {
  execFileSync("mariadb", ["-h", mysql.host, "-P", mysql.port, "-u", mysql.user, mysql.database, "-e", sql], {
    env: { ...process.env, MYSQL_PWD: mysql.password },
    stdio: ["ignore", "pipe", "pipe"],
  });
}

function pgRun(sql: string) {
  execFileSync("psql", ["-h", pg.host, "-p", process.env.ZARN_TEST_PG_PORT ?? "", "-U", pg.user, "-d", pg.database, "-v", "ON_ERROR_STOP=1", "-c", sql], {
    env: { ...process.env, PGPASSWORD: pg.password },
    stdio: ["ignore", "pipe", "pipe"],
  });
}

beforeAll(async () => {
  mysqlRun(
    "DROP TABLE IF EXISTS rules_learn, rules_cmp;" +
      "CREATE TABLE rules_learn (id INT PRIMARY KEY, code VARCHAR(20));" +
      "CREATE TABLE rules_cmp (id INT PRIMARY KEY, note VARCHAR(33));",
  );
  pgRun("DROP SCHEMA IF EXISTS rules_e2e CASCADE; CREATE SCHEMA rules_e2e; CREATE TABLE rules_e2e.rules_learn (id INTEGER PRIMARY KEY, code TEXT);");
  zarn = await launchZarn();
  browser = await launchBrowser();
  context = await zarn.context(browser, { viewport: { width: 1360, height: 900 }, acceptDownloads: true });
});

afterAll(async () => {
  await browser?.close();
  await zarn?.stop();
  mysqlRun("DROP TABLE IF EXISTS rules_learn, rules_cmp;");
  pgRun("DROP SCHEMA IF EXISTS rules_e2e CASCADE;");
});

async function openRules(): Promise<Page> {
  const page = await context.newPage();
  await page.goto(zarn.base + "/#/rules");
  await page.getByRole("heading", { name: "规则", exact: true }).waitFor();
  return page;
}

const api = <T>(page: Page, path: string, body?: unknown) =>
  page.evaluate(
    async ([p, b]) => {
      const answer = await fetch("/api/v1" + p, {
        method: b === undefined ? "GET" : "POST",
        credentials: "same-origin",
        headers: b === undefined ? {} : { "Content-Type": "application/json" },
        body: b === undefined ? undefined : JSON.stringify(b),
      });
      return { status: answer.status, body: await answer.json() };
    },
    [path, body] as const,
  ) as Promise<{ status: number; body: T }>;

interface Mapping {
  id: string;
  sourceType: string;
  condition: string;
  targetType: string;
  parameters: string;
}
interface RuleSet {
  id: string;
  name: string;
  builtIn: boolean;
  sourceEngine: string;
  targetEngine: string;
  mappings: Mapping[] | null;
}

const ruleSets = async (page: Page) => (await api<{ ruleSets: RuleSet[] }>(page, "/workspace")).body.ruleSets;

const panel = (page: Page) => page.locator("[id^='rules-panel-']:visible");

async function openDetail(page: Page, name: string) {
  await page.getByRole("button", { name: "展开 " + DIRECTION }).or(page.getByRole("button", { name: "折叠 " + DIRECTION })).first().waitFor();
  await page.locator(".rules-rail__set", { hasText: name }).first().click();
  await panel(page).getByRole("heading", { name, exact: true }).waitFor();
}

// The shape of a rule-set file without what importing renews (ids and the free name).
function comparable(file: { ruleSet: RuleSet }) {
  const { id: _id, name: _name, ...rest } = file.ruleSet;
  return { ...rest, mappings: (rest.mappings ?? []).map(({ id: _m, ...m }) => m) };
}

async function download(page: Page, click: () => Promise<void>) {
  const [file] = await Promise.all([page.waitForEvent("download"), click()]);
  return JSON.parse(readFileSync(await file.path(), "utf8")) as { format: string; formatVersion: number; ruleSet: RuleSet };
}

async function pick(page: Page, label: string, option: string, typed = false) {
  await page.getByLabel(label, { exact: true }).click();
  if (typed) await page.keyboard.type(option);
  await page.locator(".n-base-select-option", { hasText: option }).first().click();
}

async function runTask(page: Page, request: Record<string, unknown>) {
  const created = await api<{ id: string }>(page, "/tasks", { ...request, requestId: "rules-" + Math.random().toString(36).slice(2) });
  expect(created.status, JSON.stringify(created.body)).toBeLessThan(300);
  for (let i = 0; i < 120; i++) {
    const task = (await api<{ status: string; result?: unknown; message?: string }>(page, "/tasks/" + created.body.id)).body;
    if (!["queued", "running", "pending"].includes(task.status)) return task;
    await page.waitForTimeout(250);
  }
  throw new Error("the task did not end");
}

describe("rules page", () => {
  let edited: RuleSet;

  it("copies a built-in set, shows a conflict, saves, refuses a stale copy and exports and imports it back", async () => {
    const page = await openRules();
    const builtIn = (await ruleSets(page)).find((r) => r.builtIn && r.sourceEngine === "OceanBase" && r.targetEngine === "KingbaseES")!;
    await openDetail(page, builtIn.name);
    await panel(page).getByRole("button", { name: "复制为自定义" }).click();
    const editor = panel(page);
    await editor.getByRole("heading", { name: "复制规则集" }).waitFor();
    expect(await editor.getByLabel("规则集名称").inputValue()).toBe(builtIn.name + "副本");

    // Two new mappings of one source type and condition conflict whatever their targets.
    const n = (builtIn.mappings ?? []).length + 1;
    await editor.getByRole("button", { name: "添加映射" }).click();
    await editor.getByLabel("映射 " + n + " 源类型").fill("VARCHAR");
    await editor.getByLabel("映射 " + n + " 目标类型").fill("TEXT");
    await editor.getByRole("button", { name: "添加映射" }).click();
    await editor.getByLabel("映射 " + (n + 1) + " 源类型").fill("varchar ");
    await editor.getByLabel("映射 " + (n + 1) + " 目标类型").fill("CLOB");
    await editor.getByRole("button", { name: "保存规则集" }).click();
    await editor.getByRole("alert").filter({ hasText: "第 " + n + " 条和第 " + (n + 1) + " 条映射冲突" }).waitFor();
    await editor.getByRole("button", { name: "定位第 " + (n + 1) + " 条映射" }).click();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("映射 " + (n + 1) + " 源类型");
    await editor.getByRole("button", { name: "删除第 " + (n + 1) + " 条映射" }).click();
    expect(await editor.getByRole("alert").count()).toBe(0);
    await editor.getByRole("button", { name: "保存规则集" }).click();
    await page.getByRole("status").filter({ hasText: "已保存「" + builtIn.name + "副本」。" }).waitFor();
    edited = (await ruleSets(page)).find((r) => r.name === builtIn.name + "副本")!;
    expect(edited.mappings?.some((m) => m.sourceType.toUpperCase() === "VARCHAR" && m.targetType === "TEXT")).toBe(true);

    // A second window changes the set; this one's editor still holds the version it opened.
    await panel(page).getByRole("button", { name: "编辑" }).click();
    const other = await openRules();
    await openDetail(other, edited.name);
    await panel(other).getByRole("button", { name: "编辑" }).click();
    await panel(other).getByLabel("说明", { exact: true }).fill("另一窗口的修改");
    await panel(other).getByRole("button", { name: "保存规则集" }).click();
    await other.getByRole("status").filter({ hasText: "已保存" }).waitFor();
    await other.close();
    await panel(page).getByLabel("说明", { exact: true }).fill("本窗口的修改");
    await panel(page).getByRole("button", { name: "保存规则集" }).click();
    await panel(page).getByRole("alert").filter({ hasText: "规则集已更新或删除，请重新打开。" }).waitFor();
    edited = (await ruleSets(page)).find((r) => r.id === edited.id)!;
    expect(edited).toMatchObject({ description: "另一窗口的修改" });

    // Export, import the file back and export the imported set: the same rule set.
    await page.getByRole("tab", { name: new RegExp("^" + edited.name + " · ") }).click();
    const exported = await download(page, () => panel(page).getByRole("button", { name: "导出 JSON" }).click());
    expect(exported).toMatchObject({ format: "zarn.rule-set", formatVersion: 1, ruleSet: { id: edited.id } });
    await page.getByRole("button", { name: "导入 JSON" }).click();
    await panel(page).getByLabel("导入规则集文件").setInputFiles({
      name: "rules.json",
      mimeType: "application/json",
      buffer: Buffer.from(JSON.stringify(exported)),
    });
    await panel(page).getByText("文件中的规则集名称为「" + edited.name + "」。").waitFor();
    expect(await panel(page).getByLabel("规则集名称").inputValue()).toBe(edited.name + "（2）");
    await panel(page).getByRole("button", { name: "导入规则集" }).click();
    await page.getByRole("status").filter({ hasText: "已导入「" + edited.name + "（2）」。" }).waitFor();
    const again = await download(page, () => panel(page).getByRole("button", { name: "导出 JSON" }).click());
    expect(comparable(again)).toEqual(comparable(exported));
    await page.close();
  });

  it("reads the coverage of every built-in set and tries a type", async () => {
    const page = await openRules();
    const builtIns = (await ruleSets(page)).filter((r) => r.builtIn);
    expect(builtIns).toHaveLength(6);
    for (const rule of builtIns) {
      await page.getByRole("button", { name: new RegExp("^" + rule.sourceEngine + ".*" + rule.targetEngine) }).first().click();
      await panel(page).getByRole("button", { name: rule.name, exact: true }).click();
      await panel(page).getByRole("button", { name: "全部字段类型" }).click();
      const table = page.getByRole("table", { name: "字段类型配置" });
      await table.waitFor();
      expect(await table.locator("tbody tr").count()).toBeGreaterThan(0);
      await page.getByRole("button", { name: "关闭全部字段类型" }).click();
      await table.waitFor({ state: "detached" });
    }

    await page.getByRole("button", { name: new RegExp("^OceanBase.*KingbaseES") }).first().click();
    await panel(page).getByRole("button", { name: edited.name, exact: true }).click();
    await panel(page).getByRole("button", { name: "转换示例" }).click();
    const examples = page.getByRole("table", { name: "字段类型转换示例" });
    await examples.waitFor();
    await examples.getByRole("button", { name: "试一下" }).first().click();
    await page.getByLabel("源类型声明").fill("varchar(40)");
    await page.getByRole("button", { name: "重新计算" }).click();
    await page.locator(".examples-result").filter({ hasText: "TEXT" }).waitFor();
    await page.close();
  });

  it("learns from two sample schemas on the real servers and saves the draft", async () => {
    const page = await openRules();
    const made = [
      { name: "规则样本 OB", engine: "OceanBase", port: Number(mysql.port), password: mysql.password },
      { name: "规则样本 KES", engine: "KingbaseES", port: Number(pg.kingbasePort), password: pg.password },
    ];
    for (const c of made) {
      const answer = await api(page, "/connections", {
        connection: { id: "", name: c.name, engine: c.engine, host: mysql.host, port: c.port, username: c.engine === "OceanBase" ? mysql.user : pg.user, databases: [c.engine === "OceanBase" ? mysql.database : pg.database], version: "", mode: "" },
        password: c.password,
        database: c.engine === "OceanBase" ? mysql.database : pg.database,
      });
      expect(answer.status, JSON.stringify(answer.body)).toBeLessThan(300);
    }
    await page.reload();
    await page.getByRole("heading", { name: "规则", exact: true }).waitFor();
    await page.getByRole("button", { name: "从两库学习" }).click();
    const task = panel(page);
    await task.getByRole("heading", { name: "从两库学习" }).waitFor();
    await pick(page, "目标结构 Schema", "rules_e2e", true);
    const sourceSchema = page.getByLabel("来源结构 Schema", { exact: true });
    if ((await sourceSchema.textContent())?.includes("选择 Schema")) {
      await sourceSchema.click();
      await page.locator(".n-base-select-option").first().click();
    }
    await task.getByRole("button", { name: "生成候选" }).click();
    await task.getByText("审阅字段配对和候选规则").waitFor();
    await task.getByRole("table", { name: "学习差异候选" }).waitFor();
    await pick(page, "候选 VARCHAR(20) 处理方式", "采纳为类型规则");
    await task.getByRole("button", { name: "保存学习草稿" }).click();
    const name = DIRECTION + " 学习草稿";
    await page.getByRole("status").filter({ hasText: "已保存学习草稿「" + name + "」。" }).waitFor();
    const draft = (await ruleSets(page)).find((r) => r.name === name)!;
    expect(draft.mappings).toEqual([
      expect.objectContaining({ sourceType: "VARCHAR(20)", targetType: "TEXT", parameters: "fixed" }),
    ]);

    // A comparison given the edited set plans with it; the built-in rules alone plan otherwise.
    const connections = (await api<{ connections: { id: string; engine: string; name: string }[] }>(page, "/workspace")).body.connections;
    const ob = connections.find((c) => c.name === "规则样本 OB")!;
    const kes = connections.find((c) => c.name === "规则样本 KES")!;
    const catalog = await api<{ name: string; schemas: { name: string }[] }[]>(page, "/connections/" + ob.id + "/catalog?database=" + mysql.database);
    const obSchema = catalog.body.find((d) => d.name === mysql.database)?.schemas[0]?.name ?? "";
    const request = {
      kind: "compare_structure",
      source: { connectionId: ob.id, database: mysql.database, schema: obSchema },
      target: { connectionId: kes.id, database: pg.database, schema: "rules_e2e" },
      tables: ["rules_cmp"],
    };
    const withRule = await runTask(page, { ...request, rule: edited });
    const plain = await runTask(page, request);
    expect(withRule.status, withRule.message).toBe(plain.status);
    type Planned = { tables: { name: string; desired: { columns: { name: string; type: string }[] } }[] };
    const noteType = (result: unknown) =>
      (result as Planned).tables.find((t) => t.name === "rules_cmp")?.desired.columns.find((c) => c.name === "note")?.type;
    expect(noteType(withRule.result)).toBe("TEXT");
    expect(noteType(plain.result)).toMatch(/^VARCHAR\(33\)$/i);
    await page.close();
  });
});

// The page's main road in both engines, through the driver: a built-in set copied, given a
// mapping and saved; exported to a file, the file imported back through the file input, and
// the imported set exported again as the same rule set.
describe.each(engines)("rules page in %s", (name) => {
  let engine: Engine;
  let page: PageDriver;
  let folder: string;
  const inPanel = "[id^='rules-panel-'] >> ";

  beforeAll(async () => {
    engine = await launchEngine(name);
    page = await engine.open("#/rules");
    folder = mkdtempSync(path.join(os.tmpdir(), "zarn-rules-"));
  });

  afterAll(async () => {
    await page?.close();
    await engine?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const sets = () =>
    page.evaluate(async () => {
      const answer = await fetch("/api/v1/workspace", { credentials: "same-origin" });
      return ((await answer.json()) as { ruleSets: RuleSet[] }).ruleSets;
    });
  const exportFile = async () => {
    const saved = await page.download(() => page.clickButton("导出 JSON", inPanel + "button"));
    return JSON.parse(saved.data.toString("utf8")) as { format: string; formatVersion: number; ruleSet: RuleSet };
  };

  it("copies a built-in set, leads to a conflict, saves it, exports it and imports the file back", async () => {
    await waitVisible(page, ".rules-rail__set");
    const builtIn = (await sets()).find((r) => r.builtIn && r.sourceEngine === "OceanBase" && r.targetEngine === "KingbaseES")!;
    await page.clickText(".rules-rail__set", builtIn.name);
    await page.clickButton("复制为自定义");
    await waitText(page, "复制规则集", "[id^='rules-panel-']");
    expect(await valueOf(page, inPanel + "input[aria-label='规则集名称']")).toBe(builtIn.name + "副本");
    const n = (builtIn.mappings ?? []).length + 1;
    await page.clickButton("添加映射");
    await page.fill(inPanel + "input[aria-label='映射 " + n + " 源类型']", "VARCHAR");
    await page.fill(inPanel + "input[aria-label='映射 " + n + " 目标类型']", "TEXT");
    // a second mapping of the same source type conflicts; its alert leads the focus to it
    await page.clickButton("添加映射");
    await page.fill(inPanel + "input[aria-label='映射 " + (n + 1) + " 源类型']", "varchar ");
    await page.fill(inPanel + "input[aria-label='映射 " + (n + 1) + " 目标类型']", "CLOB");
    await page.clickButton("保存规则集");
    await waitText(page, "第 " + n + " 条和第 " + (n + 1) + " 条映射冲突", inPanel + "[role=alert]");
    await page.clickButton("定位第 " + (n + 1) + " 条映射");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("映射 " + (n + 1) + " 源类型");
    await page.clickButton("删除第 " + (n + 1) + " 条映射");
    expect(await isVisible(page, inPanel + "[role=alert]")).toBe(false);
    await page.clickButton("保存规则集");
    await waitText(page, "已保存「" + builtIn.name + "副本」。");
    const copy = (await sets()).find((r) => r.name === builtIn.name + "副本")!;
    expect(copy.mappings?.some((m) => m.sourceType.toUpperCase() === "VARCHAR" && m.targetType === "TEXT")).toBe(true);

    const exported = await exportFile();
    expect(exported).toMatchObject({ format: "zarn.rule-set", formatVersion: 1, ruleSet: { id: copy.id } });
    const file = path.join(folder, "rules-" + name + ".json");
    writeFileSync(file, JSON.stringify(exported));
    await page.clickButton("导入 JSON");
    await page.setFiles(inPanel + "input[aria-label='导入规则集文件']", [file]);
    await waitText(page, "文件中的规则集名称为「" + copy.name + "」。", "[id^='rules-panel-']");
    expect(await valueOf(page, inPanel + "input[aria-label='规则集名称']")).toBe(copy.name + "（2）");
    await page.clickButton("导入规则集");
    await waitText(page, "已导入「" + copy.name + "（2）」。");
    expect(comparable(await exportFile())).toEqual(comparable(exported));
  });
});
