// Which compared tables and columns a sync applies: the selection rules of the sync page.
import { actionsForColumns, hasDataToWrite } from "./differences";
import type { PlanTable, StructureAction } from "./plan";

export type SyncKind = "structure" | "data";

export interface SyncSelection {
  // Table names in the order they were selected.
  selectedTables: string[];
  // Per table, the columns whose structure actions are chosen; absent means the default set.
  columnSelection: Record<string, string[]>;
}

export interface SelectionRules {
  kind: SyncKind;
  // False while a structure sync still lacks its required rule set.
  ruleReady: boolean;
}

// A structure table's issues: its own, then those of fields the source has.
export function tableIssues(table: PlanTable, kind: SyncKind): string[] {
  if (kind === "data") return [...(table.dataIssues ?? [])];
  const sourceNames = new Set((table.source?.columns ?? []).map((c) => c.name));
  const fieldIssues = Object.entries(table.structureFieldIssues ?? {})
    .filter(([name]) => sourceNames.has(name))
    .map(([, issue]) => issue);
  return [...(table.structureIssues ?? []), ...fieldIssues];
}

export function applicableFor(table: PlanTable, kind: SyncKind, rules: SelectionRules): boolean {
  if (kind !== rules.kind) return false;
  if (kind === "structure") {
    return rules.ruleReady && (table.structure ?? []).length > 0 && (table.structureIssues ?? []).length === 0;
  }
  return hasDataToWrite(table) && (table.dataIssues ?? []).length === 0;
}

function columnSet(selection: SyncSelection, table: string): Set<string> | undefined {
  const chosen = selection.columnSelection[table];
  return chosen ? new Set(chosen) : undefined;
}

export function selectedActions(table: PlanTable, selection: SyncSelection, rules: SelectionRules): StructureAction[] {
  if (!selection.selectedTables.includes(table.name) || !applicableFor(table, "structure", rules)) return [];
  return actionsForColumns(table, columnSet(selection, table.name));
}

export function selectedFor(table: PlanTable, selection: SyncSelection, rules: SelectionRules): boolean {
  if (rules.kind === "structure") return selectedActions(table, selection, rules).length > 0;
  return selection.selectedTables.includes(table.name) && applicableFor(table, "data", rules);
}

export function selectable(table: PlanTable, selection: SyncSelection, rules: SelectionRules): boolean {
  if (!applicableFor(table, rules.kind, rules)) return false;
  if (rules.kind === "data") return true;
  return selectedFor(table, selection, rules) || actionsForColumns(table).length > 0;
}

function moveToEnd(list: string[], name: string) {
  const at = list.indexOf(name);
  if (at >= 0) list.splice(at, 1);
  list.push(name);
}

function remove(list: string[], name: string) {
  const at = list.indexOf(name);
  if (at >= 0) list.splice(at, 1);
}

// Changes `selection` in place; a table that is not selectable is left alone.
export function toggleTable(selection: SyncSelection, table: PlanTable, rules: SelectionRules): void {
  if (!selectable(table, selection, rules)) return;
  const on = !selectedFor(table, selection, rules);
  delete selection.columnSelection[table.name];
  if (on) moveToEnd(selection.selectedTables, table.name);
  else remove(selection.selectedTables, table.name);
}

export function toggleColumn(selection: SyncSelection, table: PlanTable, column: string, rules: SelectionRules): void {
  if (!applicableFor(table, "structure", rules)) return;
  if (!(table.structure ?? []).some((a) => a.column === column)) return;
  const columns = new Set(
    selectedActions(table, selection, rules)
      .map((a) => a.column)
      .filter((c): c is string => c !== undefined && c !== ""),
  );
  if (columns.has(column)) columns.delete(column);
  else columns.add(column);
  selection.columnSelection[table.name] = [...columns];
  if (actionsForColumns(table, columns).length > 0) moveToEnd(selection.selectedTables, table.name);
  else remove(selection.selectedTables, table.name);
}

// What a sync applies: the selected plan tables in result order; a structure table carries only its chosen actions.
export function applySet(tables: readonly PlanTable[], selection: SyncSelection, rules: SelectionRules): PlanTable[] {
  return tables
    .filter((t) => selectedFor(t, selection, rules))
    .map((t) => (rules.kind === "structure" ? { ...t, structure: selectedActions(t, selection, rules) } : t));
}

// A fresh structure result starts with every applicable table that has a default action.
export function defaultSelectedTables(tables: readonly PlanTable[], rules: SelectionRules): string[] {
  if (rules.kind !== "structure") return [];
  return tables.filter((t) => applicableFor(t, "structure", rules) && actionsForColumns(t).length > 0).map((t) => t.name);
}

// Re-compared structure keeps exactly the columns whose action SQL did not change.
export function preservedColumns(
  previous: readonly PlanTable[],
  next: readonly PlanTable[],
  selection: SyncSelection,
  rules: SelectionRules,
): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const table of next) {
    const old = previous.find((t) => t.name === table.name);
    const before = old ? selectedActions(old, selection, rules) : [];
    if (table.target?.kind !== "table" || before.length === 0) continue;
    const sql = new Set(before.map((a) => a.sql));
    out[table.name] = [
      ...new Set((table.structure ?? []).filter((a) => a.column && sql.has(a.sql)).map((a) => a.column as string)),
    ];
  }
  return out;
}
