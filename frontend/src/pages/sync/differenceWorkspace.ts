import { computed, reactive, watch } from "vue";
import {
  differenceText,
  fieldDifferenceCounts,
  fieldDifferences,
  hasDataToWrite,
  type FieldDifference,
  type FieldStatus,
  type TargetInfo,
} from "../../logic/differences";
import type { PlanTable, StructureAction } from "../../logic/plan";
import { browserDownload } from "../../composables/fileSaving";
import {
  applicableFor,
  selectable,
  selectedActions,
  selectedFor,
  tableIssues,
  toggleColumn,
  toggleTable,
  type SelectionRules,
  type SyncKind,
  type SyncSelection,
} from "../../logic/syncSelection";

export type TableFilter = "changes" | "missing" | "blocked" | "selected" | "all";
export type FieldFilter = "changes" | "all" | FieldStatus;
export type InspectorTab = "structure" | "indexes" | "constraints" | "data" | "sql";

// What the workspace reads from the sync page.
export interface DifferenceInput {
  kind: SyncKind;
  tables: PlanTable[];
  crossEngine: boolean;
  target: TargetInfo;
  targetLabel: string;
  ruleReady: boolean;
  running: boolean;
  comparing: boolean;
  keptFields: string[];
}

export const WRITE_MODES = {
  insert: { long: "插入（INSERT）", short: "插入" },
  "truncate-insert": { long: "清空后插入（TRUNCATE + INSERT）", short: "清空后插入" },
  upsert: { long: "更新和插入（按主键 INSERT 或 UPDATE）", short: "更新和插入" },
} as const;

const KEPT_NAME = "仅更新已有记录";

export function writeModeNames(table: PlanTable): { short: string; long: string } {
  if ((table.preservedFields ?? []).length > 0) return { short: KEPT_NAME, long: KEPT_NAME };
  const mode = WRITE_MODES[(table.writeMode ?? "upsert") as keyof typeof WRITE_MODES] ?? WRITE_MODES.upsert;
  return mode;
}

export const targetMissing = (table: PlanTable) => table.source?.kind === "table" && !table.target;

// The difference step's own state and the operations its view calls.
export function createDifferenceWorkspace(input: DifferenceInput) {
  const state = reactive({
    focusedTable: "",
    focusedField: "",
    tab: "structure" as InspectorTab,
    tableFilter: "changes" as TableFilter,
    fieldFilter: "changes" as FieldFilter,
    search: "",
    selection: { selectedTables: [], columnSelection: {} } as SyncSelection,
    copyStatus: "",
    // Raised on every focus so that the view scrolls the inspector.
    focusRequest: 0,
  });
  const rules = computed<SelectionRules>(() => ({ kind: input.kind, ruleReady: input.ruleReady }));

  // Computed once per plan, engine pairing and target; every row and the inspector reuse them.
  const fieldsByTable = computed(() => {
    const map = new Map<string, FieldDifference[]>();
    if (input.kind !== "structure") return map;
    for (const table of input.tables) map.set(table.name, fieldDifferences(table, input.crossEngine, input.target));
    return map;
  });
  const countsByTable = computed(() => {
    const map = new Map<string, ReturnType<typeof fieldDifferenceCounts>>();
    for (const [name, fields] of fieldsByTable.value) map.set(name, fieldDifferenceCounts(fields));
    return map;
  });
  const fieldsOf = (name: string) => fieldsByTable.value.get(name) ?? [];
  const countsOf = (name: string) => countsByTable.value.get(name) ?? fieldDifferenceCounts([]);

  const issuesOf = (table: PlanTable) => tableIssues(table, input.kind);

  function hasChanges(table: PlanTable): boolean {
    const base = issuesOf(table).length > 0 || (table.structure ?? []).length > 0;
    if (input.kind === "data") return base || hasDataToWrite(table);
    return base || targetMissing(table) || countsOf(table.name).differences > 0;
  }

  const searchText = computed(() => state.search.trim().toLowerCase());

  const listed = computed(() => {
    const text = searchText.value;
    return input.tables.filter((table) => {
      if (text) {
        const own = (table.name + " " + (table.source?.comment ?? "")).toLowerCase().includes(text);
        const byField = input.kind === "structure" && fieldsOf(table.name).some((f) => f.name.toLowerCase().includes(text));
        if (!own && !byField) return false;
      }
      switch (state.tableFilter) {
        case "blocked":
          return issuesOf(table).length > 0;
        case "selected":
          return selectedFor(table, state.selection, rules.value);
        case "missing":
          return targetMissing(table);
        case "changes":
          return hasChanges(table);
        default:
          return true;
      }
    });
  });

  const emptyText = computed(() =>
    input.tables.length > 0 && state.tableFilter === "changes" && searchText.value === "" ? "未发现差异。" : "没有符合条件的表。",
  );

  const focused = computed(() => input.tables.find((t) => t.name === state.focusedTable));

  function focusTable(name: string, status?: FieldStatus) {
    state.focusedTable = name;
    if (input.kind === "structure") {
      const fields = fieldsOf(name);
      let found = status ? fields.find((f) => f.status === status) : undefined;
      if (!found && searchText.value) found = fields.find((f) => f.name.toLowerCase().includes(searchText.value));
      state.tab = "structure";
      state.fieldFilter = status ?? (found?.status === "unchanged" ? "all" : "changes");
      state.focusedField = found?.name ?? "";
    } else if (state.tab !== "data" && state.tab !== "sql") {
      state.tab = "data";
    }
    state.focusRequest++;
  }

  function focusField(name: string) {
    state.focusedField = name;
  }

  watch(
    () => listed.value.map((t) => t.name),
    (names) => {
      if (input.kind !== "structure") return;
      if (names.length === 0) {
        state.focusedTable = "";
        state.focusedField = "";
      } else if (names.includes(state.focusedTable)) {
        if (searchText.value) focusTable(state.focusedTable);
      } else {
        focusTable(names[0]!);
      }
    },
    { immediate: true },
  );

  const isSelectable = (table: PlanTable) => selectable(table, state.selection, rules.value);
  const isSelected = (table: PlanTable) => selectedFor(table, state.selection, rules.value);
  const actionsOf = (table: PlanTable): StructureAction[] => selectedActions(table, state.selection, rules.value);

  function toggle(table: PlanTable) {
    if (input.running) return;
    toggleTable(state.selection, table, rules.value);
  }

  function toggleField(table: PlanTable, column: string) {
    if (input.running) return;
    toggleColumn(state.selection, table, column, rules.value);
  }

  const header = computed(() => {
    const candidates = listed.value.filter(isSelectable);
    const chosen = listed.value.filter(isSelected);
    const checked = candidates.length > 0 && candidates.every(isSelected);
    return {
      checked,
      mixed: !checked && chosen.length > 0,
      disabled: candidates.length === 0 || input.running,
    };
  });

  function toggleListed() {
    if (header.value.disabled) return;
    const turnOn = !header.value.checked;
    for (const table of listed.value) {
      if (isSelectable(table) && isSelected(table) !== turnOn) toggleTable(state.selection, table, rules.value);
    }
  }

  function fieldApplicable(table: PlanTable) {
    return applicableFor(table, "structure", rules.value);
  }

  function sqlText(table: PlanTable | undefined): string {
    if (!table || issuesOf(table).length > 0 || table.writeMode === "truncate-insert") return "";
    const statements = input.kind === "structure" ? actionsOf(table).map((a) => a.sql) : (table.dataSql ?? []);
    return statements.join("\n\n");
  }

  function fieldText(table: PlanTable, field: FieldDifference) {
    return differenceText(field, { targetMissing: targetMissing(table), selectedActions: actionsOf(table) });
  }

  let copyTimer: ReturnType<typeof setTimeout> | undefined;
  async function copySql(clipboard: Pick<Clipboard, "writeText"> | undefined = navigator.clipboard) {
    const text = sqlText(focused.value);
    try {
      if (!clipboard) throw new Error("no clipboard");
      await clipboard.writeText(text);
      state.copyStatus = "已复制";
    } catch {
      state.copyStatus = "无法自动复制，请选中 SQL 后复制";
    }
    clearTimeout(copyTimer);
    copyTimer = setTimeout(() => (state.copyStatus = ""), 1800);
  }

  // Always a browser download under the table's own name, never into the chosen folder.
  function downloadSql() {
    const text = sqlText(focused.value);
    browserDownload((focused.value?.name ?? "zarn") + "-preview.sql", new Blob([text], { type: "text/plain;charset=utf-8" }));
  }

  return {
    input,
    state,
    listed,
    emptyText,
    focused,
    fieldsOf,
    countsOf,
    issuesOf,
    hasChanges,
    focusTable,
    focusField,
    isSelectable,
    isSelected,
    actionsOf,
    toggle,
    toggleField,
    header,
    toggleListed,
    fieldApplicable,
    sqlText,
    fieldText,
    copySql,
    downloadSql,
  };
}

export type DifferenceWorkspace = ReturnType<typeof createDifferenceWorkspace>;
