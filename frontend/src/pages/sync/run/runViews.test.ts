import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp, defineComponent, h, nextTick, reactive, type App } from "vue";
import type { SyncRecord } from "../../../api/records";
import type { Task, TaskProgress } from "../../../api/tasks";
import RunFooter from "./RunFooter.vue";
import RunStep from "./RunStep.vue";
import SyncHistory from "./SyncHistory.vue";
import { newRunState, type RunState } from "./runBookkeeping";
import { useSyncRun, type RunHost, type RunServices } from "./useSyncRun";
import { entry } from "./runFixture.test-data";


const record = (id: string, more: Partial<SyncRecord> = {}): SyncRecord => ({
  id,
  label: "同步 " + id,
  kind: "data",
  source: "src",
  target: "pg / app.public",
  createdAt: "2026-12-01T08:00:00Z",
  status: "success",
  applied: 1,
  skipped: 0,
  rowsInserted: 2,
  rowsUpdated: 0,
  results: [entry("orders", "applied", { inserts: 2, writeMode: "insert" })],
  ...more,
});

let app: App | null = null;
afterEach(() => {
  app?.unmount();
  app = null;
  document.body.innerHTML = "";
});

function mount(history: SyncRecord[] = []) {
  const state = reactive<RunState>(newRunState());
  let progress: TaskProgress = () => undefined;
  let finish: (task: Task) => void = () => undefined;
  const saved: [string, unknown][] = [];
  const services: RunServices = {
    createTask: vi.fn((_request, onProgress?: TaskProgress) => {
      progress = onProgress ?? progress;
      return new Promise<Task>((resolve) => (finish = resolve));
    }),
    watchTask: vi.fn(() => new Promise<Task>(() => undefined)),
    listTasks: () => Promise.resolve([]),
    stopTask: vi.fn(() => Promise.resolve()),
    loadWorkspace: () => Promise.resolve(),
    saveJsonFile: vi.fn((name: string, value: unknown) => {
      saved.push([name, value]);
      return Promise.resolve(name);
    }),
  };
  const host: RunHost = {
    kind: () => "data",
    planId: () => "plan",
    planTables: () => [],
    applySet: () => ["orders", "items"],
    selectedActions: () => [],
    endpointsChanged: () => false,
    hasSnapshot: () => true,
    showResult: () => undefined,
    reloadTargetCatalog: () => undefined,
    compareRemaining: () => undefined,
  };
  const run = useSyncRun(state, host, services);
  const Shell = defineComponent(() => () =>
    state.history.open
      ? h(SyncHistory, { state, run, history })
      : h("div", [
          h(RunStep, { state, run, kind: "data", targetLabel: "pg / app.public", streamInterrupted: false }),
          h(RunFooter, { state, run, comparing: false }),
        ]),
  );
  const root = document.createElement("div");
  document.body.appendChild(root);
  app = createApp(Shell);
  app.mount(root);
  const button = (text: string) =>
    [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
  const update = async (task: Partial<Task>) => {
    progress({ id: "t1", status: "running", version: 1, ...task });
    await nextTick();
  };
  const end = async (task: Partial<Task>) => {
    finish({ id: "t1", status: "succeeded", version: 9, ...task });
    await vi.waitFor(() => expect(state.run.running).toBe(false));
    await nextTick();
  };
  return { state, run, root, button, update, end, saved, services };
}

const text = (root: HTMLElement) => root.textContent?.replace(/\s+/g, " ") ?? "";

describe("run view", () => {
  it("follows the run table by table and offers stop once the task is known", async () => {
    const { run, root, button, update, end, services } = mount();
    const started = run.startApply();
    await nextTick();
    expect(text(root)).toContain("同步进行中");
    expect(text(root)).toContain("数据同步 · pg / app.public");
    expect(text(root)).toContain("已核验 0 / 2 张表");
    expect(button("停止后续任务")?.disabled).toBe(true);

    await update({ current: "orders", phase: "写入数据", completed: 1, result: { results: [entry("orders", "applied")] } });
    await update({ current: "items", phase: "写入数据", completed: 1, version: 2, result: { results: [entry("orders", "applied")] } });
    expect(text(root)).toContain("写入数据 · items");
    expect(text(root)).toContain("已核验 1 / 2 张表");
    expect(root.querySelector("tr.current td")?.textContent).toBe("items");
    expect(root.querySelector("[aria-label='同步进度条']")?.getAttribute("aria-valuenow")).toBe("50");

    button("停止后续任务")!.click();
    await nextTick();
    expect(services.stopTask).toHaveBeenCalledWith("t1");
    expect(button("正在停止")?.disabled).toBe(true);
    expect(text(root)).toContain("当前表处理完毕后停止后续任务。");

    await end({ status: "cancelled", result: record("r1", { status: "cancelled" }) });
    await started;
    expect(text(root)).toContain("已取消");
  });

  it("shows a failed task's message beside its record, and saves the receipt", async () => {
    const { run, root, button, end, saved } = mount();
    const started = run.startApply();
    const shown = record("r2");
    await end({ status: "failed", message: "同步记录保存失败：磁盘已满", result: shown });
    await started;
    expect(root.querySelector("[role='alert']")?.textContent).toContain("同步记录保存失败：磁盘已满");
    expect(text(root)).toContain("结果已记入同步记录");
    expect(button("重新比对剩余项")).toBeDefined();
    button("导出回执")!.click();
    await vi.waitFor(() => expect(saved).toHaveLength(1));
    expect(saved[0]).toEqual(["Zarn-同步回执-r2.json", shown]);
  });

  it("offers verification instead of a re-compare while the outcome is uncertain", async () => {
    const { run, root, button, end } = mount();
    const started = run.startApply();
    await end({ status: "verification_required" });
    await started;
    expect(root.querySelector("[role='alert']")?.textContent).toContain("写入状态待核验");
    expect(button("核验目标")).toBeDefined();
    expect(button("重新比对剩余项")).toBeUndefined();
    expect(button("导出回执")).toBeUndefined();
    expect(text(root)).toContain("同步任务结果");
  });
});

describe("history view", () => {
  it("lists the records as kept, opens one and returns focus to its button", async () => {
    const kept = record("r3", {
      status: "partial",
      rowsInserted: 0,
      rowsUpdated: 4,
      results: [entry("orders", "applied", { preservedFields: ["note"], updates: 4 }), entry("items", "failed", { message: "坏值" })],
    });
    const { run, root, button } = mount([kept, record("r1")]);
    run.openHistory();
    await nextTick();
    const rows = [...root.querySelectorAll("tbody tr")].map((r) => r.querySelector("td")?.textContent);
    expect(rows).toEqual(["同步 r3", "同步 r1"]);
    expect(root.querySelector("tbody tr [data-zarn-graphic='issue-dot']")).not.toBeNull();

    (root.querySelector("[data-record='r3']") as HTMLElement).click();
    await nextTick();
    expect(text(root)).toContain("部分完成");
    expect(text(root)).toContain("仅更新已有记录");
    const heads = [...root.querySelectorAll("th")].map((th) => th.textContent);
    expect(heads).not.toContain("新增");
    expect(text(root)).not.toContain("新增行");

    button("返回同步记录")!.click();
    await vi.waitFor(() => expect(document.activeElement?.getAttribute("data-record")).toBe("r3"));
    button("返回同步")!.click();
    await nextTick();
    expect(root.querySelector("[aria-label='同步记录']")).toBeNull();
  });

  it("says when there is nothing yet", async () => {
    const { run, root } = mount();
    run.openHistory();
    await nextTick();
    expect(text(root)).toContain("还没有同步记录。");
  });
});
