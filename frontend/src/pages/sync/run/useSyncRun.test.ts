import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { reactive } from "vue";
import type { SyncRecord, TableResult } from "../../../api/records";
import type { Task, TaskProgress, TaskRequest } from "../../../api/tasks";
import type { PlanTable } from "../../../logic/plan";
import {
  applyTaskUpdate,
  hidesInserts,
  insertsText,
  newRunState,
  recordMetrics,
  remainingTables,
  resultMessage,
  resumableTasks,
  structureColumns,
  writeModeName,
  type RunState,
} from "./runBookkeeping";
import { useSyncRun, type RunHost, type RunServices } from "./useSyncRun";
import { entry } from "./runFixture.test-data";


const record = (more: Partial<SyncRecord> = {}): SyncRecord => ({
  id: "rec-1",
  label: "orders 同步",
  kind: "data",
  source: "src",
  target: "金仓 / app.public",
  createdAt: "2026-12-01T08:00:00Z",
  status: "success",
  applied: 2,
  skipped: 0,
  rowsInserted: 3,
  rowsUpdated: 1,
  results: [entry("a", "applied", { inserts: 3 }), entry("b", "applied", { updates: 1 })],
  ...more,
});

const planTable = (name: string, target?: string): PlanTable =>
  ({ name, source: { name }, target: target ? { name, kind: target } : undefined }) as PlanTable;

let version = 0;
const task = (more: Partial<Task>): Task => ({ id: "t1", kind: "apply_plan", status: "running", version: ++version, ...more });

// A service whose task reports the given updates one second apart, then finishes with the last;
// later tasks play the next scripts.
function scriptedServices(updates: Partial<Task>[], later: Partial<Task>[][] = []) {
  const requests: TaskRequest[] = [];
  const stops: string[] = [];
  let plays = 0;
  const play = (onProgress?: TaskProgress) =>
    new Promise<Task>((resolve) => {
      const script = plays++ === 0 ? updates : (later[plays - 2] ?? updates);
      script.forEach((update, i) =>
        setTimeout(() => {
          const t = task(update);
          if (i === script.length - 1) resolve(t);
          else onProgress?.(t);
        }, 1000 * (i + 1)),
      );
    });
  const services: RunServices = {
    createTask: vi.fn((request: TaskRequest, onProgress?: TaskProgress) => {
      requests.push(request);
      return play(onProgress);
    }),
    watchTask: vi.fn((_id: string, onProgress?: TaskProgress) => play(onProgress)),
    listTasks: vi.fn(() => Promise.resolve([task({ id: "t9", status: "verification_required" })])),
    stopTask: vi.fn((id: string) => {
      stops.push(id);
      return Promise.resolve();
    }),
    loadWorkspace: vi.fn(() => Promise.resolve()),
    saveJsonFile: vi.fn((name: string) => Promise.resolve(name)),
  };
  return { services, requests, stops };
}

function host(more: Partial<RunHost> = {}): RunHost {
  return {
    kind: () => "data",
    planId: () => "plan-1",
    planTables: () => [planTable("a", "table"), planTable("b")],
    applySet: () => ["a", "b"],
    selectedActions: () => [],
    endpointsChanged: () => false,
    hasSnapshot: () => true,
    showResult: vi.fn(),
    reloadTargetCatalog: vi.fn(),
    compareRemaining: vi.fn(),
    ...more,
  };
}

function setup(updates: Partial<Task>[], hostMore: Partial<RunHost> = {}, later: Partial<Task>[][] = []) {
  const state = reactive<RunState>(newRunState());
  const scripted = scriptedServices(updates, later);
  const h = host(hostMore);
  return { state, h, ...scripted, run: useSyncRun(state, h, scripted.services) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("run rows from task updates", () => {
  it("moves each table from waiting through the task's phase to its result word", async () => {
    const finished = record({ results: [entry("a", "applied", { message: "写入 3 行" }), entry("b", "failed", { message: "坏值" })] });
    const { state, run, h, services } = setup([
      { current: "a", phase: "写入数据", completed: 0 },
      { current: "b", phase: "读回核验", completed: 1, result: { results: [entry("a", "applied", { message: "写入 3 行" })] } },
      { current: "b", status: "partially_applied", completed: 2, result: { ...finished, status: "partial" } },
    ]);
    const done = run.startApply();
    expect(state.run.running).toBe(true);
    expect(h.showResult).toHaveBeenCalled();
    expect(state.run.rows).toEqual([
      { table: "a", stage: "等待执行", message: "" },
      { table: "b", stage: "等待执行", message: "" },
    ]);
    expect(run.canStop.value).toBe(false);

    await vi.advanceTimersByTimeAsync(1000);
    expect(state.run.rows.map((r) => r.stage)).toEqual(["写入数据", "等待执行"]);
    expect(run.current.value?.table).toBe("a");
    expect(run.canStop.value).toBe(true);

    await vi.advanceTimersByTimeAsync(1000);
    expect(state.run.rows).toEqual([
      { table: "a", stage: "已核验", message: "写入 3 行" },
      { table: "b", stage: "读回核验", message: "" },
    ]);
    expect(run.verified.value).toBe(1);
    expect(run.percent.value).toBe(50);

    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(state.run.running).toBe(false);
    expect(state.run.rows.map((r) => r.stage)).toEqual(["已核验", "失败"]);
    expect(state.run.record?.status).toBe("partial");
    expect(state.notice).toBe("");
    expect(services.loadWorkspace).toHaveBeenCalledOnce();
    expect(h.reloadTargetCatalog).toHaveBeenCalledOnce();
    expect(run.resumable.value.map((t) => t.id)).toEqual(["t9"]);
  });

  it("adds a row for a reported table the run did not list, and keeps only the latest update", () => {
    const state = newRunState();
    applyTaskUpdate(state.run, task({ current: "x", phase: "建表", completed: 2, status: "stop_requested" }));
    applyTaskUpdate(state.run, task({ current: "x", phase: "写入数据", completed: 3 }));
    expect(state.run.rows).toEqual([{ table: "x", stage: "写入数据", message: "" }]);
    expect(state.run.completed).toBe(3);
    expect(state.run.stopRequested).toBe(true);
  });

  it("sends the apply set with the columns of tables that exist on the target", async () => {
    const { run, requests } = setup([{ status: "succeeded", result: record() }], {
      kind: () => "structure",
      applySet: () => ["a", "b"],
      selectedActions: (t) => (t.name === "a" ? [{ label: "加列", sql: "", column: "c1" }, { label: "改注释", sql: "" }] : []),
    });
    const done = run.startApply();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(requests).toEqual([
      { kind: "apply_plan", syncKind: "structure", planId: "plan-1", tables: ["a", "b"], structureColumns: { a: ["c1"] } },
    ]);
  });

  it.each([
    ["no plan id", { planId: () => "" }],
    ["an empty apply set", { applySet: () => [] }],
    ["changed endpoints", { endpointsChanged: () => true }],
  ] as const)("starts nothing with %s", async (_name, more) => {
    const { run, services, state } = setup([{ status: "succeeded", result: record() }], more);
    await run.startApply();
    expect(services.createTask).not.toHaveBeenCalled();
    expect(state.run.running).toBe(false);
  });
});

describe("run endings", () => {
  it.each([
    ["failed without a record", { status: "failed", message: "目标连接失败" }, "目标连接失败", false],
    ["cancelled without a message", { status: "cancelled" }, "同步未执行。", false],
    ["failed with a record", { status: "failed", message: "同步记录保存失败", result: record() }, "同步记录保存失败", true],
    ["cancelled with a record", { status: "cancelled", result: record({ status: "cancelled" }) }, "同步任务已取消。", true],
    ["succeeded", { status: "succeeded", result: record() }, "", true],
  ] as const)("%s shows the notice %j", async (_name, end, notice, hasRecord) => {
    const { run, state, services } = setup([{ current: "a", phase: "写入数据" }, end]);
    const done = run.startApply();
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(state.notice).toBe(notice);
    expect(state.run.record !== null).toBe(hasRecord);
    expect(services.loadWorkspace).toHaveBeenCalledTimes(hasRecord ? 1 : 0);
  });

  it("leaves an uncertain commit awaiting verification until a verify gives a record", async () => {
    const { run, state, requests, h } = setup(
      [{ current: "a", status: "verification_required", message: "提交结果未知" }],
      {},
      [[{ id: "v1", kind: "verify_plan", status: "verification_required" }], [{ id: "v2", kind: "verify_plan", status: "succeeded", result: record() }]],
    );
    const applied = run.startApply();
    await vi.advanceTimersByTimeAsync(1000);
    await applied;
    expect(state.run.verificationTaskId).toBe("t1");
    expect(state.notice).toBe("写入状态待核验。请读回目标数据库后再继续。");
    expect(state.run.record).toBeNull();
    expect(h.reloadTargetCatalog).not.toHaveBeenCalled();
    expect(run.canRecompare.value).toBe(false);

    const unsettled = run.verify();
    await vi.advanceTimersByTimeAsync(1000);
    await unsettled;
    expect(state.run.verificationTaskId).toBe("t1");

    const verified = run.verify();
    await vi.advanceTimersByTimeAsync(1000);
    await verified;
    expect(state.run.record?.id).toBe("rec-1");
    expect(requests[2]).toEqual({ kind: "verify_plan", syncKind: "data", originalTaskId: "t1" });
    expect(state.run.verificationTaskId).toBe("");
    expect(run.canRecompare.value).toBe(true);
  });

  it("a resumed task that already awaits verification ends at once without rows", async () => {
    const { run, state, services } = setup([{ id: "t7", status: "verification_required" }]);
    state.run.rows = [{ table: "old", stage: "已核验", message: "" }];
    const done = run.resume("t7");
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(services.watchTask).toHaveBeenCalledWith("t7", expect.any(Function));
    expect(state.run.rows).toEqual([]);
    expect(state.run.verificationTaskId).toBe("t7");
    expect(state.notice).toBe("写入状态待核验。请读回目标数据库后再继续。");
  });

  it("a task the service forgot fails the run with the request's message", async () => {
    const { run, state, services } = setup([]);
    services.watchTask = vi.fn(() => Promise.reject(new Error("任务不存在")));
    await run.resume("gone");
    expect(state.notice).toBe("任务不存在");
    expect(state.run.running).toBe(false);
    expect(services.loadWorkspace).not.toHaveBeenCalled();
  });

  it("refuses a second start while a run goes", async () => {
    const { run, services } = setup([{ current: "a" }, { status: "succeeded", result: record() }]);
    const first = run.startApply();
    await run.startApply();
    await run.resume("t2");
    expect(services.createTask).toHaveBeenCalledOnce();
    expect(services.watchTask).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2000);
    await first;
  });
});

describe("stop requests", () => {
  it("is sent once for the task, and says so until the task ends", async () => {
    const { run, state, stops } = setup([{ current: "a" }, { current: "a", status: "stop_requested" }, { status: "cancelled", result: record() }]);
    const done = run.startApply();
    await run.stop();
    expect(stops).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    await run.stop();
    expect(state.run.stopRequested).toBe(true);
    await run.stop();
    expect(stops).toEqual(["t1"]);
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(run.canStop.value).toBe(false);
  });

  it("a refused stop clears the request and the run goes on", async () => {
    const { run, state, services } = setup([{ current: "a" }, { status: "succeeded", result: record() }]);
    services.stopTask = vi.fn(() => Promise.reject(new Error("")));
    const done = run.startApply();
    await vi.advanceTimersByTimeAsync(1000);
    await run.stop();
    expect(state.run.stopRequested).toBe(false);
    expect(state.notice).toBe("无法发送停止请求。");
    expect(state.run.running).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(state.run.record).not.toBeNull();
  });
});

describe("after a run", () => {
  it("re-compares only what an insert or truncate-insert did not finish", async () => {
    const tables = [planTable("a"), planTable("b"), planTable("c"), planTable("d")];
    const done = record({
      results: [
        entry("a", "applied", { writeMode: "insert" }),
        entry("b", "applied", { writeMode: "truncate-insert" }),
        entry("c", "applied", { writeMode: "upsert" }),
        entry("d", "failed", { writeMode: "insert" }),
      ],
    });
    expect(remainingTables(tables, done)).toEqual(["c", "d"]);

    const { run, state, h } = setup([], { planTables: () => tables.slice(0, 2) });
    state.run.record = done;
    await run.recompareRemaining();
    expect(h.compareRemaining).not.toHaveBeenCalled();
    const second = setup([], { planTables: () => tables });
    second.state.run.record = done;
    await second.run.recompareRemaining();
    expect(second.h.compareRemaining).toHaveBeenCalledWith(["c", "d"]);
  });

  it("saves the receipt under the record's own id", async () => {
    const { run, services } = setup([]);
    expect(await run.saveReceipt(record({ id: "abc" }))).toBe("Zarn-同步回执-abc.json");
    expect(services.saveJsonFile).toHaveBeenCalledWith("Zarn-同步回执-abc.json", record({ id: "abc" }));
  });

  it("keeps only active and awaiting apply tasks as resumable", () => {
    const tasks = ["queued", "running", "stop_requested", "verification_required", "succeeded", "failed"].map((status, i) =>
      task({ id: "t" + i, status }),
    );
    tasks.push(task({ id: "c", kind: "compare_data", status: "running" }));
    expect(resumableTasks(tasks).map((t) => t.id)).toEqual(["t0", "t1", "t2", "t3"]);
  });
});

describe("result figures", () => {
  it("hides inserted rows exactly for a run of kept-field updates", () => {
    const kept = entry("a", "applied", { preservedFields: ["note"], updates: 2 });
    expect(hidesInserts(record({ rowsInserted: 0, results: [kept] }))).toBe(true);
    expect(hidesInserts(record({ rowsInserted: 1, results: [kept] }))).toBe(false);
    expect(hidesInserts(record({ rowsInserted: 0, results: [kept, entry("b", "applied")] }))).toBe(false);
    expect(hidesInserts(record({ rowsInserted: 0, results: [kept, entry("b", "skipped")] }))).toBe(true);
    expect(recordMetrics(record({ rowsInserted: 0, rowsUpdated: 2, applied: 1, results: [kept] }))).toEqual([
      "1 已核验表",
      "2 更新行",
      "0 已跳过表",
    ]);
    expect(recordMetrics(record({ kind: "structure" }))).toEqual(["2 已核验表", "0 已跳过表"]);
    expect(recordMetrics(record({ rowsCleared: 4 }))).toEqual(["2 已核验表", "4 清空行", "3 新增行", "1 更新行", "0 已跳过表"]);
  });

  it.each<[Partial<TableResult>, string, string, string]>([
    [{}, "更新和插入", "—", ""],
    [{ writeMode: "truncate-insert", rowsCleared: 5, inserts: 0 }, "清空后插入", "0", ""],
    [{ writeMode: "odd", inserts: 2 }, "—", "2", ""],
    [{ preservedFields: ["a", "b"], unmatchedSourceRows: 3, message: "完成" }, "仅更新已有记录", "—", "完成 保留目标字段值：a、b 跳过 3 条未匹配的来源记录。"],
  ])("a table result %j reads %s / %s / %s", (more, mode, inserts, message) => {
    const result = entry("t", "applied", more);
    expect([writeModeName(result), insertsText(result), resultMessage(result)]).toEqual([mode, inserts, message]);
  });

  it("lists columns only for applied tables that the target already has", () => {
    const tables = [planTable("a", "table"), planTable("b", "view"), planTable("c"), planTable("d", "table")];
    const columns = structureColumns(tables, ["a", "b", "c"], () => [{ label: "", sql: "", column: "x" }]);
    expect(columns).toEqual({ a: ["x"] });
  });
});
