import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startCutProxy, type CutProxy } from "./cutProxy";
import { openDesktop, type Desktop, type Screenshot, type Step } from "./desktop";
import { isVisible, waitUntil, waitVisible } from "./driver";
import { serverEnv, testServers } from "./servers";
import { readVersionPackageBytes } from "../../frontend/src/logic/versionPackage";

// Zarn as a user meets it: the real window under a window manager, worked through the pointer
// and the keyboard, with a screenshot of every step kept in the run's folder. The database
// servers' tables are prepared, and results the page cannot show are checked, through their
// own command-line clients.
const { mysql, pg } = testServers();
const SOURCE_DB = "acc_src";
const SCHEMA = "acc";
const RULES = "acc rules";

const mariadb = (sql: string) =>
  execFileSync("mariadb", ["-h", mysql.host, "-P", mysql.port, "-u", mysql.user, "-N", "--batch", "-e", sql], {
    env: { ...process.env, MYSQL_PWD: mysql.password },
    encoding: "utf8",
  });
const psql = (sql: string) =>
  execFileSync("psql", ["-h", pg.host, "-p", serverEnv("PG_PORT"), "-U", pg.user, "-d", pg.database, "-v", "ON_ERROR_STOP=1", "-qAt", "-c", sql], {
    env: { ...process.env, PGPASSWORD: pg.password, PGOPTIONS: "--client-min-messages=warning" },
    encoding: "utf8",
  });

// The three connections as a user would paste them, one form of connection string each.
const connections = [
  {
    engine: "OceanBase",
    name: "ob acc",
    port: mysql.port,
    text: `${mysql.user}:${mysql.password}@tcp(${mysql.host}:${mysql.port})/${SOURCE_DB}?timeout=5s`,
    database: SOURCE_DB,
  },
  {
    engine: "KingbaseES",
    name: "kb acc",
    port: pg.kingbasePort,
    text: `host=${pg.host} port=${pg.kingbasePort} user=${pg.user} password='${pg.password}' dbname=${pg.database}`,
    database: pg.database,
  },
  {
    engine: "openGauss",
    name: "og acc",
    port: pg.openGaussPort,
    text: `postgresql://${pg.user}:${pg.password}@${pg.host}:${pg.openGaussPort}/${pg.database}?connect_timeout=5`,
    database: pg.database,
  },
];

describe("the desktop, as a user works it", () => {
  let desktop: Desktop;

  beforeAll(async () => {
    mariadb(`DROP DATABASE IF EXISTS ${SOURCE_DB}; CREATE DATABASE ${SOURCE_DB}; USE ${SOURCE_DB};
      CREATE TABLE acc_orders (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, note VARCHAR(100), placed DATE) COMMENT '订单';
      CREATE TABLE acc_items (id INT PRIMARY KEY, label VARCHAR(40));
      INSERT INTO acc_orders VALUES (1, 'first', 'n1', '2026-01-02'), (2, 'second', NULL, NULL);
      INSERT INTO acc_items VALUES (1, 'one'), (2, 'two-old');`);
    psql(`DROP SCHEMA IF EXISTS ${SCHEMA} CASCADE; CREATE SCHEMA ${SCHEMA};
      CREATE TABLE ${SCHEMA}.acc_orders (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL);
      CREATE TABLE ${SCHEMA}.acc_items (id INT PRIMARY KEY, label VARCHAR(40));
      INSERT INTO ${SCHEMA}.acc_items VALUES (1, 'one'), (2, 'two'), (3, 'three');`);
    desktop = await openDesktop();
  });

  afterAll(async () => {
    if (desktop) console.log("acceptance screenshots in " + desktop.folder);
    await desktop?.stop();
    mariadb(`DROP DATABASE IF EXISTS ${SOURCE_DB}`);
    psql(`DROP SCHEMA IF EXISTS ${SCHEMA} CASCADE`);
  });

  // The logo, a dark mark on the light top bar, is on the screen where the page has it: the
  // window shows the page as it is, not a blank or stale surface.
  const logoShown = async (shot: Screenshot) => {
    const logo = await desktop.page().rect(".logo");
    const at = desktop.geometry();
    return shot.darkShare({ ...logo, x: at.x + logo.x, y: at.y + logo.y }, 80) > 0.3;
  };

  it("opens the window on the whole screen, showing the sync page", async () => {
    const shot = await desktop.step(
      "window-opens",
      async () => {
        const page = await desktop.launch();
        await waitVisible(page, "nav[aria-label='主导航']");
        await waitUntil("the window maximised", async () => desktop.geometry().width === 1400);
      },
      logoShown,
    );
    const page = desktop.page();
    expect(desktop.geometry()).toEqual({ x: 0, y: 0, width: 1400, height: 900 });
    expect([shot.width, shot.height]).toEqual([1400, 900]);
    expect(await page.title()).toBe("Zarn · 同步");
    expect(await isVisible(page, "[role=group][aria-label='窗口控制']")).toBe(true);
    expect(await isVisible(page, "header .new-connection")).toBe(true);
    // nothing dark where the page has only the light work area
    const main = await page.rect("main");
    expect(shot.darkShare({ x: main.x + 200, y: main.y + 200, width: 200, height: 200 }, 80)).toBe(0);
  });

  it("moves between pages with the pointer and the keyboard", async () => {
    const page = desktop.page();
    await desktop.step("versions-by-pointer", async () => {
      await desktop.clickButton("版本");
      await waitUntil("the versions page", async () => (await page.title()) === "Zarn · 版本");
    });
    expect(await page.evaluate(() => location.hash)).toBe("#/versions");
    // The clicked rail button keeps the focus; the next one is a Tab away.
    await desktop.step("rules-by-keys", async () => {
      await desktop.key("Tab");
      await desktop.key("Return");
      await waitUntil("the rules page", async () => (await page.title()) === "Zarn · 规则");
    });
    expect(await page.evaluate(() => document.querySelector("main")?.getAttribute("aria-label"))).toBe("规则");
  });

  const dialog: Step = "[role=dialog][aria-labelledby='connections-dialog-title']";
  const field = (label: string): Step[] => [dialog, ["label.field", label]];
  const inputValue = (label: string) =>
    desktop.page().evaluate((l: string) => (document.querySelector(`[aria-label='${l}']`) as HTMLInputElement | null)?.value ?? null, label);

  // Makes a connection in the dialog from a string pasted into it, tests and saves it.
  async function makeConnection(c: { engine: string; name: string; port: string; text: string; database: string }, shot: string) {
    await desktop.step(shot, async () => {
      await desktop.click("header .new-connection");
      await desktop.choose(field("数据库类型"), c.engine);
      await desktop.fill([...field("连接名称"), "input"], c.name);
      if (!(await desktop.shown(dialog, ".string-toggle[aria-expanded='true']"))) await desktop.clickAt(dialog, ".string-toggle");
      await desktop.clickAt(dialog, ["button", "=编辑连接字符串"]);
      // The string goes through the window's clipboard as a user's copy does: typed, cut out
      // and pasted back.
      await desktop.fill([dialog, "textarea[aria-label='自定义连接字符串']"], c.text);
      await desktop.key("ctrl+a", "ctrl+x");
      await waitUntil("the string cut out", async () => (await inputValue("自定义连接字符串")) === "");
      await desktop.key("ctrl+v");
      await waitUntil("the port read from the pasted string", async () => (await inputValue("端口")) === c.port);
      await desktop.clickAt(dialog, ["button", "=测试连接"]);
      await waitUntil("the test result", () => desktop.shown(dialog, ".test-result"), 20_000);
      expect(await desktop.textAt(dialog, ".test-result")).toContain("连接成功");
    });
    // the password left the pasted string for its own field
    expect(await desktop.textAt(dialog, ".string-panel")).not.toContain(pg.password);
    expect(await desktop.textAt(dialog, ".string-panel")).not.toContain(mysql.password);
    expect(await desktop.textAt(dialog, ".test-result")).toContain(" / " + c.database);
    await desktop.step(shot + "-saved", async () => {
      await desktop.clickAt(dialog, ["button", "=保存连接"]);
      await waitUntil("the saved notice", () => desktop.shown([".n-message", "已保存连接「" + c.name + "」"]));
    });
    expect(await desktop.shown(dialog)).toBe(false);
  }

  it("creates a connection of each engine from a pasted string, tests and saves it", async () => {
    for (const c of connections) await makeConnection(c, "connection-" + c.engine);
  });

  it("browses the OceanBase connection down to a table", async () => {
    const tree: Step = "[role=tree][aria-label='数据库对象树']";
    await desktop.step("browse-catalog", async () => {
      await desktop.clickButton("版本");
      // a MySQL-mode database is its own schema: its groups are right under it
      await desktop.clickAt(tree, "button[aria-label='展开 " + SOURCE_DB + "']");
      await desktop.clickAt(tree, "button[aria-label='展开 表']");
      await desktop.clickAt(tree, [".tree-node", "=acc_orders"]);
      await waitUntil("the table's fields", async () => (await desktop.textAt(".detail-body h3")).includes("4 列"));
    });
    expect(await desktop.textAt("nav[aria-label='当前对象路径']")).toContain("acc_orders");
    expect(await desktop.textAt(".detail-sub")).toContain("订单");
  });

  // Where the window puts what the page downloads: the user's download folder.
  const downloads = () => path.join(path.dirname(desktop.page().dataDir), "home", "Downloads");
  const draft: Step = "[role=tabpanel]:not([hidden])";

  it("exports a structure package of the table through the window's download, twice", async () => {
    await desktop.step("package-exported", async () => {
      // the table's own menu, from the keyboard
      await desktop.key("shift+F10");
      await desktop.clickAt(["[role=menuitem]", "生成离线结构包"]);
      await desktop.fill([draft, "input[aria-label='版本名称']"], "acc-v1");
      await desktop.clickAt(draft, ["button", "=生成并下载"]);
      await waitUntil("the package made", () => desktop.shown(draft, ".draft-result"), 30_000);
      await waitUntil("the package downloaded", async () => existsSync(path.join(downloads(), "acc-v1.zarn")));
    });
    expect(await desktop.textAt(draft, ".draft-result")).toMatch(/^已生成 acc-v1\.zarn · 1 项$/);
    // a second download of the same name keeps the first file and takes a free name
    await desktop.step("package-exported-again", async () => {
      await desktop.clickAt(draft, ["button", "=生成并下载"]);
      await waitUntil("the second package", async () => existsSync(path.join(downloads(), "acc-v1 (1).zarn")), 30_000);
    });
    const first = readVersionPackageBytes(new Uint8Array(readFileSync(path.join(downloads(), "acc-v1.zarn"))));
    expect(first).toMatchObject({ name: "acc-v1", engine: "OceanBase", packageKind: "structure" });
    expect(first.tables.map((t) => [t.name, t.columns.length])).toEqual([["acc_orders", 4]]);
    await waitUntil("the second download complete", async () => statSync(path.join(downloads(), "acc-v1 (1).zarn")).size > 0);
    expect(readdirSync(downloads()).sort()).toEqual(["acc-v1 (1).zarn", "acc-v1.zarn"]);
  });

  it("imports the package as the source of a sync through the window's file chooser", async () => {
    const source: Step = "section[aria-label='来源']";
    await desktop.step("package-imported", async () => {
      await desktop.clickButton("同步");
      await desktop.clickAt(source, "[role=group][aria-label='来源类型']", ["button", "离线"]);
      await desktop.clickAt(source, ["button.drop-area", "打开版本包"]);
      await desktop.chooseFile(source + " input[type=file]", path.join(downloads(), "acc-v1.zarn"));
      await waitUntil("the package opened", () => desktop.shown(source, "dl.summary .summary-name"), 30_000);
    });
    expect(await desktop.textAt(source, "dl.summary")).toMatch(/acc-v1\s+acc-v1\.zarn[\s\S]*OceanBase[\s\S]*ob acc[\s\S]*1 张表/);
  });

  const sync: Step = "section[data-page='sync']";
  const differences: Step = "section[aria-label='差异对象']";
  const inspector: Step = "section[aria-label='选中对象详情']";
  const result: Step = "section[aria-label='同步结果']";

  // The two ends of a sync, chosen from the lists as a user picks them.
  async function endpoints(source: [string, string, string], target: [string, string, string]) {
    const side = (name: string, label: string): Step[] => [sync, "section[aria-label='" + name + "']", ["label.field", label]];
    // a new sync starts from a version package; these run between live databases
    await desktop.clickAt(sync, "[role=group][aria-label='来源类型']", ["button", "=数据库"]);
    await desktop.choose(side("来源", "源连接"), source[0]);
    await waitUntil("the source's databases", async () => (await desktop.textAt(sync, "section[aria-label='来源'] dl")).includes(source[1]), 20_000);
    await desktop.choose(side("来源", "数据库"), source[1]);
    await desktop.choose(side("来源", "Schema"), source[2]);
    await desktop.choose(side("目标", "目标连接"), target[0]);
    await desktop.choose(side("目标", "数据库"), target[1]);
    await desktop.choose(side("目标", "Schema"), target[2]);
    const scope = target[1] === target[2] ? target[1] : target[1] + "." + target[2];
    await waitUntil("the target's scope", async () => (await desktop.textAt(sync, "section[aria-label='目标'] dl")).includes(scope), 20_000);
  }

  // Confirms the reviewed plan and runs it to its result.
  async function confirmAndRun(): Promise<string> {
    await desktop.clickAt(sync, ["button", "=检查并确认"]);
    await waitUntil("the confirmation", () => desktop.shown(sync, "section.confirm"));
    await desktop.clickAt(sync, ["button", "=开始同步"]);
    await waitUntil("the result", () => desktop.shown(result), 60_000);
    return desktop.textAt(result, "h3");
  }

  const columns = (table: string) =>
    psql(`SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) FROM information_schema.columns WHERE table_schema = '${SCHEMA}' AND table_name = '${table}'`).trim();

  it("syncs the structure from OceanBase to KingbaseES with one column change left out", async () => {
    await desktop.step("structure-review", async () => {
      await endpoints(["ob acc", SOURCE_DB, SOURCE_DB], ["kb acc", pg.database, SCHEMA]);
      await desktop.clickAt(sync, ["button", "=比对结构"]);
      await waitUntil("the differences", () => desktop.shown(differences), 60_000);
      await desktop.clickAt(differences, ["button", "=acc_orders"]);
      // of the two new columns, placed stays out
      await desktop.clickAt(inspector, "[role=checkbox][aria-label='同步 placed']");
      await waitUntil("placed left out", async () =>
        (await desktop.page().evaluate(() => document.querySelector("[role=checkbox][aria-label='同步 placed']")?.getAttribute("aria-checked"))) === "false",
      );
    });
    expect(await desktop.textAt(inspector, ".title")).toContain("acc_orders");
    expect(await desktop.page().evaluate(() => document.querySelector("[role=checkbox][aria-label='同步 note']")?.getAttribute("aria-checked"))).toBe("true");
    await desktop.step("structure-result", async () => {
      expect(await confirmAndRun()).toBe("同步完成");
    });
    expect(await desktop.textAt(result, "tbody")).toContain("acc_orders");
    expect(columns("acc_orders")).toBe("id integer, name character varying, note character varying");
  });

  it("syncs data from KingbaseES to OceanBase in upsert mode", async () => {
    await desktop.step("data-review", async () => {
      await desktop.clickAt(sync, ["button", "=新建同步"]);
      await desktop.clickAt(sync, "[role=group][aria-label='同步类型']", ["button", "=数据同步"]);
      await endpoints(["kb acc", pg.database, SCHEMA], ["ob acc", SOURCE_DB, SOURCE_DB]);
      await desktop.clickAt(sync, ["button", "=选择比对表"]);
      await desktop.clickAt(sync, "[role=checkbox][aria-label='选择全部可比对的表']");
      await desktop.clickAt(sync, ["button", "=比对所选"]);
      await waitUntil("the differences", () => desktop.shown(differences, "tr[data-table='acc_items']"), 60_000);
      await desktop.clickAt(differences, "[role=checkbox][aria-label='选择 acc_items']");
      await waitUntil("acc_items chosen", async () => (await desktop.textAt(sync, ".status-footer")).includes("1 张表"));
    });
    // upsert is the write mode unless changed; the stand-ins have no local field types, so
    // there is nothing to keep and no offer to keep it
    expect(await desktop.textAt(differences, "tr[data-table='acc_items'] .sub")).toMatch(/更新和插入\s*新增 1 行\s*更新 1 行/);
    expect(await desktop.shown(inspector, ".kept")).toBe(false);
    await desktop.step("data-confirm", async () => {
      await desktop.clickAt(sync, ["button", "=检查并确认"]);
      await waitUntil("the confirmation", () => desktop.shown(sync, "section.confirm"));
    });
    expect(await desktop.textAt(sync, "section.confirm .confirm-summary")).toBe("1 张表 · 新增 1 行 · 更新 1 行");
    expect(await desktop.textAt(sync, "section.confirm tbody")).toContain("更新和插入（按主键 INSERT 或 UPDATE）");
    await desktop.step("data-result", async () => {
      await desktop.clickAt(sync, ["button", "=开始同步"]);
      await waitUntil("the result", () => desktop.shown(result), 60_000);
    });
    expect(await desktop.textAt(result, "h3")).toBe("同步完成");
    expect(mariadb(`SELECT id, label FROM ${SOURCE_DB}.acc_items ORDER BY id`)).toBe("1\tone\n2\ttwo\n3\tthree\n");
  });

  it("settles an apply whose commit answer was cut by verifying the target", async () => {
    let proxy: CutProxy | undefined;
    try {
      proxy = await startCutProxy(pg.host, pg.kingbasePort);
      const through = "kb cut";
      const text = `host=${pg.host} port=${proxy.port} user=${pg.user} password='${pg.password}' dbname=${pg.database}`;
      await makeConnection({ engine: "KingbaseES", name: through, port: proxy.port, text, database: pg.database }, "connection-through-proxy");
      mariadb(`INSERT INTO ${SOURCE_DB}.acc_items VALUES (4, 'four')`);
      await desktop.step("cut-review", async () => {
        await desktop.clickAt(sync, ["button", "=新建同步"]);
        await endpoints(["ob acc", SOURCE_DB, SOURCE_DB], [through, pg.database, SCHEMA]);
        await desktop.clickAt(sync, ["button", "=选择比对表"]);
        await desktop.clickAt(sync, "[role=checkbox][aria-label='选择全部可比对的表']");
        await desktop.clickAt(sync, ["button", "=比对所选"]);
        await waitUntil("the differences", () => desktop.shown(differences, "tr[data-table='acc_items']"), 60_000);
        await desktop.clickAt(differences, "[role=checkbox][aria-label='选择 acc_items']");
        await desktop.clickAt(sync, ["button", "=检查并确认"]);
        await waitUntil("the confirmation", () => desktop.shown(sync, "section.confirm"));
      });
      expect(await desktop.textAt(sync, "section.confirm .confirm-summary")).toMatch(/^1 张表 · 新增 1 行/);
      await proxy.arm("after");
      await desktop.step("cut-awaiting-verification", async () => {
        await desktop.clickAt(sync, ["button", "=开始同步"]);
        await waitUntil("the verify button", () => desktop.shown(sync, ["button", "=核验目标"]), 60_000);
      });
      expect(await desktop.textAt("[role=alert]")).toContain("写入状态待核验。请读回目标数据库后再继续。");
      await desktop.step("cut-verified", async () => {
        await desktop.clickAt(sync, ["button", "=核验目标"]);
        await waitUntil("the verified result", async () => (await desktop.shown(result)) && !(await desktop.shown(sync, ["button", "=核验目标"])), 30_000);
      });
      expect(await desktop.textAt(result, "h3")).toBe("同步完成");
      expect(await desktop.textAt(result, "tbody")).toMatch(/acc_items\s+已核验/);
      expect(psql(`SELECT string_agg(id || ' ' || label, ', ' ORDER BY id) FROM ${SCHEMA}.acc_items`).trim()).toBe("1 one, 2 two, 3 three, 4 four");
    } finally {
      await proxy?.stop();
    }
  });

  it("lists the runs in the history and saves a run's receipt", async () => {
    const history: Step = "section[aria-label='同步记录']";
    await desktop.step("history", async () => {
      await desktop.clickAt(sync, ["button", "=同步记录"]);
      await waitUntil("the history's runs", () => desktop.shown(history, "tbody tr"));
    });
    // newest first: the verified run, the data run, the structure run
    const rows = (await desktop.textAt(history, "tbody")).split("\n").filter((line) => line.includes("acc"));
    expect(rows).toHaveLength(3);
    expect(rows[0]).toMatch(/数据同步\s+kb cut \/ zarn_test\.acc/);
    expect(rows[2]).toMatch(/结构同步\s+kb acc \/ zarn_test\.acc/);
    const before = new Set(readdirSync(downloads()));
    await desktop.step("receipt-saved", async () => {
      await desktop.clickAt(history, ["button", "=查看结果"]);
      await waitUntil("the record", () => desktop.shown(result));
      await desktop.clickAt(history, ["button", "=导出回执"]);
      await waitUntil("the receipt downloaded", async () =>
        readdirSync(downloads()).find((name) => !before.has(name) && statSync(path.join(downloads(), name)).size > 0),
      );
    });
    expect(await desktop.textAt(result, "h3")).toBe("同步完成");
    const saved = readdirSync(downloads()).filter((name) => !before.has(name));
    expect(saved).toHaveLength(1);
    const receipt = JSON.parse(readFileSync(path.join(downloads(), saved[0]!), "utf8")) as {
      id: string;
      status: string;
      results: { table: string }[];
    };
    expect(saved[0]).toBe("Zarn-同步回执-" + receipt.id + ".json");
    expect(receipt).toMatchObject({ status: "success", results: [expect.objectContaining({ table: "acc_items" })] });
    await desktop.clickAt(history, ["button", "=返回同步"]);
  });

  const rulesPanel: Step = "[id^='rules-panel-']";
  // What the editor's mapping rows hold, as the screen shows them: the row's number, then its
  // source, condition and target.
  const mappingRows = () =>
    desktop.page().evaluate(() =>
      [...document.querySelectorAll<HTMLElement>("[id^='rules-panel-'] tr[data-row]")]
        .filter((row) => row.offsetParent !== null)
        .map((row) => [row.dataset.row ?? "", ...[...row.querySelectorAll("input")].slice(0, 3).map((input) => input.value)]),
    );

  it("copies a built-in rule set, changes a mapping and saves it", async () => {
    await desktop.step("rules-copied", async () => {
      await desktop.clickButton("规则");
      await desktop.clickAt([".rules-rail__set", "内置规则"]);
      await desktop.clickAt(rulesPanel, ["button", "=复制为自定义"]);
      await waitUntil("the copy's editor", () => desktop.shown(rulesPanel, ["h2,h3", "复制规则集"]));
    });
    // the copy's DATE mapping is turned to TIMESTAMP
    const date = (await mappingRows()).find((row) => row[1] === "DATE");
    expect(date?.slice(1)).toEqual(["DATE", "", "DATE"]);
    await desktop.step("rules-saved", async () => {
      await desktop.fill([rulesPanel, "input[aria-label='规则集名称']"], RULES);
      await desktop.fill([rulesPanel, `input[aria-label='映射 ${date![0]} 目标类型']`], "TIMESTAMP");
      await desktop.clickAt(rulesPanel, ["button", "=保存规则集"]);
      await waitUntil("the saved notice", () => desktop.shown(["[role=status]", "已保存「" + RULES + "」。"]));
    });
    expect(await desktop.textAt(rulesPanel, "h2,h3")).toBe(RULES);
    expect(await desktop.textAt(rulesPanel, ["tr", "保留年月日"])).toMatch(/^DATE\s+TIMESTAMP\s/);
  });

  it("compares with the edited rule set, whose plan takes the edited type", async () => {
    await desktop.step("rules-used", async () => {
      await desktop.clickButton("同步");
      await desktop.clickAt(sync, ["button", "=新建同步"]);
      await desktop.clickAt(sync, "[role=group][aria-label='同步类型']", ["button", "=结构同步"]);
      await endpoints(["ob acc", SOURCE_DB, SOURCE_DB], ["kb acc", pg.database, SCHEMA]);
      await desktop.choose([sync, "section[aria-label='目标']", ["label.field", "字段类型规则"]], RULES);
      await desktop.clickAt(sync, ["button", "=比对结构"]);
      await waitUntil("the differences", () => desktop.shown(differences), 60_000);
      await desktop.clickAt(differences, ["button", "=acc_orders"]);
      await waitUntil("the placed field", () => desktop.shown(inspector, "tr[data-field='placed']"));
    });
    expect(await desktop.textAt(sync, ["span.muted", "字段类型规则"])).toBe("字段类型规则 " + RULES);
    expect(await desktop.textAt(inspector, "tr[data-field='placed']")).toMatch(/placed\s+date\s+—\s+TIMESTAMP\s/);
    await desktop.clickAt(sync, ["button", "=返回选择"]);
  });

  const theme = () => desktop.page().evaluate(() => document.documentElement.getAttribute("data-theme"));
  // The work area, away from any text, is dark on the screen.
  const darkScreen = async (shot: Screenshot) => {
    const main = await desktop.page().rect("main");
    return shot.darkShare({ x: main.x + main.width - 300, y: main.y + main.height - 200, width: 200, height: 100 }, 80) > 0.95;
  };

  it("switches the colour mode to dark in the settings, and the window shows it", async () => {
    await desktop.step(
      "settings-dark",
      async () => {
        await desktop.clickButton("设置");
        await desktop.clickAt("[role=radiogroup][aria-label='颜色模式']", ["[role=radio]", "深色"]);
        await waitUntil("the dark theme", async () => (await theme()) === "dark");
      },
      darkScreen,
    );
    expect(await desktop.page().evaluate(() => document.querySelector("[role=radio][aria-checked='true']")?.getAttribute("data-mode"))).toBe("dark");
  });

  it("closes the window and reopens it on the same profile with everything kept", async () => {
    await desktop.step("window-closed", async () => {
      await desktop.closeWindow();
    });
    await desktop.step(
      "window-reopened",
      async () => {
        const page = await desktop.launch();
        await waitVisible(page, "nav[aria-label='主导航']");
      },
      darkScreen,
    );
    expect(await theme()).toBe("dark");
    // the connections, with their passwords gone with the program
    await desktop.step("reopened-connections", async () => {
      await desktop.clickButton("版本");
      await waitUntil("the connections", async () => (await desktop.textAt(".catalog-count")) === "4 个连接");
    });
    const tree = await desktop.textAt("[role=tree][aria-label='数据库对象树']");
    for (const name of ["ob acc", "kb acc", "og acc", "kb cut"]) expect(tree).toContain(name);
    // the history
    await desktop.step("reopened-history", async () => {
      await desktop.clickButton("同步");
      await desktop.clickAt(sync, ["button", "=同步记录"]);
      await waitUntil("the history's runs", () => desktop.shown("section[aria-label='同步记录'] tbody tr"));
    });
    expect((await desktop.textAt("section[aria-label='同步记录'] tbody")).split("\n").filter((line) => line.includes("acc"))).toHaveLength(3);
    // the rule set, with its edited mapping
    await desktop.step("reopened-rules", async () => {
      await desktop.clickButton("规则");
      await desktop.clickAt([".rules-rail__set", RULES]);
      await waitUntil("the rule set", () => desktop.shown(rulesPanel, ["tr", "保留年月日"]));
    });
    expect(await desktop.textAt(rulesPanel, ["tr", "保留年月日"])).toMatch(/^DATE\s+TIMESTAMP\s/);
  });
});
