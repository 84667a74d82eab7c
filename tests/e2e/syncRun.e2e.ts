import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { startCutProxy as startProxy } from "./cutProxy";
import { engines, isVisible, launchEngine, textOf, waitText, waitUntil, waitVisible, type Engine, type PageDriver } from "./driver";
import { serverEnv, testServers } from "./servers";
import { launchZarn, stopProcess, type Zarn } from "./zarn";

// A data sync of three MariaDB tables into a KingbaseES schema, planned through the service and
// run by the sync page; a lock held on the second target table keeps the run going while the
// page is reloaded and asked to stop.
let zarn: Zarn;
let browser: Browser;
let context: BrowserContext;
let page: Page;
const servers = testServers();
const suffix = Date.now().toString(36);
const tables = ["run_a_" + suffix, "run_b_" + suffix, "run_c_" + suffix];
const schema = "run_" + suffix;

const mysqlArgs = ["-h", servers.mysql.host, "-P", servers.mysql.port, "-u", servers.mysql.user, servers.mysql.database];
const pgArgs = ["-h", servers.pg.host, "-p", serverEnv("PG_PORT"), "-U", servers.pg.user, "-d", servers.pg.database, "-v", "ON_ERROR_STOP=1", "-qAt"];
const pgEnv = { ...process.env, PGPASSWORD: servers.pg.password };

const mysql = (sql: string) =>
  execFileSync("mysql", [...mysqlArgs, "-e", sql], { env: { ...process.env, MYSQL_PWD: servers.mysql.password } });
const psql = (sql: string) => execFileSync("psql", [...pgArgs, "-c", sql], { env: pgEnv, encoding: "utf8" });

// A session that holds an exclusive lock on a target table until released.
async function lockTable(name: string): Promise<() => Promise<void>> {
  const session: ChildProcess = spawn("psql", pgArgs, { env: pgEnv, stdio: ["pipe", "pipe", "inherit"] });
  await new Promise<void>((resolve) => {
    session.stdout!.on("data", (chunk: Buffer) => {
      if (chunk.toString().includes("locked")) resolve();
    });
    session.stdin!.write("BEGIN; LOCK TABLE " + schema + "." + name + " IN ACCESS EXCLUSIVE MODE; SELECT 'locked';\n");
  });
  return async () => {
    session.stdin!.end("COMMIT;\n");
    await new Promise((resolve) => session.once("exit", resolve));
  };
}

// The apply tests' cut proxy in front of the PostgreSQL test server.
const startCutProxy = () => startProxy(servers.pg.host, serverEnv("PG_PORT"));

interface TaskAnswer {
  id: string;
  status: string;
  message?: string;
  result?: { planId?: string; id?: string };
}

// Service calls made from the page, with its session.
const call = <T>(path: string, body?: unknown) =>
  page.evaluate(
    async ([path, body]) => {
      const answer = await fetch("/api/v1" + path, {
        method: body === undefined ? "GET" : "POST",
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: "same-origin",
      });
      return { status: answer.status, body: await answer.json() };
    },
    [path, body] as const,
  ) as Promise<{ status: number; body: T }>;

async function startTask(kind: string, body: Record<string, unknown>): Promise<TaskAnswer> {
  const made = await call<TaskAnswer>("/tasks", { kind, requestId: kind + Math.random().toString(16).slice(2), ...body });
  expect(made.status, JSON.stringify(made.body)).toBe(202);
  return made.body;
}

async function finished(id: string): Promise<TaskAnswer> {
  for (let i = 0; i < 600; i++) {
    const { body } = await call<TaskAnswer>("/tasks/" + id);
    if (["succeeded", "failed", "cancelled", "partially_applied", "verification_required"].includes(body.status)) return body;
    await page.waitForTimeout(100);
  }
  throw new Error("task " + id + " did not finish");
}

async function runTask(kind: string, body: Record<string, unknown>): Promise<TaskAnswer> {
  const done = await finished((await startTask(kind, body)).id);
  expect(done.status, done.message).toBe("succeeded");
  return done;
}

let source: Record<string, string>;
let target: Record<string, string>;

async function saveConnection(engine: string, port: string, user: string, password: string, database: string, name = engine + " 运行") {
  const { status, body } = await call<{ id: string }>("/connections", {
    connection: { name, engine, host: "127.0.0.1", port: Number(port), username: user, databases: [database] },
    password,
  });
  expect(status).toBe(200);
  return body.id;
}

beforeAll(async () => {
  for (const t of tables) {
    mysql(
      "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id INT NOT NULL PRIMARY KEY, name VARCHAR(20) NOT NULL);" +
        " INSERT INTO " + t + " VALUES (1,'a'),(2,'b');",
    );
  }
  psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
  zarn = await launchZarn();
  browser = await launchBrowser();
  context = await zarn.context(browser, { viewport: { width: 1200, height: 860 }, acceptDownloads: true });
  page = await context.newPage();
  await page.goto(zarn.base + "/");
  await page.waitForSelector("nav[aria-label='主导航']");
  const ob = await saveConnection("OceanBase", servers.mysql.port, servers.mysql.user, servers.mysql.password, servers.mysql.database);
  const kb = await saveConnection("KingbaseES", servers.pg.kingbasePort, servers.pg.user, servers.pg.password, servers.pg.database);
  source = { connectionId: ob, database: servers.mysql.database, schema: servers.mysql.database };
  target = { connectionId: kb, database: servers.pg.database, schema };
  const structure = await runTask("compare_structure", { source, target, tables });
  await runTask("apply_plan", { syncKind: "structure", planId: structure.result!.planId, tables });
});

afterAll(async () => {
  await browser?.close();
  await zarn?.stop();
  for (const t of tables) mysql("DROP TABLE IF EXISTS " + t);
  psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
});

async function dataPlan(): Promise<string> {
  const compared = await runTask("compare_data", { source, target, tables });
  return compared.result!.planId!;
}

const runRow = (name: string) => page.getByRole("region", { name: "同步进度" }).locator("tr", { hasText: name });
const resultRow = (name: string) => page.getByRole("region", { name: "同步结果" }).locator("tr", { hasText: name });

describe("sync run", () => {
  it("picks up a run after a reload, follows it, stops after the current table and exports the receipt", async () => {
    const planId = await dataPlan();
    const release = await lockTable(tables[1]!);
    let released = false;
    try {
      const apply = await startTask("apply_plan", { syncKind: "data", planId, tables });
      await page.reload();
      await page.getByRole("button", { name: "查看运行中的同步" }).click();
      await page.getByText("同步进行中").waitFor();
      // A picked-up run lists the tables from the one it first sees the task working on.
      await expect.poll(() => page.locator("tr.current td").first().textContent(), { timeout: 20_000 }).toBe(tables[1]);
      expect(await runRow(tables[1]!).locator("td").nth(1).textContent()).toBe("正在应用");
      const seen = await runRow(tables[0]!).count() + 1;
      await expect.poll(() => page.getByText(/^已核验 \d \/ \d 张表$/).textContent()).toMatch(new RegExp(" / " + seen + " 张表$"));

      await page.getByRole("button", { name: "停止后续任务" }).click();
      await page.getByRole("button", { name: "正在停止" }).waitFor();
      await page.getByText("当前表处理完毕后停止后续任务。").waitFor();
      await release();
      released = true;

      await page.getByRole("region", { name: "同步结果" }).waitFor({ timeout: 30_000 });
      expect(await page.getByRole("heading", { name: "部分完成" }).count()).toBe(1);
      expect(await resultRow(tables[1]!).locator("td").nth(1).textContent()).toBe("已核验");
      expect(await resultRow(tables[2]!).locator("td").nth(1).textContent()).toBe("已跳过");
      expect(await page.getByText("结果已记入同步记录").count()).toBe(1);

      const download = page.waitForEvent("download");
      await page.getByRole("button", { name: "导出回执" }).click();
      const file = await download;
      const receipt = JSON.parse(readFileSync((await file.path())!, "utf8")) as { id: string; results: unknown[] };
      expect(file.suggestedFilename()).toBe("Zarn-同步回执-" + receipt.id + ".json");
      expect(receipt.results).toHaveLength(3);
      const task = await finished(apply.id);
      expect((task.result as { id: string }).id).toBe(receipt.id);
    } finally {
      if (!released) await release();
    }
  });

  it("lists every run newest first in the history and shows each record", async () => {
    const planId = await dataPlan();
    // Only the table the stopped run skipped has rows left to write.
    const second = await finished((await startTask("apply_plan", { syncKind: "data", planId, tables: [tables[2]] })).id);
    expect(second.status, second.message).toBe("succeeded");
    await page.goto(zarn.base + "/");
    await page.getByRole("button", { name: "同步记录" }).click();
    const history = page.getByRole("region", { name: "同步记录" });
    await history.locator("tbody tr").first().waitFor();
    const ids = await history.locator("[data-record]").evaluateAll((buttons) => buttons.map((b) => b.getAttribute("data-record")));
    // The structure run, the stopped run and this one, as the service keeps them: newest first.
    const kept = (await call<{ history: { id: string; createdAt: string }[] }>("/workspace")).body.history;
    expect(ids).toEqual(kept.map((h) => h.id));
    expect(ids.length).toBeGreaterThanOrEqual(3);
    expect(ids[0]).toBe((second.result as { id: string }).id);
    const times = kept.map((h) => Date.parse(h.createdAt));
    expect([...times].sort((a, b) => b - a)).toEqual(times);

    await history.locator("[data-record]").first().click();
    await page.getByRole("button", { name: "返回同步记录" }).waitFor();
    const heading = (second.result as { status: string }).status === "success" ? "同步完成" : "部分完成";
    expect(await page.getByRole("region", { name: "同步结果" }).getByRole("heading").textContent()).toBe(heading);
    await page.getByRole("button", { name: "返回同步记录" }).click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-record"))).toBe(ids[0]);
    await page.getByRole("button", { name: "返回同步" }).click();
    await page.getByRole("button", { name: "同步记录" }).waitFor();
  });

  it("ends an apply whose commit answer was cut awaiting verification, and settles it by verifying", async () => {
    const proxy = await startCutProxy();
    try {
      const through = await saveConnection("KingbaseES", proxy.port, servers.pg.user, servers.pg.password, servers.pg.database, "经代理的目标");
      const cutTarget = { connectionId: through, database: servers.pg.database, schema };
      mysql("INSERT INTO " + tables[0] + " VALUES (3,'c')");
      const compared = await runTask("compare_data", { source, target: cutTarget, tables: [tables[0]] });
      await proxy.arm("after");
      const apply = await finished((await startTask("apply_plan", { syncKind: "data", planId: compared.result!.planId, tables: [tables[0]] })).id);
      expect(apply.status, apply.message).toBe("verification_required");

      await page.goto(zarn.base + "/");
      await page.getByRole("button", { name: "打开待核验的同步" }).click();
      await page.getByRole("alert").getByText("写入状态待核验。请读回目标数据库后再继续。").waitFor();
      expect(await page.getByRole("button", { name: "重新比对剩余项" }).count()).toBe(0);
      await page.getByRole("button", { name: "核验目标" }).click();
      await page.getByRole("region", { name: "同步结果" }).waitFor({ timeout: 30_000 });
      expect(await page.getByRole("region", { name: "同步结果" }).getByRole("heading").textContent()).toBe("同步完成");
      expect(await resultRow(tables[0]!).locator("td").nth(1).textContent()).toBe("已核验");
      expect(await page.getByRole("button", { name: "核验目标" }).count()).toBe(0);
      expect(psql("SELECT count(*) FROM " + schema + "." + tables[0]).trim()).toBe("3");
    } finally {
      await proxy.stop();
    }
  });
});

// The run's roads in both engines, through the driver: a running apply picked up after a
// reload, stopped after its current table, its receipt saved and found in the history; an apply cut
// at its commit answer settled by "核验目标".
describe.each(engines)("sync run in %s", (name) => {
  let engine: Engine;
  let driver: PageDriver;
  let from: Record<string, string>;
  let into: Record<string, string>;
  const row = 10 + engines.indexOf(name);

  const api = <T>(path: string, body?: unknown) =>
    driver.evaluate(
      async (path: string, body: unknown) => {
        const answer = await fetch("/api/v1" + path, {
          method: body === null ? "GET" : "POST",
          headers: { "Content-Type": "application/json" },
          body: body === null ? undefined : JSON.stringify(body),
          credentials: "same-origin",
        });
        return { status: answer.status, body: await answer.json() };
      },
      path,
      body ?? null,
    ) as Promise<{ status: number; body: T }>;

  async function task(kind: string, body: Record<string, unknown>): Promise<TaskAnswer> {
    const made = await api<TaskAnswer>("/tasks", { kind, requestId: kind + Math.random().toString(16).slice(2), ...body });
    expect(made.status, JSON.stringify(made.body)).toBe(202);
    return made.body;
  }

  async function settled(id: string): Promise<TaskAnswer> {
    return waitUntil(
      "task " + id,
      async () => {
        const { body } = await api<TaskAnswer>("/tasks/" + id);
        return ["succeeded", "failed", "cancelled", "partially_applied", "verification_required"].includes(body.status) ? body : null;
      },
      60_000,
    );
  }

  async function connection(engineLabel: string, port: string, label: string) {
    const mysqlSide = engineLabel === "OceanBase";
    const { status, body } = await api<{ id: string }>("/connections", {
      connection: {
        name: label,
        engine: engineLabel,
        host: "127.0.0.1",
        port: Number(port),
        username: mysqlSide ? servers.mysql.user : servers.pg.user,
        databases: [mysqlSide ? servers.mysql.database : servers.pg.database],
      },
      password: mysqlSide ? servers.mysql.password : servers.pg.password,
    });
    expect(status).toBe(200);
    return body.id;
  }

  const plan = async (target: Record<string, string>, only: string[]) => {
    const compared = await settled((await task("compare_data", { source: from, target, tables: only })).id);
    expect(compared.status, compared.message).toBe("succeeded");
    return compared.result!.planId!;
  };

  beforeAll(async () => {
    engine = await launchEngine(name);
    driver = await engine.open();
    await waitVisible(driver, "nav[aria-label='主导航']");
    from = { connectionId: await connection("OceanBase", servers.mysql.port, "OceanBase 运行"), database: servers.mysql.database, schema: servers.mysql.database };
    into = { connectionId: await connection("KingbaseES", servers.pg.kingbasePort, "KingbaseES 运行"), database: servers.pg.database, schema };
  });

  afterAll(async () => {
    await driver?.close();
    await engine?.stop();
  });

  it("follows a running apply after a reload, stops it after the current table, saves the receipt and finds it in the history", async () => {
    for (const t of tables) mysql("INSERT INTO " + t + " VALUES (" + row + ", 'run')");
    const planId = await plan(into, tables);
    const release = await lockTable(tables[1]!);
    let released = false;
    try {
      await task("apply_plan", { syncKind: "data", planId, tables });
      await driver.goto();
      await driver.clickButton("查看运行中的同步");
      await waitText(driver, "同步进行中");
      await waitUntil("the locked table as current", async () => (await textOf(driver, "tr.current td")) === tables[1]);
      await driver.clickButton("停止后续任务");
      await waitVisible(driver, "button@正在停止");
      await waitText(driver, "当前表处理完毕后停止后续任务。");
      await release();
      released = true;
    } finally {
      if (!released) await release();
    }
    await waitUntil("the result", () => isVisible(driver, "section[aria-label='同步结果']"), 30_000);
    await waitText(driver, "部分完成", "section[aria-label='同步结果'] h3");
    const state = (table: string) =>
      driver.evaluate(
        (table: string) => [...document.querySelectorAll("section[aria-label='同步结果'] tr")].find((r) => r.querySelector("td")?.textContent === table)?.querySelectorAll("td")[1]?.textContent,
        table,
      );
    expect(await state(tables[1]!)).toBe("已核验");
    expect(await state(tables[2]!)).toBe("已跳过");
    await waitText(driver, "结果已记入同步记录");
    const saved = await driver.download(() => driver.clickButton("导出回执"));
    const receipt = JSON.parse(saved.data.toString("utf8")) as { id: string; results: unknown[] };
    expect(saved.name).toBe("Zarn-同步回执-" + receipt.id + ".json");
    expect(receipt.results).toHaveLength(3);

    await driver.goto();
    await driver.clickButton("同步记录");
    await waitVisible(driver, "section[aria-label='同步记录'] [data-record]");
    expect(await driver.evaluate(() => document.querySelector("[data-record]")?.getAttribute("data-record"))).toBe(receipt.id);
    await driver.click("section[aria-label='同步记录'] [data-record]");
    await waitVisible(driver, "button@返回同步记录");
    await waitText(driver, "部分完成", "section[aria-label='同步结果'] h3");
    await driver.clickButton("返回同步记录");
    await waitUntil("the focus back on the record", async () => (await driver.evaluate(() => document.activeElement?.getAttribute("data-record"))) === receipt.id);
  });

  it("settles an apply whose commit answer was cut by verifying the target", async () => {
    const proxy = await startCutProxy();
    try {
      const cut = { ...into, connectionId: await connection("KingbaseES", proxy.port, "经代理的目标") };
      mysql("INSERT INTO " + tables[0] + " VALUES (" + (row + 10) + ", 'cut')");
      const planId = await plan(cut, [tables[0]!]);
      await proxy.arm("after");
      const apply = await settled((await task("apply_plan", { syncKind: "data", planId, tables: [tables[0]] })).id);
      expect(apply.status, apply.message).toBe("verification_required");

      await driver.goto();
      await driver.clickButton("打开待核验的同步");
      await waitText(driver, "写入状态待核验。请读回目标数据库后再继续。", "[role=alert]");
      await driver.clickButton("核验目标");
      await waitUntil("the result", () => isVisible(driver, "section[aria-label='同步结果']"), 30_000);
      await waitText(driver, "同步完成", "section[aria-label='同步结果'] h3");
      expect(await isVisible(driver, "button@核验目标")).toBe(false);
      const count = (side: string) => side.trim();
      expect(count(psql("SELECT count(*) FROM " + schema + "." + tables[0]))).toBe(
        count(execFileSync("mysql", [...mysqlArgs, "-N", "-e", "SELECT count(*) FROM " + tables[0]], { env: { ...process.env, MYSQL_PWD: servers.mysql.password }, encoding: "utf8" })),
      );
    } finally {
      await proxy.stop();
    }
  });
});
