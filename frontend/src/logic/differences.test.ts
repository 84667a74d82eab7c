import { describe, expect, it } from "vitest";
import type { PlanColumn, PlanTable, StructureAction } from "./plan";
import {
  actionsForColumns,
  cellText,
  changeCount,
  columnSummary,
  compareColumns,
  differenceText,
  fieldDifferenceCounts,
  fieldDifferences,
  fieldIssueFor,
  hasDataToWrite,
  indexAndConstraintRows,
  isOwnedSequenceDefault,
  normalizeDeclaredType,
  normalizeDefault,
  typeDifference,
  type TargetInfo,
} from "./differences";

const col = (name: string, type: string, more: Partial<PlanColumn> = {}): PlanColumn => ({ name, type, nullable: true, ...more });
const kingbase: TargetInfo = { engine: "KingbaseES", mode: "PG" };
const ocean: TargetInfo = { engine: "OceanBase", mode: "MySQL" };

function planTable(fields: Partial<PlanTable> & { sourceColumns?: PlanColumn[]; targetColumns?: PlanColumn[] | null; desiredColumns?: PlanColumn[] }): PlanTable {
  const { sourceColumns = [], targetColumns = [], desiredColumns, ...rest } = fields;
  return {
    name: "t",
    source: { name: "t", kind: "table", columns: sourceColumns },
    target: targetColumns === null ? undefined : { name: "t", kind: "table", columns: targetColumns },
    desired: { name: "t", kind: "table", columns: desiredColumns ?? sourceColumns },
    structure: [],
    data: [],
    structureIssues: [],
    dataIssues: [],
    ...rest,
  };
}

describe("normalising declared types", () => {
  it.each([
    ["VARCHAR(20 CHAR)", {}, { name: "VARCHAR", parameters: "20", lengthUnit: "CHAR" }],
    ["varchar(20)", { engine: "openGauss", mode: " a " }, { parameters: "20", lengthUnit: "BYTE" }],
    ["varchar(20)", { engine: "openGauss", mode: "PG" }, { lengthUnit: "CHAR" }],
    ["varchar(20)", {}, { lengthUnit: "" }],
    ["int[ ] []", {}, { name: "INTEGER", dimensions: "[][]" }],
    ["int(11) unsigned", ocean, { name: "INTEGER", parameters: "", suffix: "UNSIGNED" }],
    ["int(5) unsigned zerofill", ocean, { name: "INTEGER", parameters: "5", suffix: "UNSIGNED ZEROFILL" }],
    ["timestamp without time zone", kingbase, { name: "TIMESTAMP", suffix: "", parameters: "6" }],
    ["timestamptz(3)", kingbase, { name: "TIMESTAMP", suffix: "WITH TIME ZONE", parameters: "3" }],
    ["pg_catalog.timestamp", kingbase, { name: "TIMESTAMP", parameters: "0" }],
    ["timestamp", { engine: "KingbaseES", mode: " MySQL " }, { name: "SYS.TIMESTAMP", parameters: "0" }],
    ["sys.time", kingbase, { name: "TIME", parameters: "0" }],
    ["datetime", ocean, { name: "DATETIME", parameters: "0" }],
    ["time", {}, { name: "TIME", parameters: "" }],
    ["number(10)", ocean, { name: "NUMERIC", parameters: "10,0" }],
    ["bpchar", kingbase, { name: "BPCHAR" }],
    ["bpchar", ocean, { name: "CHAR" }],
    ["float8", {}, { name: "DOUBLE PRECISION" }],
  ])("%s on %j", (text, target, expected) => {
    expect(normalizeDeclaredType(text, target)).toMatchObject(expected);
  });
});

describe("type differences", () => {
  it.each([
    ["VARCHAR(20 CHAR)", "VARCHAR(20)", { engine: "openGauss", mode: "A" }, "长度单位差异"],
    ["TIMESTAMP", "SYS.TIMESTAMP(0)", { engine: "KingbaseES", mode: "mysql" }, ""],
    ["DATETIME", "DATETIME(0)", ocean, ""],
    ["DECIMAL(10)", "NUMERIC(10,0)", ocean, ""],
    ["NUMERIC(12,2)", "NUMERIC(10,2)", kingbase, "精度差异"],
    ["VARCHAR(40)", "character varying(20)", kingbase, "长度差异"],
    ["TIMESTAMP(3)", "TIMESTAMP", kingbase, "时间精度差异"],
    ["BIT(3)", "BIT(4)", kingbase, "类型参数差异"],
    ["INTEGER", "BIGINT", kingbase, "类型差异"],
    ["TEXT[]", "TEXT", kingbase, "类型差异"],
    ["TIMESTAMPTZ", "TIMESTAMP", kingbase, "类型差异"],
    ["ENUM('a','b')", "ENUM('a')", ocean, "类型差异"],
  ])("%s against %s", (expected, current, target, label) => {
    expect(typeDifference(col("c", expected), col("c", current), target)).toBe(label);
  });

  it("compares referenced types and choice lists by their records", () => {
    const ref = { namespace: "public", name: "mood", kind: "enum", labels: ["a", "b"] };
    expect(typeDifference(col("c", "mood", { pgType: ref }), col("c", "public.mood", { pgType: { ...ref, array: false } }), kingbase)).toBe("");
    expect(typeDifference(col("c", "mood", { pgType: ref }), col("c", "mood", { pgType: { ...ref, labels: ["b", "a"] } }), kingbase)).toBe("引用类型定义差异");
    expect(typeDifference(col("c", "mood", { pgType: ref }), col("c", "mood"), kingbase)).toBe("引用类型定义差异");
    const choices = { members: ["x", "y"], charset: "utf8mb4", collation: "utf8mb4_bin" };
    expect(typeDifference(col("c", "enum('x','y')", { oceanChoices: choices }), col("c", "ENUM('x', 'y')", { oceanChoices: { ...choices } }), ocean)).toBe("");
    expect(typeDifference(col("c", "enum('x','y')", { oceanChoices: choices }), col("c", "set('x','y')", { oceanChoices: choices }), ocean)).toBe("成员或排序规则差异");
  });
});

describe("defaults and owned sequences", () => {
  it.each([
    [{ nullable: true, defaultValue: " null " }, undefined],
    [{ nullable: false, defaultValue: "null" }, "NULL"],
    [{ defaultValue: "now()" }, "CURRENT_TIMESTAMP"],
    [{ defaultValue: "current_timestamp(3)" }, "CURRENT_TIMESTAMP(3)"],
    [{ defaultValue: "current_timestamp(7)" }, "current_timestamp(7)"],
    [{ defaultValue: "true" }, "TRUE"],
    [{ defaultValue: " 'x' " }, "'x'"],
    [{}, undefined],
  ])("%j gives %s", (more, text) => {
    expect(normalizeDefault(col("c", "text", more))).toBe(text);
  });

  it.each([
    ["bigint", "nextval('t_id_seq'::regclass)", {}, true],
    ["INT4", " PG_CATALOG.NEXTVAL ( 'public.\"T\"\"x\"' :: pg_catalog.REGCLASS ) ", {}, true],
    ["numeric", "nextval('s'::regclass)", {}, false],
    ["int(11)", "nextval('s'::regclass)", {}, false],
    ["bigint", "nextval('s'::regclass)", { ownedSequence: false }, false],
    ["bigint", "nextval('s'::regclass)", { identity: "always" }, false],
    ["bigint", "nextval('s')", {}, false],
  ])("%s default %s", (type, defaultValue, more, owned) => {
    expect(isOwnedSequenceDefault(col("id", type, { ownedSequence: true, defaultValue, ...more }))).toBe(owned);
  });
});

describe("column comparison", () => {
  it("collects every kind of change in order with its words", () => {
    const expected = col("id", "BIGINT", { nullable: false, primaryKey: true, defaultValue: "1", identity: "always", pgProtectedStorage: "det" });
    const current = col("id", "INTEGER", { nullable: true, generated: true });
    expect(compareColumns(expected, current, kingbase)).toEqual([
      { kind: "type", label: "类型差异", current: "INTEGER", expected: "BIGINT" },
      { kind: "nullable", label: "可空性差异", current: "可空", expected: "非空" },
      { kind: "primaryKey", label: "主键差异", current: "普通字段", expected: "主键" },
      { kind: "default", label: "默认值差异", current: "无", expected: "1" },
      { kind: "generated", label: "生成属性差异", current: "生成字段", expected: "普通字段" },
      { kind: "identity", label: "标识属性差异", current: "无标识", expected: "始终生成" },
      { kind: "definition", label: "密态存储差异", current: "", expected: "det" },
    ]);
    expect(compareColumns(expected, current, kingbase, false)[0]?.kind).toBe("nullable");
  });

  it("treats two owned-sequence defaults on KingbaseES as equal and names one that differs", () => {
    const a = col("id", "bigint", { ownedSequence: true, defaultValue: "nextval('a_seq'::regclass)" });
    const b = col("id", "bigint", { ownedSequence: true, defaultValue: "nextval('b_seq'::regclass)" });
    expect(compareColumns(a, b, kingbase)).toEqual([]);
    expect(compareColumns(a, col("id", "bigint"), kingbase)).toEqual([
      { kind: "default", label: "默认值差异", current: "无", expected: "自动编号（专用序列）" },
    ]);
    expect(compareColumns(a, b, { engine: "openGauss" })[0]?.expected).toBe("nextval('a_seq'::regclass)");
  });

  it("summarises a column's attributes", () => {
    expect(columnSummary(undefined)).toBeUndefined();
    expect(columnSummary(col("id", "INT", { nullable: false, primaryKey: true, identity: "auto_increment", defaultValue: "0" }))).toEqual({
      type: "INT",
      attributes: "非空 · 主键 · 自增 · 默认值 0",
    });
    expect(columnSummary(col("g", "INT", { generated: true, identity: "odd" }))?.attributes).toBe("可空 · 生成字段 · 无标识");
  });
});

describe("field issues", () => {
  it.each([
    ["字段 c 的类型无法映射", true],
    ["字段 c（注释）需要处理", true],
    ["字段 c 引用了类型", true],
    ["c 的 默认值表达式", true],
    ["标识字段 c 的起始值", true],
    ["生成字段 c 需要手工处理", true],
    ["自增字段 c 含负值", true],
    ["目标兼容模式会将字段 c 的空串转为 NULL", true],
    ["字段 cc 的类型", false],
    ["表 t 的字段 c 的类型", false],
  ])("%s", (issue, found) => {
    expect(fieldIssueFor(["无关的问题", issue], "c")).toBe(found ? issue : undefined);
  });
});

describe("field differences", () => {
  const modify: StructureAction = { label: "修改字段 b", sql: "ALTER b", column: "b", change: "modify" };

  it("lists source fields, then target-only fields, with their status and words", () => {
    const table = planTable({
      sourceColumns: [col("a", "INT"), col("b", "VARCHAR(20)"), col("n", "TEXT", { comment: "新字段" })],
      targetColumns: [col("b", "VARCHAR(10)"), col("a", "INTEGER"), col("old", "TEXT", { comment: "旧" })],
      desiredColumns: [col("a", "INTEGER"), col("b", "VARCHAR(20)"), col("n", "TEXT")],
      structure: [modify],
    });
    const fields = fieldDifferences(table, true, kingbase);
    expect(fields.map((f) => [f.name, f.status, f.differences.join(",")])).toEqual([
      ["a", "unchanged", ""],
      ["b", "changed", "长度差异"],
      ["n", "added", "目标缺少"],
      ["old", "target-only", "仅目标库有"],
    ]);
    expect(fields[0]?.proposed).toEqual({ type: "INTEGER", attributes: "可空" });
    expect(fields[2]?.comment).toBe("新字段");
    expect(fields[3]?.comment).toBe("旧");
    expect(fields[3]?.expected).toBeUndefined();
    expect(fieldDifferenceCounts(fields)).toEqual({ added: 1, changed: 1, targetOnly: 1, unchanged: 1, differences: 3 });
  });

  it("shows a clean table's common fields unchanged unless widened or modified", () => {
    const table = planTable({
      sourceColumns: [col("a", "VARCHAR(40)"), col("w", "VARCHAR(40)"), col("m", "TEXT", { nullable: false })],
      targetColumns: [col("a", "VARCHAR(20)"), col("w", "VARCHAR(20)"), col("m", "TEXT")],
      desiredColumns: [col("a", "VARCHAR(40)"), col("w", "VARCHAR(20)"), col("m", "TEXT", { nullable: false })],
      structure: [{ label: "扩大字段容量 w", sql: "ALTER w" }, { label: "修改字段 m", sql: "ALTER m", column: "m", change: "modify" }],
    });
    const fields = fieldDifferences(table, false, kingbase);
    expect(fields.map((f) => [f.name, f.status])).toEqual([["a", "unchanged"], ["w", "changed"], ["m", "changed"]]);
    expect(fields[1]?.changes).toEqual([{ kind: "type", label: "字段容量差异", current: "VARCHAR(20)", expected: "VARCHAR(20)" }]);
    expect(fields[2]?.differences).toEqual(["可空性差异"]);
  });

  it.each([
    ["a mapping left to a rule", "c 的 类型需要规则", true, false],
    ["a default expression to change by hand", "c 的 默认值表达式无法转换", false, true],
  ])("tells %s from a manual change", (_name, issue, pending, manual) => {
    const table = planTable({
      sourceColumns: [col("c", "GEOMETRY")],
      targetColumns: [col("c", "TEXT")],
      structureIssues: [issue],
    });
    const [field] = fieldDifferences(table, true, kingbase);
    expect(field?.mappingPending).toBe(pending);
    expect(field?.needsManualChange).toBe(manual);
    expect(field?.status).toBe("changed");
    expect(field?.issue).toBe(issue);
    expect(differenceText(field!, { targetMissing: false, selectedActions: [] })).toBe(
      pending ? "规则待处理" : "修改 · 类型差异 TEXT → GEOMETRY · 跳过",
    );
    expect(field?.expected === undefined).toBe(pending);
  });

  it("prefers the field's own issue and adds a definition item when nothing else differs", () => {
    const table = planTable({
      sourceColumns: [col("c", "TEXT")],
      targetColumns: [col("c", "TEXT")],
      structureIssues: ["c 的 类型需要规则"],
      structureFieldIssues: { c: "字段 c 的定义需要手工调整" },
    });
    const [field] = fieldDifferences(table, true, kingbase);
    expect(field).toMatchObject({ issue: "字段 c 的定义需要手工调整", mappingPending: false, needsManualChange: true, status: "changed" });
    expect(field?.changes).toEqual([{ kind: "definition", label: "字段定义差异" }]);
    expect(differenceText(field!, { targetMissing: false, selectedActions: [] })).toBe("修改 · 字段定义差异 · 跳过");
  });
});

describe("difference texts", () => {
  const drop: StructureAction = { label: "删除字段 old", sql: "ALTER DROP", column: "old", change: "drop" };

  it.each([
    ["target-only, dropped", { targetColumns: [col("old", "INT")] }, false, [drop], "删除"],
    ["target-only, kept", { targetColumns: [col("old", "INT")] }, false, [], "仅目标库有 · 保留"],
    ["added", { sourceColumns: [col("old", "INT")] }, false, [], "新增字段"],
    ["added with a conversion", { sourceColumns: [col("old", "INT")], desiredColumns: [col("old", "INTEGER")] }, false, [], "新增字段 · 类型转换"],
    ["added to a missing table", { sourceColumns: [col("old", "INT")], targetColumns: null }, true, [], "—"],
    ["converted into a missing table", { sourceColumns: [col("old", "INT")], desiredColumns: [col("old", "BIGINT")], targetColumns: null }, true, [], "类型转换"],
    ["needing a hand in a missing table", { sourceColumns: [col("old", "INT")], targetColumns: null, structureFieldIssues: { old: "字段 old 的类型无法映射" } }, true, [], "需处理"],
    ["added but skipped", { sourceColumns: [col("old", "INT")], structureFieldIssues: { old: "字段 old 的类型无法映射" } }, false, [], "新增字段 · 跳过"],
    ["unchanged", { sourceColumns: [col("old", "INT")], targetColumns: [col("old", "INT")] }, false, [], "—"],
    ["changed nullability and default", {
      sourceColumns: [col("old", "INT", { nullable: false, defaultValue: "1" })],
      targetColumns: [col("old", "INT")],
      structureIssues: ["其他问题"],
    }, false, [], "修改 · 可空性 可空 → 非空 · 默认值 无 → 1"],
  ])("%s", (_name, fields, targetMissing, selectedActions, text) => {
    const [field] = fieldDifferences(planTable(fields), true, kingbase);
    expect(differenceText(field!, { targetMissing, selectedActions })).toBe(text);
  });

  it.each([
    [null, "NULL"],
    [undefined, "—"],
    ["", '""'],
    [{ a: [1, "x"] }, '{"a":[1,"x"]}'],
    [[1, 2], "[1,2]"],
    [12.5, "12.5"],
    ["12345678901234567890.1", "12345678901234567890.1"],
    [false, "false"],
  ])("cell %j reads %s", (value, text) => {
    expect(cellText(value)).toBe(text);
  });
});

describe("actions and data", () => {
  const actions: StructureAction[] = [
    { label: "新增字段 a", sql: "A", column: "a", change: "add" },
    { label: "新增字段 b", sql: "B", column: "b", change: "add", optional: true },
    { label: "新增索引 ix", sql: "IX", requiresColumns: ["a", "b"] },
    { label: "修改表注释", sql: "C" },
  ];
  const table = planTable({ structure: actions });

  it.each([
    ["the default set", undefined, ["A", "C"]],
    ["an empty set", new Set<string>(), ["C"]],
    ["both columns", new Set(["a", "b"]), ["A", "B", "IX", "C"]],
    ["the optional column only", new Set(["b"]), ["B", "C"]],
  ])("keeps for %s", (_name, columns, sql) => {
    expect(actionsForColumns(table, columns).map((a) => a.sql)).toEqual(sql);
  });

  it("counts changes and decides whether a table has data to write", () => {
    const data = planTable({
      source: { name: "t", kind: "table", includeData: true, columns: [] },
      data: [
        { key: "[1]", status: "insert", after: {} },
        { key: "[2]", status: "update", after: {} },
        { key: "[3]", status: "insert", after: {} },
      ],
    });
    expect(changeCount(data, "insert")).toBe(2);
    expect(changeCount(data, "update")).toBe(1);
    expect(hasDataToWrite(data)).toBe(true);
    expect(hasDataToWrite({ ...data, data: [] })).toBe(false);
    expect(hasDataToWrite({ ...data, data: [], writeMode: "truncate-insert" })).toBe(true);
    expect(hasDataToWrite({ ...data, dataIssues: ["不行"] })).toBe(false);
    expect(hasDataToWrite({ ...data, target: undefined })).toBe(false);
    expect(hasDataToWrite({ ...data, source: { ...data.source, includeData: false } })).toBe(false);
  });
});

describe("index and constraint rows", () => {
  const idx = (name: string, columns: string[], more = {}) => ({ name, columns, unique: false, ...more });

  it("compares indexes by name in order of first appearance", () => {
    const table = planTable({
      source: { name: "t", kind: "table", indexes: [idx("ix_a", ["a"]), idx("ix_p", ["p"], { partial: true }), idx("ix_c", ["c"])] },
      desired: { name: "t", kind: "table", indexes: [idx("ix_a", ["a"]), idx("ix_p", ["p"], { partial: true }), idx("ix_c", ["c"]), idx("ix_d", ["d"]), idx("ix_u", ["u"])] },
      target: { name: "t", kind: "table", indexes: [idx("ix_u", ["u"], { unique: true }), idx("ix_p", ["p"]), idx("ix_a", ["a"]), idx("ix_t", ["x", "y"], { unique: true }), idx("pk", ["id"], { primary: true })] },
      structure: [{ label: "新增索引 ix_c", sql: "" }],
    });
    const { indexes } = indexAndConstraintRows(table);
    expect(indexes.map((r) => [r.name, r.change])).toEqual([
      ["ix_a", "一致"],
      ["ix_p", "需核对"],
      ["ix_c", "新增"],
      ["ix_d", "新增 · 待处理"],
      ["ix_u", "变更 · 待处理"],
      ["ix_t", "仅目标 · 保留"],
    ]);
    expect(indexes[1]).toMatchObject({ source: "普通索引 · p · 复杂定义，需核对", current: "普通索引 · p" });
    expect(indexes[5]).toMatchObject({ source: "", current: "唯一索引 · x, y", expected: "唯一索引 · x, y" });
    expect(indexAndConstraintRows({ ...table, structureIssues: ["问题"] }).indexes[2]?.change).toBe("新增 · 待处理");
  });

  it.each([
    ["a new table's key", [col("id", "INT", { primaryKey: true })], null, ["新增表"], [], "新增"],
    ["a new key with issues", [col("id", "INT", { primaryKey: true })], null, ["新增表"], ["问题"], "新增 · 待处理"],
    ["the same key", [col("id", "INT", { primaryKey: true })], [col("id", "INT", { primaryKey: true })], [], [], "一致"],
    ["another key", [col("id", "INT", { primaryKey: true })], [col("k", "INT", { primaryKey: true })], [], [], "变更 · 待处理"],
    ["a key only in the target", [col("id", "INT")], [col("id", "INT", { primaryKey: true })], [], [], "仅目标 · 保留"],
  ])("names %s", (_name, sourceColumns, targetColumns, labels, structureIssues, change) => {
    const table = planTable({ sourceColumns, targetColumns, structureIssues, structure: labels.map((label) => ({ label, sql: "" })) });
    expect(indexAndConstraintRows(table).constraints[0]).toMatchObject({ name: "主键", change });
  });

  it("reads keys from the first primary index before column flags, and compares foreign keys", () => {
    const fk = (name: string, table: string) => ({ name, columns: ["u"], referencedSchema: "app", referencedTable: table, referencedColumns: ["id"] });
    const table = planTable({
      source: { name: "t", kind: "table", columns: [col("a", "INT", { primaryKey: true })], indexes: [idx("p0", [], { primary: true }), idx("p", ["b", "a"], { primary: true })], foreignKeys: [fk("fk_new", "users")] },
      desired: { name: "t", kind: "table", columns: [], indexes: [idx("p", ["b", "a"], { primary: true })], foreignKeys: [fk("fk_new", "users"), fk("fk_same", "x"), fk("fk_moved", "y")] },
      target: { name: "t", kind: "table", columns: [], indexes: [idx("p", ["b", "a"], { primary: true })], foreignKeys: [fk("fk_same", "x"), fk("fk_moved", "z"), fk("fk_old", "w")] },
    });
    const { constraints } = indexAndConstraintRows(table);
    expect(constraints.map((r) => [r.name, r.change])).toEqual([
      ["主键", "一致"],
      ["fk_new", "新增 · 待处理"],
      ["fk_same", "一致"],
      ["fk_moved", "变更 · 待处理"],
      ["fk_old", "仅目标 · 保留"],
    ]);
    expect(constraints[0]?.source).toBe("b, a");
    expect(constraints[1]?.expected).toBe("外键 · u → app.users (id)");
    expect(indexAndConstraintRows({ ...table, desired: { ...table.desired!, kind: "view" } })).toEqual({ indexes: [], constraints: [] });
  });
});
