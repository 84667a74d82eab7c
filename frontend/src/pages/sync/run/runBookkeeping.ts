// The run's bookkeeping as plain data: rows from task updates, words, counts and what a result shows.
import type { SyncRecord, TableResult } from "../../../api/records";
import type { Task } from "../../../api/tasks";
import type { PlanTable, StructureAction } from "../../../logic/plan";
import { WRITE_MODES } from "../differenceWorkspace";

export interface RunRow {
  table: string;
  stage: string;
  message: string;
}

// The run fields of the sync page's state.
export interface RunFields {
  running: boolean;
  stopRequested: boolean;
  completed: number;
  rows: RunRow[];
  currentTable: string;
  taskId: string;
  // The task left in "verification_required", until a verification gives a record.
  verificationTaskId: string;
  record: SyncRecord | null;
}

// The part of the page state the run reads and writes.
export interface RunState {
  run: RunFields;
  history: { open: boolean; record: SyncRecord | null };
  notice: string;
}

export const WAITING_STAGE = "等待执行";
export const VERIFIED_STAGE = "已核验";
export const AWAITING_NOTICE = "写入状态待核验。请读回目标数据库后再继续。";
export const NOT_RUN_NOTICE = "同步未执行。";
export const READ_FAILED_NOTICE = "无法读取同步结果。";
export const STOP_FAILED_NOTICE = "无法发送停止请求。";

const RESUMABLE = new Set(["queued", "running", "stop_requested", "verification_required"]);

export function newRunState(): RunState {
  return {
    run: {
      running: false,
      stopRequested: false,
      completed: 0,
      rows: [],
      currentTable: "",
      taskId: "",
      verificationTaskId: "",
      record: null,
    },
    history: { open: false, record: null },
    notice: "",
  };
}

const HEADINGS: Record<string, string> = {
  success: "同步完成",
  partial: "部分完成",
  failed: "同步失败",
  cancelled: "已取消",
};

const RESULT_WORDS: Record<string, string> = {
  applied: VERIFIED_STAGE,
  skipped: "已跳过",
  failed: "失败",
};

export const recordHeading = (status: string) => HEADINGS[status] ?? status;
export const resultWord = (status: string) => RESULT_WORDS[status] ?? status;

export function kindWord(kind: string | undefined): string {
  if (kind === "structure") return "结构同步";
  if (kind === "data") return "数据同步";
  return "同步";
}

export const waitingRows = (tables: readonly string[]): RunRow[] =>
  tables.map((table) => ({ table, stage: WAITING_STAGE, message: "" }));

function taskResults(task: Task): TableResult[] {
  const result = task.result as { results?: unknown } | null | undefined;
  return result && Array.isArray(result.results) ? (result.results as TableResult[]) : [];
}

// Keeps only what the latest update says.
export function applyTaskUpdate(state: RunFields, task: Task): void {
  state.taskId = task.id;
  state.currentTable = task.current ?? "";
  state.completed = task.completed ?? 0;
  if (task.status === "stop_requested") state.stopRequested = true;
  const current = state.currentTable;
  if (current !== "" && !state.rows.some((row) => row.table === current)) {
    state.rows.push({ table: current, stage: task.phase ?? "", message: "" });
  }
  const results = new Map(taskResults(task).map((entry) => [entry.table, entry]));
  for (const row of state.rows) {
    const entry = results.get(row.table);
    if (entry) {
      row.stage = resultWord(entry.status);
      row.message = entry.message ?? "";
    } else if (row.table === current) {
      row.stage = task.phase ?? "";
    }
  }
}

export const verifiedRows = (rows: readonly RunRow[]) => rows.filter((row) => row.stage === VERIFIED_STAGE).length;

export const progressPercent = (completed: number, rows: number) =>
  rows === 0 ? 0 : Math.round((100 * completed) / rows);

export const currentRow = (state: RunFields): RunRow | undefined =>
  state.rows.find((row) => row.table === state.currentTable);

export const canStop = (state: RunFields) => state.running && !state.stopRequested && state.taskId !== "";

export function resumableTasks(tasks: readonly Task[]): Task[] {
  return tasks.filter((task) => task.kind === "apply_plan" && RESUMABLE.has(task.status));
}

export const resumeLabel = (task: Task) =>
  task.status === "verification_required" ? "打开待核验的同步" : "查看运行中的同步";

// A failed or cancelled task with a record must not read as the record's own heading.
export function endNotice(task: Task): string {
  if (task.status === "failed") return task.message || "同步任务失败。";
  if (task.status === "cancelled") return task.message || "同步任务已取消。";
  return "";
}

// Columns of the selected actions per applied table; tables the plan creates are left out.
export function structureColumns(
  tables: readonly PlanTable[],
  applied: readonly string[],
  actionsOf: (table: PlanTable) => readonly StructureAction[],
): Record<string, string[]> {
  const names = new Set(applied);
  const columns: Record<string, string[]> = {};
  for (const table of tables) {
    if (!names.has(table.name) || table.target?.kind !== "table") continue;
    columns[table.name] = actionsOf(table).flatMap((action) => (action.column ? [action.column] : []));
  }
  return columns;
}

// Plan tables still worth comparing: an applied insert or truncate-insert has nothing left.
export function remainingTables(tables: readonly PlanTable[], record: SyncRecord | null): string[] {
  const done = new Set(
    (record?.results ?? [])
      .filter((r) => r.status === "applied" && (r.writeMode === "insert" || r.writeMode === "truncate-insert"))
      .map((r) => r.table),
  );
  return tables.map((t) => t.name).filter((name) => !done.has(name));
}

// Kept-field updates only: the inserted-rows figure would say nothing.
export function hidesInserts(record: SyncRecord): boolean {
  const results = record.results ?? [];
  return (
    record.rowsInserted === 0 &&
    results.some((r) => (r.preservedFields?.length ?? 0) > 0) &&
    !results.some((r) => r.status === "applied" && (r.preservedFields?.length ?? 0) === 0)
  );
}

export function recordSubtitle(record: SyncRecord, formatTime: (value: string) => string): string {
  let text = kindWord(record.kind) + " · " + record.target + " · " + formatTime(record.createdAt);
  if (record.actor) text += " · 执行人 " + record.actor;
  if (record.verifiedBy && record.verifiedBy !== record.actor) text += " · 核验人 " + record.verifiedBy;
  return text;
}

export function recordMetrics(record: SyncRecord): string[] {
  const metrics = [record.applied + " 已核验表"];
  if (record.kind !== "structure") {
    if (record.rowsCleared !== undefined) metrics.push(record.rowsCleared + " 清空行");
    if (!hidesInserts(record)) metrics.push(record.rowsInserted + " 新增行");
    metrics.push(record.rowsUpdated + " 更新行");
  }
  metrics.push(record.skipped + " 已跳过表");
  return metrics;
}

export function resultMessage(result: TableResult): string {
  const parts: string[] = [];
  if (result.message) parts.push(result.message);
  if (result.preservedFields?.length) parts.push("保留目标字段值：" + result.preservedFields.join("、"));
  if (result.unmatchedSourceRows) parts.push("跳过 " + result.unmatchedSourceRows + " 条未匹配的来源记录。");
  return parts.join(" ");
}

export function writeModeName(result: TableResult): string {
  if (result.preservedFields?.length) return "仅更新已有记录";
  const mode = result.writeMode ?? "upsert";
  return mode in WRITE_MODES ? WRITE_MODES[mode as keyof typeof WRITE_MODES].short : "—";
}

export function insertsText(result: TableResult): string {
  if (result.rowsCleared !== undefined) return String(result.inserts);
  return result.inserts === 0 ? "—" : String(result.inserts);
}

export const updatesText = (result: TableResult) => (result.updates === 0 ? "—" : String(result.updates));

export const receiptName = (record: SyncRecord) => "Zarn-同步回执-" + record.id + ".json";
