import { describe, expect, it, vi } from "vitest";
import { nextTick } from "vue";
import type { Connection, RuleSet } from "../../api/records";
import type { Task, TaskRequest } from "../../api/tasks";
import { createWorkspaceStore } from "../../stores/workspace";
import type { PlanTable } from "../../logic/plan";
import { CHANGED_ENDPOINTS, connectionSignature, createSyncPage, scopeText, type CompareResult } from "./syncPage";
import { structurePlan } from "./planFixture.test-data";

const connection = (id: string, engine: Connection["engine"]): Connection => ({
  id,
  name: id,
  engine,
  host: "127.0.0.1",
  port: 1,
  username: "u",
  databases: ["app"],
  version: "",
  mode: "",
});

const rule = (id: string, builtIn: boolean): RuleSet => ({
  id,
  name: "规则 " + id,
  sourceEngine: "OceanBase",
  targetEngine: "KingbaseES",
  builtIn,
  sourceVersion: "",
  targetVersion: "",
  mode: "",
  mappings: [],
});

const snapshot = { id: "s1", name: "快照", engine: "OceanBase", connectionName: "ob", database: "app", schema: "app", createdAt: "", tables: [] };

// A page whose endpoints are ready: an online OceanBase source and a KingbaseES target, with
// their catalogs already in the store; `answers` are the compare results handed out in turn.
function readyPage(answers: (CompareResult | undefined)[], kind: "structure" | "data" = "structure") {
  const store = createWorkspaceStore();
  store.state.connections = [connection("ob", "OceanBase"), connection("kb", kind === "data" ? "OceanBase" : "KingbaseES")];
  store.state.catalogs = {
    ob: [{ name: "app", schemas: [{ name: "app", tables: [] }] }],
    kb: [{ name: "app", schemas: [{ name: "public", tables: [] }] }],
  };
  store.state.ruleSets = [rule("mine", false), rule("builtin", true)];
  const requests: TaskRequest[] = [];
  const createTask = vi.fn(async (request: TaskRequest): Promise<Task> => {
    requests.push(request);
    return { id: "t", status: "succeeded", version: 1, result: answers.shift() };
  });
  const page = createSyncPage({ store, createTask, upload: async () => "u1" });
  const s = page.state;
  if (kind === "data") s.kind = "data";
  s.sourceMode = "online";
  s.source = { connectionId: "ob", database: "app", schema: "app" };
  s.target = { connectionId: "kb", database: "app", schema: "public" };
  return { store, page, s, requests };
}

const result = (tables: PlanTable[], planId = "p1"): CompareResult => ({ planId, snapshot, tables });

describe("sync page: texts and signatures", () => {
  it.each([
    ["app", "public", "app.public"],
    ["app", "app", "app"],
    ["app", "", "app"],
    ["", "", ""],
  ])("the scope %s / %s reads %j", (database, schema, text) => {
    expect(scopeText(database, schema)).toBe(text);
  });

  it("signs a scope with its connection, and with nulls once the connection is gone", () => {
    const scope = { connectionId: "kb", database: "app", schema: "public" };
    expect(connectionSignature(scope, connection("kb", "KingbaseES"))).toBe(
      '[{"connectionId":"kb","database":"app","schema":"public"},"KingbaseES","","127.0.0.1",1,"u"]',
    );
    expect(connectionSignature(scope, undefined)).toBe('[{"connectionId":"kb","database":"app","schema":"public"},null,null,null,null,null]');
  });
});

describe("sync page: endpoints and comparing", () => {
  it("needs a rule set across engines, takes the built-in one and sends it with the fallback", async () => {
    const { page, s, requests } = readyPage([result(structurePlan())]);
    await nextTick();
    expect(page.ruleRequired.value).toBe(true);
    expect(s.ruleSetId).toBe("builtin");
    s.ruleSetId = "mine";
    expect(page.compareAllowed.value).toBe(true);
    page.primaryConfigure();
    await vi.waitFor(() => expect(s.step).toBe("difference"));
    expect(requests[0]).toMatchObject({ kind: "compare_structure", tables: [], rule: { id: "mine" }, fallback: { id: "builtin" } });
    expect(requests[0]!.snapshotId).toBeUndefined();
    // every applicable table with a default action starts selected
    expect(page.workspace.state.selection.selectedTables).toEqual(["orders", "customers"]);
    expect(page.workspace.state.focusedTable).toBe("orders");
  });

  it("refuses the same scope on both sides", () => {
    const { page, s } = readyPage([]);
    s.target = { ...s.source };
    expect(page.sameScope.value).toBe(true);
    expect(page.compareAllowed.value).toBe(false);
  });

  it("stops on a type review, and drops it when a setting changes", async () => {
    const tables = structurePlan();
    tables[0]!.decimalPrecisionIssues = [
      { table: "orders", column: "amount", sourceType: "DECIMAL(70,2)", targetType: "NUMERIC(70,2)", targetEngine: "KingbaseES", reason: "精度最多 38" },
    ];
    const { page, s } = readyPage([result(tables), result(structurePlan(), "p2")]);
    await nextTick();
    page.primaryConfigure();
    await vi.waitFor(() => expect(s.pendingReview).not.toBeNull());
    expect(s.step).toBe("configure");
    expect(page.reviewIssues.value).toEqual([
      { field: "orders.amount", sourceType: "DECIMAL(70,2)", targetType: "NUMERIC(70,2)", reason: "KingbaseES · 精度最多 38" },
    ]);
    s.ruleSetId = "mine";
    await nextTick();
    expect(s.pendingReview).toBeNull();
    // continuing after the change compares again rather than installing the old answer
    page.primaryConfigure();
    await vi.waitFor(() => expect(s.planId).toBe("p2"));
  });

  it("sends a changed endpoint back to the start instead of confirming or keeping fields", async () => {
    const { store, page, s } = readyPage([result(structurePlan())]);
    await nextTick();
    page.primaryConfigure();
    await vi.waitFor(() => expect(s.step).toBe("difference"));
    store.state.connections[1] = { ...store.state.connections[1]!, host: "elsewhere" };
    page.toConfirm();
    expect(s.step).toBe("difference");
    page.startRun();
    expect(s.step).toBe("configure");
    expect(s.notice).toBe(CHANGED_ENDPOINTS);
    expect(s.tables).toEqual([]);
  });

  it("fails a kept-field comparison that still inserts, leaving the result on screen", async () => {
    const table = (data: PlanTable["data"]): PlanTable => ({
      name: "items",
      source: { name: "items", kind: "table", columns: [] },
      target: { name: "items", kind: "table", columns: [] },
      data,
      dataIssues: [],
      preservableFields: ["note"],
      preservedFields: ["note"],
    });
    const { store, page, s, requests } = readyPage(
      [result([table([{ key: "[1]", status: "insert" }])]), result([table([{ key: "[1]", status: "insert" }])], "p2")],
      "data",
    );
    store.state.catalogs.ob![0]!.schemas![0]!.tables = [{ name: "items", kind: "table" }];
    store.state.catalogs.kb![0]!.schemas![0]!.tables = [{ name: "items", kind: "table" }];
    page.primaryConfigure();
    expect(s.step).toBe("scope");
    page.toggleChecked("items");
    page.compareChecked();
    await vi.waitFor(() => expect(s.step).toBe("difference"));
    expect(page.workspace.state.selection.selectedTables).toEqual([]);

    await page.toggleKeptFields("items");
    expect(requests[1]!.preserveLocalFields).toEqual({ items: true });
    expect(s.notice).toBe("items 的比对结果未确认仅更新已有记录，请重新比对。");
    expect(s.planId).toBe("p1");
    expect(s.keptFields).toEqual([]);
  });
});

describe("sync page: new sync", () => {
  it("starts over with empty sides and an offline source, keeping the kind, and refuses while a run goes", async () => {
    const { page, s } = readyPage([result(structurePlan())], "data");
    await page.startCompare([], "default");
    expect(s.planId).toBe("p1");
    s.step = "result";
    s.history.open = true;
    s.run.running = true;
    page.newSync();
    expect(s.step).toBe("result");
    s.run.running = false;
    const before = { generation: s.generation, pkg: s.pkg.counter, source: s.sides.source.counter, target: s.sides.target.counter };
    page.newSync();
    expect([s.step, s.kind, s.sourceMode, s.planId, s.tables.length, s.history.open]).toEqual(["configure", "data", "offline", "", 0, false]);
    expect([s.source, s.target]).toEqual([
      { connectionId: "", database: "", schema: "" },
      { connectionId: "", database: "", schema: "" },
    ]);
    expect([s.generation, s.pkg.counter, s.sides.source.counter, s.sides.target.counter]).toEqual([
      before.generation + 1,
      before.pkg + 1,
      before.source + 1,
      before.target + 1,
    ]);
  });
});

describe("sync page: version packages", () => {
  const structureTable = { name: "a", kind: "table", includeStructure: true, columns: [] };
  const dataTable = { name: "b", kind: "table", includeData: true, rows: [{ id: 1 }] };
  const validated = (tables: object[], id: string) => ({ snapshotId: id, snapshot: { ...snapshot, id, tables } });

  function packagePage(answers: object[]) {
    const store = createWorkspaceStore();
    const requests: TaskRequest[] = [];
    const createTask = vi.fn(async (request: TaskRequest): Promise<Task> => {
      requests.push(request);
      return { id: "t", status: "succeeded", version: 1, result: answers.shift() };
    });
    const upload = vi.fn(async () => "up-" + requests.length);
    return { page: createSyncPage({ store, createTask, upload }), requests, upload };
  }
  const file = (name: string) => new File(["x"], name);

  it("refuses a package without the sync kind's content and keeps the one already open", async () => {
    const { page, requests } = packagePage([validated([structureTable], "s1"), validated([dataTable], "s2")]);
    await page.openPackage(file("one.zarn"));
    expect(requests[0]).toMatchObject({ kind: "validate_package", syncKind: "structure", uploadId: "up-0" });
    expect(page.state.pkg.opened?.fileName).toBe("one.zarn");
    expect(page.sourceReady.value).toBe(true);
    await page.openPackage(file("data.zarn"));
    expect(page.packageErrorText()).toBe("请选择离线结构包。 仍使用已打开的版本包「one.zarn」。");
    expect(page.state.pkg.opened?.snapshotId).toBe("s1");
  });

  it("says why a package failed, and closes a structure-only package when switching to data", async () => {
    const { page } = packagePage([undefined as never, validated([structureTable], "s1")]);
    await page.openPackage(file("bad.zarn"));
    expect(page.packageErrorText()).toBe("版本包校验失败。");
    await page.openPackage(file("one.zarn"));
    page.switchKind("data");
    expect(page.state.pkg.opened).toBeNull();
    expect(page.offlineName.value).toBe("离线数据包");
  });
});
