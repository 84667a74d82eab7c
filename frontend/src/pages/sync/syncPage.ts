// The sync page's flow up to the confirmation: endpoints, comparison, review and confirm.
import { computed, markRaw, reactive, watch, watchEffect } from "vue";
import { ApiError, apiRequest } from "../../api/request";
import type { Task, TaskProgress, TaskRequest } from "../../api/tasks";
import type { Connection, DbDatabase, RuleSet, Scope, SyncRecord } from "../../api/records";
import type { WorkspaceStore } from "../../stores/workspace";
import { changeCount, hasDataToWrite } from "../../logic/differences";
import type { PlanTable, SnapshotTable, WriteMode } from "../../logic/plan";
import { packageHasContent } from "../../logic/versionPackage";
import {
  applySet as applySetOf,
  defaultSelectedTables,
  preservedColumns,
  selectedFor,
  tableIssues,
  type SyncKind,
  type SyncSelection,
} from "../../logic/syncSelection";
import { createDifferenceWorkspace, WRITE_MODES, writeModeNames, type DifferenceInput } from "./differenceWorkspace";

export type Step = "configure" | "scope" | "difference" | "confirm" | "result";
export type SourceMode = "offline" | "online";
export type SelectionMode = "default" | "preserve";
export type Side = "source" | "target";

export interface Snapshot {
  id: string;
  name: string;
  packageKind?: string;
  engine: string;
  sourceVersion?: string;
  sourceMode?: string;
  connectionName: string;
  database?: string;
  schema?: string;
  createdAt: string;
  description?: string;
  tables: SnapshotTable[] | null;
}

export interface CompareResult {
  planId: string;
  snapshot: Snapshot;
  tables: PlanTable[] | null;
}

export interface OpenedPackage {
  snapshot: Snapshot;
  fileName: string;
  snapshotId: string;
}

interface SideState {
  loading: boolean;
  error: { message: string; needsPassword: boolean } | null;
  counter: number;
}

export interface RunRow {
  table: string;
  stage: string;
  message: string;
}

export interface SyncPageDeps {
  store: WorkspaceStore;
  createTask(request: TaskRequest, onProgress?: TaskProgress): Promise<Task>;
  upload(file: File): Promise<string>;
}

export const STEP_LABELS: Record<SyncKind, Partial<Record<Step, string>>> = {
  structure: { difference: "结构比对", confirm: "确认结构变更", result: "执行与结果" },
  data: { scope: "选择比对表", difference: "核对数据差异", confirm: "确认数据写入", result: "执行与结果" },
};

export const CHANGED_ENDPOINTS = "来源或目标连接已变化，请重新选择后比对。";

export function uploadFile(file: File): Promise<string> {
  return apiRequest<{ uploadId: string }>("/uploads?name=" + encodeURIComponent(file.name), {
    method: "POST",
    body: file,
  }).then((answer) => answer.uploadId);
}

// Database and schema, empty ones left out and a repeated name given once.
export function scopeText(database: string | undefined, schema: string | undefined): string {
  const parts = [database ?? "", schema ?? ""].filter((p) => p !== "");
  if (parts.length === 2 && parts[0] === parts[1]) return parts[0]!;
  return parts.join(".");
}

export function connectionSignature(scope: Scope, connection: Connection | undefined): string {
  return JSON.stringify([
    scope,
    connection?.engine ?? null,
    connection?.mode ?? null,
    connection?.host ?? null,
    connection?.port ?? null,
    connection?.username ?? null,
  ]);
}

const sourceRows = (t: SnapshotTable) => t.rowCount ?? (t.rows ?? []).length;
const emptyScope = (): Scope => ({ connectionId: "", database: "", schema: "" });
const errorText = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

export function createSyncPage(deps: SyncPageDeps) {
  const { store } = deps;
  const state = reactive({
    step: "configure" as Step,
    kind: "structure" as SyncKind,
    sourceMode: "offline" as SourceMode,
    source: emptyScope(),
    target: emptyScope(),
    ruleSetId: "",
    pkg: {
      opened: null as OpenedPackage | null,
      loading: false,
      error: "",
      dragging: false,
      counter: 0,
    },
    sides: {
      source: { loading: false, error: null, counter: 0 } as SideState,
      target: { loading: false, error: null, counter: 0 } as SideState,
    },
    snapshot: null as Snapshot | null,
    planId: "",
    tables: [] as PlanTable[],
    signatures: { source: "", target: "" },
    ruleName: "",
    checkedTables: [] as string[],
    // Insertion order counts: it is part of the comparison signature.
    writeModes: {} as Record<string, WriteMode>,
    keptFields: [] as string[],
    bulkMode: "" as WriteMode | "",
    scopeSearch: "",
    progress: "",
    pendingReview: null as { result: CompareResult; mode: SelectionMode; signature: string } | null,
    lastRequest: null as { tables: string[]; mode: SelectionMode } | null,
    run: {
      running: false,
      stopRequested: false,
      completed: 0,
      rows: [] as RunRow[],
      currentTable: "",
      taskId: "",
      verificationTaskId: "",
      record: null as SyncRecord | null,
    },
    history: { open: false, record: null as SyncRecord | null },
    notice: "",
    generation: 0,
  });

  const connectionOf = (id: string) => store.state.connections.find((c) => c.id === id);
  const sourceConnection = computed(() => connectionOf(state.source.connectionId));
  const targetConnection = computed(() => connectionOf(state.target.connectionId));
  const offlineName = computed(() => (state.kind === "structure" ? "离线结构包" : "离线数据包"));

  function catalogHas(scope: Scope): boolean {
    const db = store.catalog(scope.connectionId).find((d) => d.name === scope.database);
    return !!db && (db.schemas ?? []).some((s) => s.name === scope.schema);
  }

  const sameScope = computed(
    () =>
      state.sourceMode === "online" &&
      state.source.connectionId !== "" &&
      state.source.connectionId === state.target.connectionId &&
      state.source.database === state.target.database &&
      state.source.schema === state.target.schema,
  );

  const sourceReady = computed(() => {
    if (state.sourceMode === "offline") {
      const opened = state.pkg.opened;
      return !!opened && !state.pkg.loading && packageHasContent({ tables: opened.snapshot.tables ?? [] } as never, state.kind);
    }
    return !!sourceConnection.value && !state.sides.source.error && catalogHas(state.source);
  });

  const targetReady = computed(
    () => !!targetConnection.value && catalogHas(state.target) && !state.sides.target.error && !sameScope.value,
  );

  const endpointsReady = computed(
    () =>
      sourceReady.value &&
      targetReady.value &&
      !state.sides.target.loading &&
      (state.sourceMode === "offline" || !state.sides.source.loading),
  );

  const sourceEngine = computed(
    () =>
      state.snapshot?.engine ??
      (state.sourceMode === "offline" ? state.pkg.opened?.snapshot.engine : sourceConnection.value?.engine) ??
      "",
  );
  const targetEngine = computed(() => targetConnection.value?.engine ?? "");
  const ruleRequired = computed(
    () => state.kind === "structure" && sourceEngine.value !== "" && targetEngine.value !== "" && sourceEngine.value !== targetEngine.value,
  );
  const offeredRuleSets = computed(() =>
    store.state.ruleSets.filter((r) => r.sourceEngine === sourceEngine.value && r.targetEngine === targetEngine.value),
  );
  const builtInRuleSet = computed<RuleSet | undefined>(() => offeredRuleSets.value.find((r) => r.builtIn));
  const chosenRuleSet = computed(() => offeredRuleSets.value.find((r) => r.id === state.ruleSetId));
  const ruleReady = computed(() => !ruleRequired.value || !!chosenRuleSet.value);
  const compareAllowed = computed(() => endpointsReady.value && ruleReady.value);
  const comparing = computed(() => state.progress !== "");

  watch(
    () => offeredRuleSets.value.map((r) => r.id),
    (ids) => {
      if (ids.includes(state.ruleSetId)) return;
      state.ruleSetId = builtInRuleSet.value?.id ?? ids[0] ?? "";
    },
    { immediate: true },
  );

  const sourceSignature = computed(() => connectionSignature(state.source, sourceConnection.value));
  const targetSignature = computed(() => connectionSignature(state.target, targetConnection.value));
  const comparisonSignature = computed(() =>
    JSON.stringify([
      state.kind,
      state.sourceMode,
      state.sourceMode === "offline"
        ? [state.pkg.counter, state.pkg.opened?.snapshotId ?? null, state.pkg.opened?.snapshot.id ?? null]
        : sourceSignature.value,
      targetSignature.value,
      ruleRequired.value ? (chosenRuleSet.value ?? null) : null,
      Object.entries(state.writeModes),
      state.keptFields,
    ]),
  );
  watch(comparisonSignature, () => (state.pendingReview = null));

  // The difference workspace reads these; its own state holds the selection and the focus.
  const diffInput = reactive<DifferenceInput>({
    kind: "structure",
    tables: [],
    crossEngine: false,
    target: { engine: "", mode: "" },
    targetLabel: "",
    ruleReady: true,
    running: false,
    comparing: false,
    keptFields: [],
  });
  const workspace = createDifferenceWorkspace(diffInput);
  const selection = workspace.state.selection;

  const targetLabel = computed(
    () => (targetConnection.value?.name ?? "") + " / " + scopeText(state.target.database, state.target.schema),
  );
  const sourceLabel = computed(() => {
    const snap =
      state.snapshot && state.step !== "configure"
        ? state.snapshot
        : state.sourceMode === "offline"
          ? state.pkg.opened?.snapshot
          : undefined;
    if (snap) return snap.connectionName + " / " + scopeText(snap.database, snap.schema);
    if (state.sourceMode === "offline") return "";
    return (sourceConnection.value?.name ?? "") + " / " + scopeText(state.source.database, state.source.schema);
  });

  watchEffect(
    () => {
      diffInput.kind = state.kind;
      diffInput.tables = state.tables;
      diffInput.crossEngine = sourceEngine.value !== targetEngine.value;
      diffInput.target = { engine: targetEngine.value, mode: targetConnection.value?.mode ?? "" } as DifferenceInput["target"];
      diffInput.targetLabel = targetLabel.value;
      diffInput.ruleReady = ruleReady.value;
      diffInput.running = state.run.running;
      diffInput.comparing = comparing.value;
      diffInput.keptFields = state.keptFields;
    },
    { flush: "sync" },
  );

  const rules = computed(() => ({ kind: state.kind, ruleReady: ruleReady.value }));
  const applySet = computed(() => applySetOf(state.tables, selection, rules.value));
  const selectedActionCount = computed(() =>
    applySet.value.reduce((n, t) => n + (t.structure ?? []).filter((a) => !a.sequenceColumn).length, 0),
  );
  // Table name -> the columns of its chosen structure actions, for the run.
  const structureColumns = computed(() => {
    const out: Record<string, string[]> = {};
    for (const t of applySet.value) {
      if (state.kind !== "structure") continue;
      out[t.name] = [...new Set((t.structure ?? []).map((a) => a.column).filter((c): c is string => !!c))];
    }
    return out;
  });
  const tablesWithIssues = computed(() => state.tables.filter((t) => tableIssues(t, state.kind).length > 0));

  // ---- endpoints ----

  function setScope(side: Side, scope: Scope) {
    state[side] = { ...scope };
  }

  async function loadSide(side: Side, force: boolean): Promise<void> {
    const start = state[side];
    if (!start.connectionId) return;
    const sideState = state.sides[side];
    const counter = ++sideState.counter;
    const begun = JSON.stringify(start);
    const current = () => sideState.counter === counter && JSON.stringify(state[side]) === begun;
    sideState.loading = true;
    sideState.error = null;
    const id = start.connectionId;
    try {
      if (force && (store.state.catalogs[id] ?? []).length === 0) {
        await store.hydrateCatalog(id);
        if (!current()) return;
      }
      const database = start.database || store.catalog(id)[0]?.name || "";
      if (!database) return;
      await store.hydrateCatalog(id, database, start.schema || undefined);
      if (!current()) return;
      const db = store.catalog(id).find((d) => d.name === database);
      const schemas = db?.schemas ?? [];
      const schema = start.schema || (schemas.find((s) => s.name === "public") ?? schemas[0])?.name || "";
      if (!start.schema && schema) {
        await store.hydrateCatalog(id, database, schema);
        if (!current()) return;
      }
      setScope(side, { connectionId: id, database, schema });
    } catch (error) {
      if (!current()) return;
      sideState.error = {
        message: errorText(error, "无法读取数据库对象。"),
        needsPassword: error instanceof ApiError && error.code === "DB_AUTH_FAILED",
      };
    } finally {
      if (sideState.counter === counter) sideState.loading = false;
    }
  }

  const schemaOf = (db: DbDatabase | undefined) =>
    ((db?.schemas ?? []).find((s) => s.name === "public") ?? (db?.schemas ?? [])[0])?.name ?? "";

  function chooseConnection(side: Side, id: string) {
    const catalog = store.catalog(id);
    const connection = connectionOf(id);
    const current = state[side].database;
    const db =
      catalog.find((d) => d.name === current) ??
      catalog.find((d) => d.name === connection?.defaultDatabase) ??
      catalog[0];
    setScope(side, { connectionId: id, database: db?.name ?? "", schema: schemaOf(db) });
    if (side === "target" || state.sourceMode === "online") void loadSide(side, true);
  }

  function chooseDatabase(side: Side, database: string) {
    const db = store.catalog(state[side].connectionId).find((d) => d.name === database);
    setScope(side, { ...state[side], database, schema: schemaOf(db) });
    void loadSide(side, false);
  }

  function chooseSchema(side: Side, schema: string) {
    setScope(side, { ...state[side], schema });
    void loadSide(side, false);
  }

  function setSourceMode(mode: SourceMode) {
    if (state.sourceMode === mode) return;
    state.sourceMode = mode;
    if (mode === "online") void loadSide("source", true);
  }

  // A replaced connection record reloads a side waiting for its password; a removed one clears it.
  watch(
    () => store.state.connections.map((c) => c),
    (now, before) => {
      for (const side of ["source", "target"] as const) {
        const id = state[side].connectionId;
        if (!id) continue;
        const record = now.find((c) => c.id === id);
        if (!record) {
          setScope(side, emptyScope());
          state.sides[side].error = null;
          continue;
        }
        const old = before?.find((c) => c.id === id);
        if (old && old !== record && state.sides[side].error?.needsPassword && (side === "target" || state.sourceMode === "online")) {
          void loadSide(side, true);
        }
      }
    },
  );

  // ---- version package ----

  function packageErrorText(): string {
    if (!state.pkg.error) return "";
    const opened = state.pkg.opened;
    return state.pkg.error + (opened ? " 仍使用已打开的版本包「" + opened.fileName + "」。" : "");
  }

  async function openPackage(file: File): Promise<void> {
    const counter = ++state.pkg.counter;
    const kind = state.kind;
    state.pkg.error = "";
    state.pkg.loading = true;
    try {
      const uploadId = await deps.upload(file);
      if (state.pkg.counter !== counter) return;
      const task = await deps.createTask({ kind: "validate_package", syncKind: kind, uploadId });
      if (state.pkg.counter !== counter) return;
      const result = task.result as { snapshotId: string; snapshot: Snapshot } | undefined;
      if (!result) throw new Error(task.message || "版本包校验失败。");
      if (!packageHasContent({ tables: result.snapshot.tables ?? [] } as never, kind)) {
        state.pkg.error = "请选择" + offlineName.value + "。";
        return;
      }
      state.pkg.opened = { snapshot: markRaw(result.snapshot), fileName: file.name, snapshotId: result.snapshotId };
    } catch (error) {
      if (state.pkg.counter === counter) state.pkg.error = errorText(error, "无法读取该版本包。");
    } finally {
      if (state.pkg.counter === counter) state.pkg.loading = false;
    }
  }

  // ---- comparison ----

  function clearComparison() {
    state.checkedTables = [];
    state.writeModes = {};
    state.keptFields = [];
    state.bulkMode = "";
    state.scopeSearch = "";
    state.tables = [];
    selection.selectedTables.splice(0);
    replaceColumns({});
    state.snapshot = null;
    state.signatures = { source: "", target: "" };
    state.ruleName = "";
    state.progress = "";
    state.pendingReview = null;
    state.lastRequest = null;
    state.run.record = null;
    state.planId = "";
    state.run.taskId = "";
    state.run.verificationTaskId = "";
    state.run.rows = [];
    state.run.currentTable = "";
    state.notice = "";
  }

  function endpointsChanged(): boolean {
    if (!targetReady.value) return true;
    if (state.sourceMode === "online" && sourceSignature.value !== state.signatures.source) return true;
    return targetSignature.value !== state.signatures.target;
  }

  function backToConfigureChanged() {
    state.step = "configure";
    clearComparison();
    state.notice = CHANGED_ENDPOINTS;
  }

  function progressText(task: Task): string {
    const parts = [task.phase || "正在比对", task.current ?? ""];
    if (task.total) parts.push((task.completed ?? 0) + "/" + task.total);
    return parts.filter((p) => p !== "").join(" · ");
  }

  const upsertOf = (name: string) => (state.writeModes[name] ?? "upsert") === "upsert";

  function checkKept(result: CompareResult, kept: string[]) {
    for (const name of kept) {
      const table = (result.tables ?? []).find((t) => t.name === name);
      if (!table || (table.dataIssues ?? []).length > 0) continue;
      const confirmed =
        (table.writeMode ?? "upsert") === "upsert" &&
        (table.preservedFields ?? []).length > 0 &&
        (table.data ?? []).every((c) => c.status === "update");
      if (!confirmed) throw new Error(name + " 的比对结果未确认仅更新已有记录，请重新比对。");
    }
  }

  async function compare(tables: string[], mode: SelectionMode, kept: string[]): Promise<boolean> {
    if (comparing.value) return false;
    const generation = state.generation;
    const signature = comparisonSignature.value;
    const keptRequest = kept.filter((name) => (tables.length === 0 || tables.includes(name)) && upsertOf(name));
    state.progress = "正在准备比对…";
    state.notice = "";
    const opened = state.pkg.opened;
    const request: TaskRequest = {
      kind: state.kind === "structure" ? "compare_structure" : "compare_data",
      source: { ...state.source },
      target: { ...state.target },
      tables: [...tables],
      writeModes: { ...state.writeModes },
    };
    if (state.sourceMode === "offline" && opened) request.snapshotId = opened.snapshotId;
    if (ruleRequired.value && chosenRuleSet.value) request.rule = chosenRuleSet.value;
    if (state.kind === "structure" && builtInRuleSet.value) request.fallback = builtInRuleSet.value;
    if (keptRequest.length > 0) request.preserveLocalFields = Object.fromEntries(keptRequest.map((n) => [n, true]));
    try {
      const task = await deps.createTask(request, (update) => {
        if (state.generation !== generation) return;
        if (update.status === "queued" || update.status === "running") state.progress = progressText(update);
      });
      if (state.generation !== generation) return false;
      const result = task.result as CompareResult | undefined;
      if (!result) throw new Error(task.message || "比对失败。");
      if (comparisonSignature.value !== signature) throw new Error("来源、目标或比对设置已改变，请重新比对。");
      checkKept(result, keptRequest);
      state.keptFields = [...kept];
      const withIssues = (result.tables ?? []).some(
        (t) => (t.decimalPrecisionIssues ?? []).length > 0 || (t.typeConversionIssues ?? []).length > 0,
      );
      if (state.step === "configure" && withIssues) {
        state.pendingReview = { result: markRaw(result), mode, signature: comparisonSignature.value };
      } else {
        install(result, mode);
      }
      return true;
    } catch (error) {
      if (state.generation === generation) state.notice = errorText(error, "比对失败。");
      return false;
    } finally {
      if (state.generation === generation) state.progress = "";
    }
  }

  function install(result: CompareResult, mode: SelectionMode) {
    const previous = state.tables;
    const rulesNow = { kind: state.kind, ruleReady: ruleReady.value };
    const columns =
      mode === "preserve" && state.kind === "structure" ? preservedColumns(previous, result.tables ?? [], selection, rulesNow) : null;
    state.planId = result.planId;
    // Plans are read, never changed in place: no deep tracking of thousands of columns and rows.
    state.snapshot = markRaw(result.snapshot);
    state.signatures = {
      source: state.sourceMode === "online" ? sourceSignature.value : "",
      target: targetSignature.value,
    };
    state.step = "difference";
    state.notice = "";
    const next = markRaw(result.tables ?? []);
    if (columns) replaceColumns(columns);
    else if (mode === "default") replaceColumns({});
    const before = mode === "default" ? [] : [...selection.selectedTables];
    state.tables = next;
    const probe: SyncSelection = { selectedTables: before, columnSelection: selection.columnSelection };
    const chosen =
      mode === "default" && state.kind === "structure"
        ? defaultSelectedTables(next, rulesNow)
        : before.filter((name) => {
            const t = next.find((p) => p.name === name);
            return !!t && selectedFor(t, probe, rulesNow);
          });
    selection.selectedTables.splice(0, selection.selectedTables.length, ...chosen);
    const ws = workspace.state;
    ws.tableFilter = state.kind === "data" ? "all" : "changes";
    const first =
      state.kind === "data"
        ? (next.find(hasDataToWrite) ?? next.find((t) => (t.dataIssues ?? []).length > 0))
        : next.find((t) => (t.structure ?? []).length > 0 || (t.structureIssues ?? []).length > 0);
    ws.search = "";
    ws.focusedField = "";
    ws.fieldFilter = "changes";
    ws.focusedTable = (first ?? next[0])?.name ?? "";
    ws.tab = state.kind;
    ws.focusRequest++;
  }

  function replaceColumns(columns: Record<string, string[]>) {
    for (const key of Object.keys(selection.columnSelection)) delete selection.columnSelection[key];
    Object.assign(selection.columnSelection, columns);
  }

  // From the configure or the difference step.
  async function startCompare(tables: string[], mode: SelectionMode): Promise<boolean> {
    if (!compareAllowed.value || comparing.value) return false;
    state.lastRequest = { tables: [...tables], mode };
    state.ruleName = chosenRuleSet.value?.name ?? "";
    state.snapshot = null;
    state.planId = "";
    if (state.step !== "configure") state.step = "difference";
    return compare(tables, mode, state.keptFields);
  }

  function recompare() {
    const last = state.lastRequest ?? { tables: [], mode: "default" as SelectionMode };
    return startCompare(last.tables, last.mode);
  }

  function continueReview() {
    const review = state.pendingReview;
    if (review && review.signature === comparisonSignature.value) {
      state.pendingReview = null;
      install(review.result, review.mode);
      return;
    }
    void startCompare([], "default");
  }

  function primaryConfigure() {
    if (!compareAllowed.value || comparing.value) return;
    if (state.kind === "data") {
      state.scopeSearch = "";
      state.step = "scope";
      return;
    }
    if (state.pendingReview) continueReview();
    else void startCompare([], "default");
  }

  const reviewIssues = computed(() => {
    const review = state.pendingReview;
    if (!review) return [];
    return (review.result.tables ?? []).flatMap((t) =>
      [...(t.decimalPrecisionIssues ?? []), ...(t.typeConversionIssues ?? [])].map((issue) => ({
        field: t.name + "." + issue.column,
        sourceType: issue.sourceType,
        targetType: ("targetType" in issue ? issue.targetType : "") || "待定",
        reason: issue.targetEngine + " · " + issue.reason,
      })),
    );
  });
  const reviewHasConversions = computed(() =>
    (state.pendingReview?.result.tables ?? []).some((t) => (t.typeConversionIssues ?? []).length > 0),
  );

  // ---- scope step ----

  const scopeRows = computed(() => {
    if (!endpointsReady.value) return [];
    const targetTables = new Set(
      store.tables(state.target.connectionId, state.target.database, state.target.schema).filter((t) => t.kind === "table").map((t) => t.name),
    );
    const listed =
      state.sourceMode === "online"
        ? store.tables(state.source.connectionId, state.source.database, state.source.schema).filter((t) => t.kind === "table")
        : (state.pkg.opened?.snapshot.tables ?? []).filter((t) => t.kind === "table" && t.includeData);
    return listed.map((t) => ({
      name: t.name,
      comment: t.comment ?? "",
      issue: targetTables.has(t.name) ? "" : "目标表不存在，请先同步结构。",
    }));
  });
  const scopeVisible = computed(() => {
    const q = state.scopeSearch.trim().toLowerCase();
    return scopeRows.value.filter((r) => (r.name + " " + r.comment).toLowerCase().includes(q));
  });
  const checkable = computed(() => scopeVisible.value.filter((r) => !r.issue));
  const scopeHeader = computed(() => {
    const n = checkable.value.filter((r) => state.checkedTables.includes(r.name)).length;
    return {
      checked: n > 0 && n === checkable.value.length,
      mixed: n > 0 && n < checkable.value.length,
      disabled: checkable.value.length === 0,
    };
  });
  const checkedReady = computed(() =>
    scopeRows.value.filter((r) => !r.issue && state.checkedTables.includes(r.name)).map((r) => r.name),
  );

  function toggleChecked(name: string) {
    const row = scopeRows.value.find((r) => r.name === name);
    if (!row || row.issue) return;
    const at = state.checkedTables.indexOf(name);
    if (at >= 0) state.checkedTables.splice(at, 1);
    else state.checkedTables.push(name);
  }

  function toggleAllChecked() {
    if (scopeHeader.value.disabled) return;
    const on = !scopeHeader.value.checked;
    for (const row of checkable.value) {
      const at = state.checkedTables.indexOf(row.name);
      if (on && at < 0) state.checkedTables.push(row.name);
      if (!on && at >= 0) state.checkedTables.splice(at, 1);
    }
  }

  function setWriteMode(name: string, mode: WriteMode) {
    if (state.step !== "scope") return;
    delete state.writeModes[name];
    state.writeModes[name] = mode;
    state.keptFields = state.keptFields.filter((n) => n !== name);
    const at = selection.selectedTables.indexOf(name);
    if (at >= 0) selection.selectedTables.splice(at, 1);
  }

  const bulkShown = computed<WriteMode | "">(() => {
    const checked = state.checkedTables;
    if (checked.length === 0) return "";
    const first = state.writeModes[checked[0]!] ?? "upsert";
    return checked.every((n) => (state.writeModes[n] ?? "upsert") === first) ? first : "";
  });

  function setBulkMode(mode: WriteMode) {
    state.bulkMode = mode;
    for (const name of state.checkedTables) setWriteMode(name, mode);
  }

  function compareChecked() {
    if (checkedReady.value.length === 0 || comparing.value || state.run.running) return;
    state.lastRequest = { tables: [...checkedReady.value], mode: "preserve" };
    state.ruleName = chosenRuleSet.value?.name ?? "";
    void compare(checkedReady.value, "preserve", state.keptFields);
  }

  // ---- kept target fields ----

  const sameEngine = computed(() => sourceEngine.value !== "" && sourceEngine.value === targetEngine.value);

  async function toggleKeptFields(name: string) {
    if (state.kind !== "data" || !sameEngine.value || state.step !== "difference" || comparing.value) return;
    const table = state.tables.find((t) => t.name === name);
    if (!table || (table.writeMode ?? "upsert") !== "upsert") return;
    const on = !state.keptFields.includes(name);
    if (on && (table.preservableFields ?? []).length === 0) return;
    if (endpointsChanged()) return backToConfigureChanged();
    const kept = on ? [...state.keptFields, name] : state.keptFields.filter((n) => n !== name);
    const ok = await compare(
      state.tables.map((t) => t.name),
      "preserve",
      kept,
    );
    if (!ok) return;
    const at = selection.selectedTables.indexOf(name);
    if (at >= 0) selection.selectedTables.splice(at, 1);
    if (state.tables.some((t) => t.name === name)) workspace.focusTable(name);
  }

  // ---- steps ----

  const steps = computed<Step[]>(() => (state.kind === "data" ? ["scope", "difference", "confirm", "result"] : ["difference", "confirm", "result"]));

  function canGoTo(step: Step): boolean {
    if (state.run.running || comparing.value || state.step === "configure" || state.step === "result") return false;
    const order: Step[] = ["configure", ...steps.value];
    return step === "configure" || order.indexOf(step) < order.indexOf(state.step);
  }

  function goTo(step: Step) {
    if (!canGoTo(step)) return;
    if (step === "configure") clearComparison();
    if (step === "scope") state.notice = "";
    state.step = step;
  }

  const canConfirm = computed(() => !!state.snapshot && applySet.value.length > 0 && !comparing.value);

  function toConfirm() {
    if (!canConfirm.value) return;
    if (!state.planId || applySet.value.length === 0 || targetSignature.value !== state.signatures.target) return;
    state.notice = "";
    state.step = "confirm";
  }

  // The run (started from the confirm step) belongs to the result step; it reads `runInput`.
  function startRun() {
    if (applySet.value.length === 0 || state.run.running) return;
    if (endpointsChanged()) return backToConfigureChanged();
    state.step = "result";
  }

  const runInput = computed(() => ({
    planId: state.planId,
    tables: applySet.value.map((t) => t.name),
    structureColumns: structureColumns.value,
    run: state.run,
  }));

  function switchKind(kind: SyncKind) {
    if (state.run.running || comparing.value) return;
    if (state.kind === kind && !state.history.open) return;
    state.kind = kind;
    state.step = "configure";
    state.history.open = false;
    clearComparison();
    state.pkg.counter++;
    state.pkg.loading = false;
    state.pkg.error = "";
    state.pkg.dragging = false;
    const opened = state.pkg.opened;
    if (opened && !packageHasContent({ tables: opened.snapshot.tables ?? [] } as never, kind)) state.pkg.opened = null;
  }

  // "新建同步": a comparison still in flight is dropped, and both sides start empty; the kind stays.
  function newSync() {
    if (state.run.running) return;
    state.generation++;
    state.history.open = false;
    state.history.record = null;
    state.step = "configure";
    state.sourceMode = "offline";
    clearComparison();
    state.pkg.opened = null;
    state.pkg.counter++;
    state.pkg.loading = false;
    state.pkg.error = "";
    state.pkg.dragging = false;
    for (const side of ["source", "target"] as const) {
      setScope(side, emptyScope());
      const sideState = state.sides[side];
      sideState.counter++;
      sideState.loading = false;
      sideState.error = null;
    }
  }

  // ---- confirm summary ----

  const modeOf = (t: PlanTable) => (t.writeMode ?? "upsert") as WriteMode;
  const keeps = (t: PlanTable) => (t.preservedFields ?? []).length > 0;

  const confirmSummary = computed(() => {
    const set = applySet.value;
    if (state.kind === "structure") {
      return {
        text: set.length + " 张表 · " + selectedActionCount.value + " 项结构变更",
        showInserts: false,
        showUpdates: false,
      };
    }
    const truncating = set.filter((t) => modeOf(t) === "truncate-insert");
    const others = set.filter((t) => modeOf(t) !== "truncate-insert");
    const plainOthers = others.filter((t) => !keeps(t));
    let text = set.length + " 张表";
    if (others.length > 0) {
      text += " · ";
      if (truncating.length > 0) text += others.length + " 张非清空表 · ";
      if (plainOthers.length > 0) text += "新增 " + plainOthers.reduce((n, t) => n + changeCount(t, "insert"), 0) + " 行 · ";
      text += "更新 " + others.reduce((n, t) => n + changeCount(t, "update"), 0) + " 行";
    }
    return { text, showInserts: plainOthers.length > 0, showUpdates: others.length > 0 };
  });

  const confirmNotes = computed(() => {
    const notes: string[] = [];
    const set = applySet.value;
    if (state.kind === "structure" && set.some((t) => (t.structure ?? []).some((a) => a.change === "drop"))) {
      notes.push("执行后，所选删除字段及该列中的数据会一起移除。");
    }
    const truncating = set.filter((t) => state.kind === "data" && modeOf(t) === "truncate-insert");
    if (truncating.length > 0) {
      notes.push("「清空后插入」会清除所选目标表的全部原有数据，再写入来源数据。");
      const empty = truncating.filter((t) => sourceRows(t.source) === 0).map((t) => t.name);
      if (empty.length > 0) notes.push(empty.join("、") + " 的来源为空，执行后对应目标表将为空。");
    }
    return notes;
  });

  function writeModeLong(t: PlanTable) {
    return writeModeNames(t).long;
  }

  return {
    state,
    workspace,
    rules,
    sourceConnection,
    targetConnection,
    offlineName,
    sameScope,
    sourceReady,
    targetReady,
    endpointsReady,
    sourceEngine,
    targetEngine,
    ruleRequired,
    offeredRuleSets,
    chosenRuleSet,
    compareAllowed,
    comparing,
    comparisonSignature,
    sourceLabel,
    targetLabel,
    applySet,
    selectedActionCount,
    structureColumns,
    tablesWithIssues,
    loadSide,
    chooseConnection,
    chooseDatabase,
    chooseSchema,
    setSourceMode,
    packageErrorText,
    openPackage,
    clearComparison,
    startCompare,
    recompare,
    continueReview,
    primaryConfigure,
    reviewIssues,
    reviewHasConversions,
    scopeRows,
    scopeVisible,
    scopeHeader,
    checkedReady,
    toggleChecked,
    toggleAllChecked,
    setWriteMode,
    bulkShown,
    setBulkMode,
    compareChecked,
    sameEngine,
    toggleKeptFields,
    steps,
    canGoTo,
    goTo,
    canConfirm,
    toConfirm,
    startRun,
    runInput,
    switchKind,
    newSync,
    endpointsChanged,
    backToConfigureChanged,
    confirmSummary,
    confirmNotes,
    writeModeLong,
    sourceRows,
    WRITE_MODES,
  };
}

export type SyncPageState = ReturnType<typeof createSyncPage>;
