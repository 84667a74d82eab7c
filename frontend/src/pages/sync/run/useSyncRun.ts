// The apply run of a reviewed plan: start, follow, stop, verify, resume, and the result and history it leaves.
import { computed, ref } from "vue";
import type { SyncRecord } from "../../../api/records";
import { apiRequest } from "../../../api/request";
import { createTask, watchTask, type Task, type TaskProgress, type TaskRequest } from "../../../api/tasks";
import { saveJsonFile } from "../../../composables/fileSaving";
import type { PlanTable, StructureAction } from "../../../logic/plan";
import type { SyncKind } from "../../../logic/syncSelection";
import { useWorkspace } from "../../../stores/workspace";
import {
  AWAITING_NOTICE,
  NOT_RUN_NOTICE,
  READ_FAILED_NOTICE,
  STOP_FAILED_NOTICE,
  applyTaskUpdate,
  canStop,
  currentRow,
  endNotice,
  progressPercent,
  receiptName,
  remainingTables,
  resumableTasks,
  structureColumns,
  verifiedRows,
  waitingRows,
  type RunState,
} from "./runBookkeeping";

// What the run needs from the rest of the sync page.
export interface RunHost {
  // Empty when the page has no sync kind of its own (a picked-up run); the service takes the plan's.
  kind(): SyncKind | "";
  planId(): string;
  planTables(): readonly PlanTable[];
  // The apply set's table names, in result order.
  applySet(): readonly string[];
  selectedActions(table: PlanTable): readonly StructureAction[];
  // True when source or target changed since the comparison; the page has then gone back to configure.
  endpointsChanged(): boolean;
  hasSnapshot(): boolean;
  showResult(): void;
  reloadTargetCatalog(): void;
  compareRemaining(tables: string[]): void | Promise<void>;
}

export interface RunServices {
  createTask(request: TaskRequest, onProgress?: TaskProgress): Promise<Task>;
  watchTask(id: string, onProgress?: TaskProgress): Promise<Task>;
  listTasks(): Promise<Task[]>;
  stopTask(id: string): Promise<void>;
  loadWorkspace(): Promise<void>;
  saveJsonFile(name: string, value: unknown): Promise<string>;
}

export function serviceRunServices(): RunServices {
  const workspace = useWorkspace();
  return {
    createTask,
    watchTask,
    async listTasks() {
      const answer = await apiRequest<{ tasks?: Task[] | null }>("/tasks");
      return answer.tasks ?? [];
    },
    async stopTask(id) {
      await apiRequest("/tasks/" + encodeURIComponent(id) + "/stop", { method: "POST" });
    },
    loadWorkspace: () => workspace.loadWorkspace(),
    saveJsonFile,
  };
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : "");

export function useSyncRun(state: RunState, host: RunHost, services: RunServices = serviceRunServices()) {
  const onUpdate: TaskProgress = (task) => applyTaskUpdate(state.run, task);
  const resumable = ref<Task[]>([]);

  async function loadResumable(): Promise<void> {
    try {
      resumable.value = resumableTasks(await services.listTasks());
    } catch {
      // the list is a convenience; the run itself is unaffected
    }
  }

  // Shared by apply, verify and resume; resolves with the finished task, or null after a failure.
  async function run(start: (progress: TaskProgress) => Promise<Task>): Promise<Task | null> {
    state.run.running = true;
    state.run.stopRequested = false;
    state.run.completed = 0;
    state.run.record = null;
    state.notice = "";
    state.history.open = false;
    state.history.record = null;
    host.showResult();
    let finished: Task | null = null;
    try {
      const task = await start(onUpdate);
      applyTaskUpdate(state.run, task);
      if (task.result == null && task.status !== "verification_required") throw new Error(task.message || NOT_RUN_NOTICE);
      if (task.result != null) state.run.record = task.result as SyncRecord;
      if (task.status === "verification_required") {
        state.run.verificationTaskId = task.id;
        state.notice = AWAITING_NOTICE;
      } else {
        state.notice = endNotice(task);
      }
      finished = task;
      await services.loadWorkspace();
    } catch (error) {
      state.notice = messageOf(error) || READ_FAILED_NOTICE;
    } finally {
      state.run.running = false;
      void loadResumable();
    }
    return finished;
  }

  async function startApply(): Promise<void> {
    const planId = host.planId();
    const tables = [...host.applySet()];
    if (planId === "" || tables.length === 0 || state.run.running) return;
    if (host.endpointsChanged()) return;
    const kind = host.kind();
    const request: TaskRequest = { kind: "apply_plan", planId, tables };
    if (kind !== "") request.syncKind = kind;
    if (kind === "structure") {
      request.structureColumns = structureColumns(host.planTables(), tables, (t) => host.selectedActions(t));
    }
    state.run.rows = waitingRows(tables);
    const task = await run((progress) => services.createTask(request, progress));
    if (task?.status !== "verification_required") host.reloadTargetCatalog();
  }

  async function verify(): Promise<void> {
    const original = state.run.verificationTaskId;
    if (original === "" || state.run.running) return;
    const request: TaskRequest = { kind: "verify_plan", originalTaskId: original };
    const kind = host.kind();
    if (kind !== "") request.syncKind = kind;
    const task = await run((progress) => services.createTask(request, progress));
    // The apply task stays the one to verify until a verification gives a record.
    state.run.verificationTaskId = task?.result != null ? "" : original;
  }

  async function resume(id: string): Promise<void> {
    if (state.run.running) return;
    state.run.rows = [];
    await run((progress) => services.watchTask(id, progress));
  }

  async function stop(): Promise<void> {
    if (!canStop(state.run)) return;
    state.run.stopRequested = true;
    try {
      await services.stopTask(state.run.taskId);
    } catch (error) {
      state.run.stopRequested = false;
      state.notice = messageOf(error) || STOP_FAILED_NOTICE;
    }
  }

  const canRecompare = computed(() => !state.run.running && state.run.verificationTaskId === "" && host.hasSnapshot());

  async function recompareRemaining(): Promise<void> {
    if (!canRecompare.value) return;
    if (host.endpointsChanged()) return;
    const tables = remainingTables(host.planTables(), state.run.record);
    if (tables.length > 0) await host.compareRemaining(tables);
  }

  async function saveReceipt(record: SyncRecord): Promise<string> {
    try {
      return await services.saveJsonFile(receiptName(record), record);
    } catch (error) {
      state.notice = messageOf(error) || "无法保存回执。";
      return "";
    }
  }

  function openHistory(): void {
    if (state.run.running) return;
    state.history.open = true;
    state.history.record = null;
  }

  function closeHistory(): void {
    state.history.open = false;
    state.history.record = null;
  }

  function viewRecord(record: SyncRecord | null): void {
    state.history.record = record;
  }

  return {
    loadResumable,
    startApply,
    verify,
    resume,
    stop,
    recompareRemaining,
    saveReceipt,
    openHistory,
    closeHistory,
    viewRecord,
    canRecompare,
    canStop: computed(() => canStop(state.run)),
    resumable,
    verified: computed(() => verifiedRows(state.run.rows)),
    percent: computed(() => progressPercent(state.run.completed, state.run.rows.length)),
    current: computed(() => currentRow(state.run)),
  };
}

export type SyncRun = ReturnType<typeof useSyncRun>;
