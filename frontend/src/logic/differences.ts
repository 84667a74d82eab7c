// What the sync page shows of one compared table: field differences and their words, counts,
// the actions a column selection allows, index and constraint rows. They only read the plan.
import type {
  PlanColumn as Column,
  DataChange,
  PlanIndex as DbIndex,
  PlanDbTable as DbTable,
  PlanForeignKey as ForeignKey,
  PlanTable,
  StructureAction,
} from "./plan";
import type { Engine } from "./engines";
import { splitTypeDeclaration } from "./typeRules";

export interface TargetInfo {
  engine?: Engine | string;
  mode?: string;
}

export interface NormalizedType {
  name: string;
  parameters: string;
  suffix: string;
  dimensions: string;
  lengthUnit: string;
}

export interface ColumnSummary {
  type: string;
  attributes: string;
}

export type ChangeKind = "type" | "nullable" | "primaryKey" | "default" | "generated" | "identity" | "definition";

export interface ChangeItem {
  kind: ChangeKind;
  label: string;
  current?: string;
  expected?: string;
}

export type FieldStatus = "added" | "changed" | "target-only" | "unchanged";

export interface FieldDifference {
  name: string;
  status: FieldStatus;
  changes: ChangeItem[];
  differences: string[];
  issue?: string;
  mappingPending: boolean;
  needsManualChange: boolean;
  comment?: string;
  source?: ColumnSummary;
  current?: ColumnSummary;
  expected?: ColumnSummary;
  proposed?: ColumnSummary;
}

export interface DifferenceCounts {
  added: number;
  changed: number;
  targetOnly: number;
  unchanged: number;
  differences: number;
}

export interface ComparisonRow {
  name: string;
  source: string;
  current: string;
  expected: string;
  change: string;
}

export interface DifferenceContext {
  targetMissing: boolean;
  // The table's selected actions: a target-only field is dropped when one of them is for it.
  selectedActions: readonly StructureAction[];
}

const TRAILING_ENDINGS = [" UNSIGNED ZEROFILL", " UNSIGNED", " WITHOUT TIME ZONE", " WITH LOCAL TIME ZONE", " WITH TIME ZONE"];
const PG_CATALOG_NAMES = new Set(["DATE", "INT16", "NUMERIC", "TIME", "TIMETZ", "TIMESTAMP", "TIMESTAMPTZ"]);
const ALIASES: Record<string, string> = {
  "CHARACTER VARYING": "VARCHAR",
  VARCHAR2: "VARCHAR",
  CHARACTER: "CHAR",
  BPCHAR: "CHAR",
  DECIMAL: "NUMERIC",
  DEC: "NUMERIC",
  NUMBER: "NUMERIC",
  INT: "INTEGER",
  INT4: "INTEGER",
  INT2: "SMALLINT",
  INT8: "BIGINT",
  BOOL: "BOOLEAN",
  FLOAT4: "REAL",
  FLOAT8: "DOUBLE PRECISION",
  DOUBLE: "DOUBLE PRECISION",
  VARBIT: "BIT VARYING",
  GEOMCOLLECTION: "GEOMETRYCOLLECTION",
};
const INTEGER_NAMES = new Set(["TINYINT", "SMALLINT", "MEDIUMINT", "INTEGER", "BIGINT"]);
const TIME_NAMES = new Set(["TIME", "TIMESTAMP", "DATETIME", "SYS.TIME", "SYS.TIMESTAMP"]);
const KINGBASE_PLAIN_TIMES = new Set(["TIME", "TIMESTAMP", "SYS.TIME", "SYS.TIMESTAMP"]);

const modeIs = (mode: string | undefined, ...words: string[]) => words.includes((mode ?? "").trim().toLowerCase());

export function normalizeDeclaredType(text: string, target: TargetInfo): NormalizedType {
  let rest = text;
  let dimensions = "";
  const array = /^(.*?)((?:\s*\[\s*\])+)\s*$/s.exec(text);
  if (array) {
    rest = array[1] ?? "";
    dimensions = (array[2] ?? "").replace(/\s+/g, "");
  }
  const split = splitTypeDeclaration(rest);
  let name = split.name;
  let removed = "";
  for (const ending of TRAILING_ENDINGS) {
    if (name.endsWith(ending)) {
      name = name.slice(0, -ending.length);
      removed = ending.slice(1);
      break;
    }
  }
  const anySuffix = split.suffix || removed;
  let suffix = anySuffix === "WITHOUT TIME ZONE" ? "" : anySuffix;
  let parameters = split.parameters;
  let lengthUnit = "";
  const unit = /^(\d+)(CHAR|BYTE)$/.exec(parameters);
  if (unit) {
    parameters = unit[1] ?? "";
    lengthUnit = unit[2] ?? "";
  }
  if (name.startsWith("PG_CATALOG.") && PG_CATALOG_NAMES.has(name.slice("PG_CATALOG.".length))) {
    name = name.slice("PG_CATALOG.".length);
  }
  const kingbase = target.engine === "KingbaseES";
  const kingbasePlainTime = kingbase && KINGBASE_PLAIN_TIMES.has(name) && anySuffix === "";
  if (!(name === "BPCHAR" && parameters === "" && target.engine !== "OceanBase")) name = ALIASES[name] ?? name;
  if (name === "TIMETZ" || name === "TIMESTAMPTZ") {
    name = name.slice(0, -2);
    suffix = "WITH TIME ZONE";
  }
  if (kingbasePlainTime && modeIs(target.mode, "mysql")) {
    if (!name.startsWith("SYS.")) name = "SYS." + name;
  } else if (kingbase && name === "SYS.TIME") {
    name = "TIME";
  }
  if (INTEGER_NAMES.has(name) && !suffix.includes("ZEROFILL")) parameters = "";
  if (name === "NUMERIC" && /^\d+$/.test(parameters)) parameters += ",0";
  if (TIME_NAMES.has(name) && parameters === "" && target.engine) {
    parameters = target.engine === "OceanBase" || kingbasePlainTime ? "0" : "6";
  }
  if (!lengthUnit && (name === "VARCHAR" || name === "CHAR") && parameters !== "" && target.engine) {
    lengthUnit = target.engine === "openGauss" && modeIs(target.mode, "a", "ora", "oracle") ? "BYTE" : "CHAR";
  }
  return { name, parameters, suffix, dimensions, lengthUnit };
}

const sameList = (a: readonly string[] | null | undefined, b: readonly string[] | null | undefined) => {
  const x = a ?? [];
  const y = b ?? [];
  return x.length === y.length && x.every((item, i) => item === y[i]);
};

const firstWord = (type: string) => (/^[A-Za-z0-9_]*/.exec(type.trim())?.[0] ?? "").toUpperCase();

export function typeDifference(expected: Column, current: Column, target: TargetInfo): string {
  if (expected.pgType || current.pgType) {
    const a = expected.pgType;
    const b = current.pgType;
    const same =
      !!a &&
      !!b &&
      a.namespace === b.namespace &&
      a.name === b.name &&
      a.kind === b.kind &&
      !!a.array === !!b.array &&
      a.plainBase === b.plainBase &&
      sameList(a.labels, b.labels);
    return same ? "" : "引用类型定义差异";
  }
  if (expected.oceanChoices || current.oceanChoices) {
    const a = expected.oceanChoices;
    const b = current.oceanChoices;
    const same =
      !!a &&
      !!b &&
      firstWord(expected.type) === firstWord(current.type) &&
      a.charset === b.charset &&
      a.collation === b.collation &&
      sameList(a.members, b.members);
    return same ? "" : "成员或排序规则差异";
  }
  if (/['"]/.test(expected.type + current.type) && expected.type.trim() !== current.type.trim()) return "类型差异";
  const a = normalizeDeclaredType(expected.type, target);
  const b = normalizeDeclaredType(current.type, target);
  if (a.name !== b.name || a.suffix !== b.suffix || a.dimensions !== b.dimensions) return "类型差异";
  if (a.lengthUnit !== b.lengthUnit) return "长度单位差异";
  if (a.parameters === b.parameters) return "";
  if (a.name === "NUMERIC") return "精度差异";
  if (a.name === "VARCHAR" || a.name === "CHAR") return "长度差异";
  if (TIME_NAMES.has(a.name)) return "时间精度差异";
  return "类型参数差异";
}

const PLAIN_DEFAULTS = new Set(["NULL", "TRUE", "FALSE", "CURRENT_DATE"]);

export function normalizeDefault(column: Column): string | undefined {
  if (column.defaultValue === undefined || column.defaultValue === null) return undefined;
  const text = column.defaultValue.trim();
  const upper = text.toUpperCase();
  if (column.nullable && upper === "NULL") return undefined;
  if (upper === "NOW()") return "CURRENT_TIMESTAMP";
  if (PLAIN_DEFAULTS.has(upper) || /^CURRENT_(TIMESTAMP|TIME)(\([0-6]\))?$/.test(upper)) return upper;
  return text;
}

const SEQUENCE_TYPES = new Set(["BIGINT", "INT8", "INTEGER", "INT4", "INT", "SMALLINT", "INT2", "TINYINT", "INT16", "PG_CATALOG.INT16"]);
const NEXTVAL = /^(pg_catalog\.)?nextval\('(?:[^']|'')+'::(pg_catalog\.)?regclass\)$/;

export function isOwnedSequenceDefault(column: Column): boolean {
  if (column.ownedSequence !== true || column.identity || column.generated || column.pgType) return false;
  const split = splitTypeDeclaration(column.type);
  if (split.parameters !== "" || split.suffix !== "" || !SEQUENCE_TYPES.has(split.name)) return false;
  return NEXTVAL.test((column.defaultValue ?? "").replace(/\s+/g, "").toLowerCase());
}

const nullableWord = (column: Column) => (column.nullable ? "可空" : "非空");
const primaryWord = (column: Column) => (column.primaryKey ? "主键" : "普通字段");
const generatedWord = (column: Column) => (column.generated ? "生成字段" : "普通字段");
const IDENTITY_WORDS: Record<string, string> = { auto_increment: "自增", always: "始终生成", by_default: "默认生成" };
const identityWord = (column: Column) => IDENTITY_WORDS[column.identity ?? ""] ?? "无标识";

export function columnSummary(column: Column | undefined): ColumnSummary | undefined {
  if (!column) return undefined;
  const attributes = [nullableWord(column)];
  if (column.primaryKey) attributes.push("主键");
  if (column.generated) attributes.push("生成字段");
  if (column.identity) attributes.push(identityWord(column));
  if (column.defaultValue !== undefined && column.defaultValue !== null) attributes.push("默认值 " + column.defaultValue);
  return { type: column.type, attributes: attributes.join(" · ") };
}

export function compareColumns(expected: Column, current: Column, target: TargetInfo, compareTypes = true): ChangeItem[] {
  const changes: ChangeItem[] = [];
  if (compareTypes) {
    const label = typeDifference(expected, current, target);
    if (label) changes.push({ kind: "type", label, current: current.type, expected: expected.type });
  }
  if (expected.nullable !== current.nullable) {
    changes.push({ kind: "nullable", label: "可空性差异", current: nullableWord(current), expected: nullableWord(expected) });
  }
  if (!!expected.primaryKey !== !!current.primaryKey) {
    changes.push({ kind: "primaryKey", label: "主键差异", current: primaryWord(current), expected: primaryWord(expected) });
  }
  const kingbase = target.engine === "KingbaseES";
  if (!(kingbase && isOwnedSequenceDefault(expected) && isOwnedSequenceDefault(current))) {
    if (normalizeDefault(expected) !== normalizeDefault(current)) {
      const shown = (column: Column) =>
        kingbase && isOwnedSequenceDefault(column) ? "自动编号（专用序列）" : (column.defaultValue ?? "无");
      changes.push({ kind: "default", label: "默认值差异", current: shown(current), expected: shown(expected) });
    }
  }
  if (!!expected.generated !== !!current.generated) {
    changes.push({ kind: "generated", label: "生成属性差异", current: generatedWord(current), expected: generatedWord(expected) });
  }
  if ((expected.identity ?? "") !== (current.identity ?? "")) {
    changes.push({ kind: "identity", label: "标识属性差异", current: identityWord(current), expected: identityWord(expected) });
  }
  if ((expected.pgProtectedStorage ?? "") !== (current.pgProtectedStorage ?? "")) {
    changes.push({
      kind: "definition",
      label: "密态存储差异",
      current: current.pgProtectedStorage ?? "",
      expected: expected.pgProtectedStorage ?? "",
    });
  }
  return changes;
}

const issueBeginnings = (c: string) => [
  "字段 " + c + " 的",
  "字段 " + c + "（",
  "字段 " + c + " 引用",
  c + " 的 ",
  "标识字段 " + c + " 的",
  "生成字段 " + c + " 需要",
  "自增字段 " + c + " 含",
  "目标兼容模式会将字段 " + c + " 的",
];

export function fieldIssueFor(issues: readonly string[] | null | undefined, column: string): string | undefined {
  const beginnings = issueBeginnings(column);
  return (issues ?? []).find((issue) => beginnings.some((b) => issue.startsWith(b)));
}

// Issues with these words need a hand-made definition, not a rule.
const MANUAL_WORDS = ["定义需要手工调整", "需要主键前缀", "生成字段", "默认值表达式", "空字符串默认值"];
const WIDEN_LABEL = "扩大字段容量 ";

const byName = (columns: Column[] | null | undefined) => new Map((columns ?? []).map((c) => [c.name, c]));

export function fieldDifferences(table: PlanTable, crossEngine: boolean, target: TargetInfo): FieldDifference[] {
  const sourceColumns = table.source?.columns ?? [];
  const targetColumns = table.target?.columns ?? [];
  const sources = byName(sourceColumns);
  const targets = byName(targetColumns);
  const desired = byName(table.desired?.columns);
  const capacity = new Set<string>();
  for (const action of table.structure ?? []) {
    if (action.change === "modify" && action.column) capacity.add(action.column);
    if (action.label.startsWith(WIDEN_LABEL)) capacity.add(action.label.slice(WIDEN_LABEL.length));
  }
  const names = [...sourceColumns.map((c) => c.name), ...targetColumns.map((c) => c.name).filter((n) => !sources.has(n))];
  const structureIssues = table.structureIssues ?? [];
  const bothTables = table.target?.kind === "table" && table.desired?.kind === "table";

  return names.map((name): FieldDifference => {
    const s = sources.get(name);
    const t = targets.get(name);
    const d = desired.get(name);
    const ownIssue = table.structureFieldIssues?.[name];
    const issue = ownIssue ?? (s ? fieldIssueFor(structureIssues, name) : undefined);
    const mappingPending =
      crossEngine &&
      !!s &&
      !!d &&
      d.type === s.type &&
      issue !== undefined &&
      ownIssue === undefined &&
      !MANUAL_WORDS.some((word) => issue.includes(word));
    const e = s ? (d ?? s) : undefined;
    const clean = bothTables && structureIssues.length === 0 && ownIssue === undefined && !capacity.has(name);
    let changes: ChangeItem[] = e && t && !clean ? compareColumns(e, t, target, !mappingPending) : [];
    if (capacity.has(name) && changes.length === 0) {
      changes = [{ kind: "type", label: "字段容量差异", current: t?.type, expected: e?.type }];
    }
    if (issue !== undefined && !mappingPending && changes.length === 0) changes.push({ kind: "definition", label: "字段定义差异" });
    const status: FieldStatus = !e ? "target-only" : !t ? "added" : changes.length > 0 || mappingPending ? "changed" : "unchanged";
    const differences =
      status === "target-only" ? ["仅目标库有"] : status === "added" ? ["目标缺少"] : changes.map((c) => c.label);
    if (mappingPending) differences.push("规则待处理");
    const proposed = crossEngine && s && e && !mappingPending && e.type !== s.type ? columnSummary(e) : undefined;
    return {
      name,
      status,
      changes,
      differences,
      issue,
      mappingPending,
      needsManualChange: issue !== undefined && !mappingPending,
      comment: s?.comment ?? t?.comment,
      source: columnSummary(s),
      current: columnSummary(t),
      expected: mappingPending ? undefined : columnSummary(e),
      proposed,
    };
  });
}

export function fieldDifferenceCounts(fields: readonly FieldDifference[]): DifferenceCounts {
  const counts = { added: 0, changed: 0, targetOnly: 0, unchanged: 0, differences: 0 };
  for (const field of fields) {
    if (field.status === "added") counts.added++;
    else if (field.status === "changed") counts.changed++;
    else if (field.status === "target-only") counts.targetOnly++;
    else counts.unchanged++;
  }
  counts.differences = counts.added + counts.changed + counts.targetOnly;
  return counts;
}

export function actionsForColumns(table: PlanTable, columns?: ReadonlySet<string> | null): StructureAction[] {
  const actions = table.structure ?? [];
  const set = columns ?? new Set(actions.filter((a) => a.column && !a.optional).map((a) => a.column!));
  return actions.filter(
    (a) => (!a.column || set.has(a.column)) && (a.requiresColumns ?? []).every((c) => set.has(c)),
  );
}

export function changeCount(table: PlanTable, status: DataChange["status"]): number {
  return (table.data ?? []).filter((change) => change.status === status).length;
}

export function hasDataToWrite(table: PlanTable): boolean {
  return (
    table.target?.kind === "table" &&
    table.source?.includeData === true &&
    (table.dataIssues ?? []).length === 0 &&
    (table.writeMode === "truncate-insert" || (table.data ?? []).length > 0)
  );
}

function describeIndex(index: DbIndex | undefined): string {
  if (!index) return "";
  const parts = [index.unique ? "唯一索引" : "普通索引", (index.columns ?? []).join(", ")];
  if (index.partial) parts.push("复杂定义，需核对");
  return parts.filter((p) => p !== "").join(" · ");
}

function keyColumns(table: DbTable | undefined): string[] {
  if (!table) return [];
  const primary = (table.indexes ?? []).find((i) => i.primary && (i.columns ?? []).length > 0);
  if (primary) return [...(primary.columns ?? [])];
  return (table.columns ?? []).filter((c) => c.primaryKey).map((c) => c.name);
}

function describeForeignKey(key: ForeignKey | undefined): string {
  if (!key) return "";
  const referenced = [key.referencedSchema, key.referencedTable].filter((p) => p).join(".");
  return "外键 · " + (key.columns ?? []).join(", ") + " → " + referenced + " (" + (key.referencedColumns ?? []).join(", ") + ")";
}

// Names in order of first appearance across the given lists.
function unionNames<T extends { name: string }>(...lists: T[][]): string[] {
  return [...new Set(lists.flat().map((item) => item.name))];
}

export function indexAndConstraintRows(table: PlanTable): { indexes: ComparisonRow[]; constraints: ComparisonRow[] } {
  if (table.desired?.kind !== "table") return { indexes: [], constraints: [] };
  const target = table.target?.kind === "table" ? table.target : undefined;
  const noIssues = (table.structureIssues ?? []).length === 0;
  const labels = new Set((table.structure ?? []).map((a) => a.label));

  const plain = (t: DbTable | undefined) => (t?.indexes ?? []).filter((i) => !i.primary);
  const sourceIndexes = plain(table.source);
  const desiredIndexes = plain(table.desired);
  const targetIndexes = plain(target);
  const find = (list: DbIndex[], name: string) => list.find((i) => i.name === name);
  const indexes = unionNames(sourceIndexes, desiredIndexes, targetIndexes).map((name): ComparisonRow => {
    const s = find(sourceIndexes, name);
    const d = find(desiredIndexes, name);
    const t = find(targetIndexes, name);
    let change = "需核对";
    if (t && !s && !d) change = "仅目标 · 保留";
    else if (d && !t) change = noIssues && labels.has("新增索引 " + name) ? "新增" : "新增 · 待处理";
    else if (d && t && !d.partial && !t.partial) {
      change = d.unique === t.unique && sameList(d.columns, t.columns) ? "一致" : "变更 · 待处理";
    }
    return { name, source: describeIndex(s), current: describeIndex(t), expected: describeIndex(d ?? t), change };
  });

  const constraints: ComparisonRow[] = [];
  const sourceKey = keyColumns(table.source);
  const desiredKey = keyColumns(table.desired);
  const targetKey = keyColumns(target);
  if (sourceKey.length || desiredKey.length || targetKey.length) {
    let change = "需核对";
    if (!desiredKey.length && !sourceKey.length) change = "仅目标 · 保留";
    else if (desiredKey.length && !targetKey.length) change = noIssues && labels.has("新增表") ? "新增" : "新增 · 待处理";
    else if (desiredKey.length && targetKey.length) change = sameList(desiredKey, targetKey) ? "一致" : "变更 · 待处理";
    constraints.push({
      name: "主键",
      source: sourceKey.join(", "),
      current: targetKey.join(", "),
      expected: (desiredKey.length ? desiredKey : targetKey).join(", "),
      change,
    });
  }

  const sourceKeys = table.source?.foreignKeys ?? [];
  const desiredKeys = table.desired.foreignKeys ?? [];
  const targetKeys = target?.foreignKeys ?? [];
  const findKey = (list: ForeignKey[], name: string) => list.find((k) => k.name === name);
  for (const name of unionNames(sourceKeys, desiredKeys, targetKeys)) {
    const s = findKey(sourceKeys, name);
    const d = findKey(desiredKeys, name);
    const t = findKey(targetKeys, name);
    let change = "需核对";
    if (t && !s && !d) change = "仅目标 · 保留";
    else if (d && !t) change = "新增 · 待处理";
    else if (d && t) {
      const same =
        d.referencedSchema === t.referencedSchema &&
        d.referencedTable === t.referencedTable &&
        sameList(d.columns, t.columns) &&
        sameList(d.referencedColumns, t.referencedColumns);
      change = same ? "一致" : "变更 · 待处理";
    }
    constraints.push({
      name,
      source: describeForeignKey(s),
      current: describeForeignKey(t),
      expected: describeForeignKey(d ?? t),
      change,
    });
  }
  return { indexes, constraints };
}

function changeText(item: ChangeItem): string {
  if (item.current === undefined || item.expected === undefined) return item.label;
  const label = item.kind === "type" ? item.label : item.label.replace(/差异$/, "");
  return label + " " + item.current + " → " + item.expected;
}

export function differenceText(field: FieldDifference, context: DifferenceContext): string {
  if (field.mappingPending) return "规则待处理";
  if (field.status === "target-only") {
    return context.selectedActions.some((a) => a.column === field.name) ? "删除" : "仅目标库有 · 保留";
  }
  if (field.status === "added") {
    const note = field.needsManualChange ? "需处理" : field.proposed ? "类型转换" : "";
    if (context.targetMissing) return note || "—";
    return field.needsManualChange ? "新增字段 · 跳过" : field.proposed ? "新增字段 · 类型转换" : "新增字段";
  }
  const texts = field.changes.map(changeText);
  if (field.needsManualChange) texts.push("跳过");
  if (field.status === "changed") texts.unshift("修改");
  return texts.length ? texts.join(" · ") : "—";
}

export function cellText(value: unknown): string {
  if (value === null) return "NULL";
  if (value === undefined) return "—";
  if (value === "") return '""';
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}
