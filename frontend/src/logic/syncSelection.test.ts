import { describe, expect, it } from "vitest";
import type { PlanTable } from "./plan";
import {
  applicableFor,
  applySet,
  defaultSelectedTables,
  preservedColumns,
  selectable,
  selectedFor,
  tableIssues,
  toggleColumn,
  toggleTable,
  type SyncSelection,
} from "./syncSelection";

const dataTable = (name: string, more: Partial<PlanTable> = {}): PlanTable => ({
  name,
  source: { name, kind: "table", includeData: true, columns: [{ name: "id", type: "INT", nullable: false }] },
  target: { name, kind: "table", columns: [] },
  data: [{ key: "[1]", status: "insert", after: { id: 1 } }],
  dataIssues: [],
  ...more,
});

describe("data selection", () => {
  const rules = { kind: "data" as const, ruleReady: true };

  it.each([
    ["rows to write", dataTable("a"), true],
    ["nothing to write", dataTable("a", { data: [] }), false],
    ["a truncating table", dataTable("a", { data: [], writeMode: "truncate-insert" }), true],
    ["an issue", dataTable("a", { dataIssues: ["主键缺失"] }), false],
    ["no target table", dataTable("a", { target: undefined }), false],
  ])("a table with %s is applicable: %s", (_name, table, applicable) => {
    expect(applicableFor(table, "data", rules)).toBe(applicable);
    expect(applicableFor(table, "structure", rules)).toBe(false);
    expect(selectable(table, { selectedTables: [], columnSelection: {} }, rules)).toBe(applicable);
  });

  it("toggles tables in and out in the order chosen and leaves unselectable ones alone", () => {
    const a = dataTable("a");
    const b = dataTable("b");
    const blocked = dataTable("c", { dataIssues: ["不行"] });
    const selection: SyncSelection = { selectedTables: [], columnSelection: {} };
    toggleTable(selection, b, rules);
    toggleTable(selection, a, rules);
    toggleTable(selection, blocked, rules);
    expect(selection.selectedTables).toEqual(["b", "a"]);
    expect(selectedFor(a, selection, rules)).toBe(true);
    toggleTable(selection, b, rules);
    expect(selection.selectedTables).toEqual(["a"]);
    // A listed name whose table is no longer applicable does not count as selected.
    expect(selectedFor(dataTable("a", { data: [] }), selection, rules)).toBe(false);
  });

  it("names a structure table's issues with those of its source fields only", () => {
    const table = dataTable("a", {
      structureIssues: ["表注释过长"],
      structureFieldIssues: { id: "字段 id 的类型无法映射", gone: "字段 gone 的类型无法映射" },
      dataIssues: ["数据问题"],
    });
    expect(tableIssues(table, "structure")).toEqual(["表注释过长", "字段 id 的类型无法映射"]);
    expect(tableIssues(table, "data")).toEqual(["数据问题"]);
  });
});

describe("structure selection across comparisons", () => {
  const rules = { kind: "structure" as const, ruleReady: true };
  const table = (name: string, actions: [string, string][], more: Partial<PlanTable> = {}): PlanTable => ({
    name,
    source: { name, kind: "table", columns: actions.map(([c]) => ({ name: c, type: "INT", nullable: true })) },
    target: { name, kind: "table", columns: [] },
    structure: actions.map(([column, sql]) => ({ label: "修改字段 " + column, sql, column })),
    structureIssues: [],
    ...more,
  });

  it("starts with every applicable table that has a default action, and none without the rule", () => {
    const tables = [table("a", [["x", "A x"]]), table("b", []), table("c", [["y", "C y"]], { structureIssues: ["不行"] })];
    expect(defaultSelectedTables(tables, rules)).toEqual(["a"]);
    expect(defaultSelectedTables(tables, { ...rules, ruleReady: false })).toEqual([]);
    expect(defaultSelectedTables(tables, { kind: "data", ruleReady: true })).toEqual([]);
  });

  it("keeps exactly the chosen columns whose SQL is unchanged, and applies only chosen actions", () => {
    const before = table("a", [["x", "A x"], ["y", "A y"], ["z", "A z"]]);
    const selection: SyncSelection = { selectedTables: ["a"], columnSelection: {} };
    toggleColumn(selection, before, "z", rules);
    expect(applySet([before], selection, rules)[0]!.structure!.map((a) => a.column)).toEqual(["x", "y"]);
    const after = table("a", [["x", "A x"], ["y", "A y changed"], ["z", "A z"]]);
    const created = table("n", [["x", "N x"]], { target: { name: "n", kind: "view" } });
    expect(preservedColumns([before], [after, created], selection, rules)).toEqual({ a: ["x"] });
  });
});
