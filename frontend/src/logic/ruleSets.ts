// The rules page's own checks and texts for rule sets. The service validates again on save;
// these run first so that the user sees the problem next to the row that causes it.
import { ENGINES, type Engine } from "./engines";
import { mappingFamilyKey, mappingsConflict, parseCondition, typeKey } from "./typeRules";
import { makeId } from "./util";

// The members used here; the service's records fit this shape.
export interface RuleMapping {
  id: string;
  sourceType: string;
  condition: string;
  targetType: string;
  parameters: string;
  fixedParameters?: string;
  note?: string;
  table?: string;
  column?: string;
}

export interface BuiltInTypePolicy {
  sourceType: string;
  targetTypes?: string[];
  note: string;
}

export interface RuleSet {
  id: string;
  name: string;
  sourceEngine: string;
  targetEngine: string;
  builtIn: boolean;
  sourceVersion: string;
  targetVersion: string;
  mode: string;
  description?: string;
  mappings: RuleMapping[] | null;
  commonTypePolicies?: BuiltInTypePolicy[];
}

export interface Direction {
  source: Engine;
  target: Engine;
  key: string;
}

export const directions: Direction[] = ENGINES.flatMap((source) =>
  ENGINES.filter((target) => target !== source).map((target) => ({ source, target, key: source + " → " + target })),
);

export const directionKey = (source: string, target: string) => source + " → " + target;

const blank = (text: string | undefined | null) => !text || text.trim() === "";

export function emptyMapping(): RuleMapping {
  return { id: makeId("mapping"), sourceType: "", condition: "", targetType: "", parameters: "inherit" };
}

export function isEmptyMapping(m: RuleMapping): boolean {
  return (
    m.parameters === "inherit" &&
    [m.sourceType, m.condition, m.targetType, m.fixedParameters, m.note, m.table, m.column].every(blank)
  );
}

export function uniqueRuleSetName(sets: readonly RuleSet[], name: string, source: string, target: string): string {
  const used = new Set(sets.filter((r) => r.sourceEngine === source && r.targetEngine === target).map((r) => r.name));
  if (!used.has(name)) return name;
  for (let n = 2; ; n++) {
    const candidate = name + "（" + n + "）";
    if (!used.has(candidate)) return candidate;
  }
}

export function canonicalDeclaration(text: string): string {
  return text
    .trim()
    .toUpperCase()
    .replace(/\s+/g, " ")
    .replace(/ ?([(),]) ?/g, "$1")
    .replace(/\)(?=\p{L})/gu, ") ");
}

export function normalizeMapping(m: RuleMapping): RuleMapping {
  const targetType = (m.targetType ?? "").trim();
  const parameters = targetType.includes("(") ? "fixed" : m.parameters;
  const out: RuleMapping = {
    id: m.id,
    sourceType: (m.sourceType ?? "").trim(),
    condition: (m.condition ?? "").trim(),
    targetType,
    parameters,
  };
  const fixed = (m.fixedParameters ?? "").trim();
  if (parameters === "fixed" && !targetType.includes("(") && fixed !== "") out.fixedParameters = fixed;
  for (const key of ["note", "table", "column"] as const) {
    const value = (m[key] ?? "").trim();
    if (value !== "") out[key] = value;
  }
  return out;
}

const LENGTH_FORM = /^(CHAR|VARCHAR|CHARACTER VARYING|NATIONAL CHARACTER VARYING)\((\d+) (CHAR|BYTE)\)$/;
const NAMED_FORM = new RegExp(
  "^(?:(?:SYS\\.|PG_CATALOG\\.)?[A-Z][A-Z0-9_]*|NATIONAL CHARACTER VARYING|CHARACTER VARYING|BIT VARYING|DOUBLE PRECISION|LONG RAW)" +
    "(\\(\\s*\\d+\\s*\\)|\\(\\s*\\d+\\s*,\\s*\\d+\\s*\\))?" +
    "(?:\\s+(?:UNSIGNED|UNSIGNED ZEROFILL|(?:WITH|WITHOUT)(?: LOCAL)? TIME ZONE))?$",
);
const FORBIDDEN =
  /\b(ALTER|CREATE|DEFAULT|DELETE|DROP|INSERT|NOT|NULL|SELECT|UPDATE|CONSTRAINT|REFERENCES)\b/;

export function mappingError(m: RuleMapping): string {
  if (blank(m.sourceType)) return "请输入源类型。";
  if (parseCondition(m.condition) === null) {
    return "适用条件可留空，或填写有符号、无符号、长度或精度比较，例如 长度<=128。";
  }
  const t = canonicalDeclaration(m.targetType ?? "");
  const length = LENGTH_FORM.exec(t);
  const named = length ? null : NAMED_FORM.exec(t);
  if (t === "" || (!length && !named) || FORBIDDEN.test(t)) return "请填写有效的目标类型声明。";
  if (!blank(m.table) || !blank(m.column)) return "限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。";
  const fixed = (m.fixedParameters ?? "").trim();
  if (m.parameters === "fixed" && fixed !== "") {
    if (!/^\d+(\s*,\s*\d+)?$/.test(fixed)) return "固定参数使用数字，精度与小数位以逗号分隔。";
    if (t.includes("(")) return "目标类型和固定参数请只在一处填写参数。";
  }
  let effective = "";
  if (length) effective = length[2] ?? "";
  else if (named?.[1]) effective = named[1].slice(1, -1);
  else if (m.parameters === "fixed") effective = fixed;
  if (effective !== "") {
    const numbers = effective.split(",").map((part) => Number(part.trim()));
    const [first = 0, second] = numbers;
    if (!numbers.every(Number.isSafeInteger) || (second !== undefined && second > first)) {
      return "请检查固定参数和小数位。";
    }
    if ((length || /^(CHAR|VARCHAR|NUMERIC|DECIMAL)\b/.test(t)) && first < 1) return "类型长度或精度需要大于零。";
  }
  return "";
}

export interface RuleSetProblem {
  message: string;
  rows: number[];
}

export function ruleSetError(set: RuleSet): RuleSetProblem | null {
  if (blank(set.name)) return { message: "请输入规则集名称。", rows: [] };
  if (set.sourceEngine === set.targetEngine) return { message: "请选择两个不同的数据库类型。", rows: [] };
  const mappings = set.mappings ?? [];
  if (mappings.length === 0) return { message: "请添加至少一条字段映射。", rows: [] };
  const earlier: { row: number; mapping: RuleMapping; family: string }[] = [];
  for (const [index, raw] of mappings.entries()) {
    const row = index + 1;
    const error = mappingError(raw);
    if (error) return { message: "第 " + row + " 条映射：" + error, rows: [row] };
    const mapping = normalizeMapping(raw);
    const family = mappingFamilyKey(mapping);
    const condition = JSON.stringify(parseCondition(mapping.condition));
    for (const other of earlier) {
      if (other.family !== family) continue;
      const sameKey =
        typeKey(other.mapping.sourceType) === typeKey(mapping.sourceType) &&
        JSON.stringify(parseCondition(other.mapping.condition)) === condition;
      if (sameKey || mappingsConflict(other.mapping, mapping)) {
        return {
          message: "第 " + other.row + " 条和第 " + row + " 条映射冲突，请调整源类型、适用条件或目标类型。",
          rows: [other.row, row],
        };
      }
    }
    earlier.push({ row, mapping, family });
  }
  return null;
}

// The comparable text of a draft: what the user can change, in a fixed order.
export function draftSignature(set: RuleSet): string {
  const rest: Partial<RuleSet> = { ...set };
  delete rest.description;
  delete rest.mappings;
  return JSON.stringify([
    rest,
    set.description ?? "",
    (set.mappings ?? []).map((m) => [
      m.id,
      m.sourceType,
      m.condition,
      m.targetType,
      m.parameters,
      m.fixedParameters ?? "",
      m.note ?? "",
      m.table ?? "",
      m.column ?? "",
    ]),
  ]);
}

export const RULE_FILE_FORMAT = "zarn.rule-set";

export function ruleSetFile(set: RuleSet): { format: string; formatVersion: number; ruleSet: RuleSet } {
  return { format: RULE_FILE_FORMAT, formatVersion: 1, ruleSet: set };
}

export function ruleFileName(name: string): string {
  const replaced = name.replace(/[<>:"/\\|?*]/g, "-").trim();
  return (replaced || "zarn-rules") + ".json";
}

export type ReadRuleSet = { ok: true; ruleSet: RuleSet } | { ok: false; message: string };

class FileProblem extends Error {}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function text(from: Record<string, unknown>, key: string, required = false): string {
  const value = from[key];
  if (value === undefined || value === null) {
    if (required) throw new FileProblem("规则集字段格式有误：" + key);
    return "";
  }
  if (typeof value !== "string" || (required && value.trim() === "")) {
    throw new FileProblem("规则集字段格式有误：" + key);
  }
  return value.trim();
}

function engine(from: Record<string, unknown>, key: string): Engine {
  const value = from[key];
  const found = ENGINES.find((e) => e === value);
  if (!found) throw new FileProblem("规则集中的数据库类型不受支持。");
  return found;
}

function readSet(value: unknown): RuleSet {
  if (!isObject(value)) throw new FileProblem("JSON 中应包含规则集对象。");
  let body: unknown = value;
  if ("format" in value) {
    const version = "formatVersion" in value ? value.formatVersion : value.version;
    if (value.format !== RULE_FILE_FORMAT || version !== 1) throw new FileProblem("不支持此规则文件格式。");
    body = value.ruleSet;
    if (!isObject(body)) throw new FileProblem("JSON 中应包含规则集对象。");
  }
  const set = body as Record<string, unknown>;
  if (!Array.isArray(set.mappings)) throw new FileProblem("JSON 中缺少字段映射列表。");
  const mappings = set.mappings.map((item: unknown): RuleMapping => {
    if (!isObject(item)) throw new FileProblem("JSON 中应包含规则集对象。");
    if (item.parameters !== "inherit" && item.parameters !== "fixed") throw new FileProblem("参数策略应为继承或固定。");
    const mapping: RuleMapping = {
      id: makeId("mapping"),
      sourceType: text(item, "sourceType"),
      condition: text(item, "condition"),
      targetType: text(item, "targetType"),
      parameters: item.parameters,
    };
    for (const key of ["fixedParameters", "note", "table", "column"] as const) {
      const read = text(item, key);
      if (read !== "") mapping[key] = read;
    }
    return mapping;
  });
  const name = text(set, "name", true);
  const sourceEngine = engine(set, "sourceEngine");
  const targetEngine = engine(set, "targetEngine");
  const result: RuleSet = {
    id: makeId("rule"),
    name,
    sourceEngine,
    targetEngine,
    builtIn: false,
    sourceVersion: text(set, "sourceVersion"),
    targetVersion: text(set, "targetVersion"),
    mode: text(set, "mode"),
    mappings,
  };
  const description = text(set, "description");
  if (description !== "") result.description = description;
  return result;
}

export function readRuleSetFile(value: unknown): ReadRuleSet {
  try {
    return { ok: true, ruleSet: readSet(value) };
  } catch (error) {
    if (error instanceof FileProblem) return { ok: false, message: error.message };
    throw error;
  }
}

export function modeLabel(mode: string): string {
  const clean = mode.trim();
  if (/^mysql\s*(兼容|兼容模式|语义)?$/i.test(clean)) return "MySQL 兼容模式";
  if (/^oracle\s*(兼容|兼容模式)?$/i.test(clean)) return "Oracle 兼容模式";
  if (/^[A-Da-d]$/.test(clean)) return clean.toUpperCase() + " 模式";
  return mode;
}

export function directionLabel(set: RuleSet): string {
  const parts = (set.mode ?? "").split("→").map((p) => p.trim());
  const [from = "", to = ""] = parts;
  if (parts.length === 2 && from !== "" && to !== "") {
    return set.sourceEngine + "（" + modeLabel(from) + "） → " + set.targetEngine + "（" + modeLabel(to) + "）";
  }
  const mode = (set.mode ?? "").trim();
  return set.sourceEngine + " → " + set.targetEngine + (mode ? " · " + modeLabel(mode) : "");
}

export function parameterWord(m: Pick<RuleMapping, "parameters" | "targetType">): string {
  return m.parameters === "inherit" && !(m.targetType ?? "").includes("(") ? "继承源参数" : "固定声明";
}

// The target type as shown in tables: fixed parameters written after it.
export function shownTarget(m: RuleMapping): string {
  return m.targetType + (m.fixedParameters ? "(" + m.fixedParameters + ")" : "");
}
