// The rules pages' own reading of type declarations and rule mappings. The service matches
// rules on its own; these helpers only list, group and validate what the user edits.

// The members of a rule mapping read here (the service's `RuleMapping` fits this shape).
export interface RuleMapping {
  sourceType: string;
  condition?: string;
  targetType: string;
  parameters?: string;
  fixedParameters?: string;
  table?: string;
  column?: string;
}

export interface SplitDeclaration {
  name: string;
  parameters: string;
  suffix: string;
}

export type ParsedCondition =
  | { kind: "any" }
  | { kind: "unsigned" }
  | { kind: "signed" }
  | { kind: "range"; min: number; max: number | null };

export interface MappingGroup<T> {
  label: "通用规则" | "特殊规则";
  items: T[];
}

export const rulePriorityNote = "匹配时优先使用特殊规则，未命中时再使用通用规则。";

export function splitTypeDeclaration(text: string): SplitDeclaration {
  const clean = text.trim().toUpperCase().replace(/\s+/g, " ");
  const match = /^(.*?)\(([^()]*)\)(.*)$/s.exec(clean);
  if (!match) return { name: clean, parameters: "", suffix: "" };
  const [, name = "", parameters = "", suffix = ""] = match;
  return { name: name.trim(), parameters: parameters.replace(/\s+/g, ""), suffix: suffix.trim() };
}

const KEY_NAMES: Record<string, string> = {
  "CHARACTER VARYING": "VARCHAR",
  DECIMAL: "NUMERIC",
  INT: "INTEGER",
  BOOL: "BOOLEAN",
};

export function typeKey(text: string): string {
  const split = splitTypeDeclaration(text);
  return [KEY_NAMES[split.name] ?? split.name, split.parameters, split.suffix].join(":");
}

const SPECIAL_ENDING = /( UNSIGNED| UNSIGNED ZEROFILL| WITHOUT TIME ZONE| WITH TIME ZONE| WITH LOCAL TIME ZONE)(\s*\[\])*$/;

const blank = (text: string | undefined) => !text || text.trim() === "";

function isSpecial(mapping: RuleMapping): boolean {
  if (!blank(mapping.table) || !blank(mapping.column)) return true;
  const split = splitTypeDeclaration(mapping.sourceType ?? "");
  return split.parameters !== "" || split.suffix !== "" || SPECIAL_ENDING.test(split.name);
}

export function groupMappings<T>(items: readonly T[], mappingOf: (item: T) => RuleMapping): MappingGroup<T>[] {
  const general: T[] = [];
  const special: T[] = [];
  for (const item of items) (isSpecial(mappingOf(item)) ? special : general).push(item);
  return [
    { label: "通用规则", items: general },
    { label: "特殊规则", items: special },
  ];
}

const ANY_WORDS = new Set(["", "-", "—", "任意", "不限", "全部", "无", "普通", "n/a", "*"]);
const CONDITION = /^(长度|精度|length|precision)\s*(<=|>=|≤|≥|=|<|>)\s*(\d+)$/;

export function parseCondition(text: string | undefined): ParsedCondition | null {
  const clean = (text ?? "").trim().toLowerCase();
  if (ANY_WORDS.has(clean)) return { kind: "any" };
  if (clean === "unsigned" || clean === "无符号") return { kind: "unsigned" };
  if (clean === "signed" || clean === "有符号") return { kind: "signed" };
  const match = CONDITION.exec(clean);
  if (!match) return null;
  const n = Number(match[3]);
  if (!Number.isSafeInteger(n)) return null;
  switch (match[2]) {
    case "<":
      return { kind: "range", min: 0, max: n - 1 };
    case "<=":
    case "≤":
      return { kind: "range", min: 0, max: n };
    case ">":
      return { kind: "range", min: n + 1, max: null };
    case ">=":
    case "≥":
      return { kind: "range", min: n, max: null };
    default:
      return { kind: "range", min: n, max: n };
  }
}

const hasUnsigned = (split: SplitDeclaration) => split.name.includes("UNSIGNED") || split.suffix.includes("UNSIGNED");

export function conditionAccepts(condition: ParsedCondition | null, split: SplitDeclaration): boolean {
  if (!condition) return false;
  switch (condition.kind) {
    case "any":
      return true;
    case "unsigned":
      return hasUnsigned(split);
    case "signed":
      return !hasUnsigned(split);
    case "range": {
      if (split.parameters === "") return false;
      const first = split.parameters.split(",")[0] ?? "";
      if (!/^\d+$/.test(first)) return false;
      const n = Number(first);
      return n >= condition.min && (condition.max === null || n <= condition.max);
    }
  }
}

const withoutUnsigned = (name: string) => (name.endsWith(" UNSIGNED") ? name.slice(0, -" UNSIGNED".length) : name);

export function mappingMatchScore(mapping: RuleMapping, sourceType: string, table: string, column: string): number {
  const mappedTable = (mapping.table ?? "").trim();
  const mappedColumn = (mapping.column ?? "").trim();
  if ((mappedTable && mappedTable !== table) || (mappedColumn && mappedColumn !== column)) return 0;
  const restricted = mappedTable !== "" || mappedColumn !== "";
  const source = splitTypeDeclaration(sourceType);
  const condition = parseCondition(mapping.condition);
  if (!conditionAccepts(condition, source)) return 0;

  const own = splitTypeDeclaration(mapping.sourceType ?? "");
  if (own.parameters !== "" || own.suffix !== "" || own.name.endsWith(" UNSIGNED")) {
    if (typeKey(mapping.sourceType ?? "") !== typeKey(sourceType)) return 0;
    return restricted ? 3 : 2;
  }
  const sourceUnsigned = source.suffix === "UNSIGNED" || source.name.endsWith(" UNSIGNED");
  const conditionUnsigned = condition?.kind === "unsigned";
  const sourceName = conditionUnsigned ? withoutUnsigned(source.name) : source.name;
  const matches =
    typeKey(sourceName) === typeKey(own.name) &&
    (source.suffix === "" || (conditionUnsigned && sourceUnsigned)) &&
    (!sourceUnsigned || conditionUnsigned);
  if (!matches) return 0;
  return restricted ? 3 : 1;
}

const INHERITING_NAMES = new Set([
  "CHAR",
  "VARCHAR",
  "CHARACTER",
  "CHARACTER VARYING",
  "DECIMAL",
  "NUMERIC",
  "TIMESTAMP",
  "DATETIME",
  "TIME",
  "BIT",
]);

export function mappingTargetDeclaration(sourceType: string, mapping: RuleMapping): string {
  const target = splitTypeDeclaration(mapping.targetType ?? "");
  let fixed = (mapping.fixedParameters ?? "").trim();
  if (fixed.startsWith("(")) fixed = fixed.slice(1);
  if (fixed.endsWith(")")) fixed = fixed.slice(0, -1);
  let parameters: string;
  if (mapping.parameters === "fixed") parameters = fixed || target.parameters;
  else if (target.parameters) parameters = target.parameters;
  else parameters = INHERITING_NAMES.has(target.name) ? splitTypeDeclaration(sourceType).parameters : "";
  let text = target.name;
  if (parameters) text += "(" + parameters + ")";
  if (target.suffix) text += " " + target.suffix;
  return text.toUpperCase();
}

export function mappingFamilyKey(mapping: RuleMapping): string {
  return typeKey(withoutUnsigned(splitTypeDeclaration(mapping.sourceType ?? "").name));
}

const DECIMAL_FAMILIES = new Set(["DECIMAL", "NUMERIC", "NUMBER"]);

export function mappingsConflict(a: RuleMapping, b: RuleMapping): boolean {
  const conditions = [parseCondition(a.condition), parseCondition(b.condition)];
  let largestMin = 0;
  let smallestMax: number | null = null;
  for (const c of conditions) {
    if (c?.kind !== "range") continue;
    largestMin = Math.max(largestMin, c.min);
    if (c.max !== null) smallestMax = smallestMax === null ? c.max : Math.min(smallestMax, c.max);
  }
  const family = withoutUnsigned(splitTypeDeclaration(a.sourceType ?? "").name);
  const sign = conditions.some((c) => c?.kind === "unsigned") ? " UNSIGNED" : "";
  const probes = [a.sourceType ?? "", b.sourceType ?? "", family + sign];
  // Probes must satisfy both ranges, so both start from the larger minimum.
  for (const value of [largestMin, largestMin + 1]) {
    if (!Number.isSafeInteger(value) || (smallestMax !== null && value > smallestMax)) continue;
    probes.push(family + "(" + value + ")" + sign);
    if (DECIMAL_FAMILIES.has(family)) probes.push(family + "(" + value + ",0)" + sign);
  }
  const table = a.table ?? "";
  const column = a.column ?? "";
  return probes.some((probe) => {
    const score = mappingMatchScore(a, probe, table, column);
    return (
      score !== 0 &&
      score === mappingMatchScore(b, probe, table, column) &&
      mappingTargetDeclaration(probe, a) !== mappingTargetDeclaration(probe, b)
    );
  });
}
