// What the rules assistance shows: one row per source type that the built-in rules know, next
// to what a rule set configures for it, and the words for conversion examples.
import { type BuiltInTypePolicy, type RuleMapping, mappingError, normalizeMapping, parameterWord } from "./ruleSets";
import { groupMappings, parseCondition } from "./typeRules";

export interface CoverageAnswer {
  entries?: { sourceType: string; sourceStatus?: string; catalogSchema?: string }[] | null;
  recommendations?: RuleMapping[] | null;
  commonTypes?: string[] | null;
}

export interface CoverageRow {
  id: string;
  sourceType: string;
  aliases: string[];
  common: boolean;
  configured: { mapping: RuleMapping; unsaved: boolean }[];
  policy: BuiltInTypePolicy | null;
  recommendation: RuleMapping | null;
}

export const BUILT_IN_COMMON_TYPES = [
  "TINYINT", "SMALLINT", "MEDIUMINT", "INTEGER", "BIGINT", "INT1", "INT3", "NUMERIC", "FIXED", "REAL", "FLOAT",
  "DOUBLE PRECISION", "BOOLEAN", "BIT", "BIT VARYING", "CHAR", "NCHAR", "NATIONAL CHAR", "NATIONAL CHARACTER",
  "VARCHAR", "NVARCHAR", "NVARCHAR2", "CHAR VARYING", "NATIONAL CHARACTER VARYING", "TEXT", "TINYTEXT",
  "MEDIUMTEXT", "LONGTEXT", "STRING", "CLOB", "NCLOB", "BINARY", "VARBINARY", "LONG VARBINARY", "BYTEA", "RAW",
  "BLOB", "TINYBLOB", "MEDIUMBLOB", "LONGBLOB", "DATE", "YEAR", "DATETIME", "SMALLDATETIME", "TIME", "TIMETZ",
  "TIMESTAMP", "TIMESTAMPTZ", "JSON", "JSONB", "UUID",
];

const KEY_ALIASES: Record<string, string> = {
  INT: "INTEGER",
  INT4: "INTEGER",
  INT2: "SMALLINT",
  INT8: "BIGINT",
  DEC: "NUMERIC",
  DECIMAL: "NUMERIC",
  NUMBER: "NUMERIC",
  BOOL: "BOOLEAN",
  CHARACTER: "CHAR",
  BPCHAR: "CHAR",
  "CHARACTER VARYING": "VARCHAR",
  VARCHAR2: "VARCHAR",
  FLOAT4: "REAL",
  FLOAT8: "DOUBLE PRECISION",
  DOUBLE: "DOUBLE PRECISION",
  VARBIT: "BIT VARYING",
  GEOMCOLLECTION: "GEOMETRYCOLLECTION",
  "PG_CATALOG.DATE": "DATE",
  "PG_CATALOG.INT16": "INT16",
  "PG_CATALOG.BIT": "BIT",
  'PG_CATALOG."BIT"': "BIT",
  "PG_CATALOG.NUMERIC": "NUMERIC",
  "PG_CATALOG.TIME": "TIME",
  "PG_CATALOG.TIMETZ": "TIMETZ",
  "PG_CATALOG.TIMESTAMP": "TIMESTAMP",
  "PG_CATALOG.TIMESTAMPTZ": "TIMESTAMPTZ",
};

const ARRAY_END = /(\s*\[\s*\])+$/;
const SUFFIX_END = /\s+(UNSIGNED ZEROFILL|UNSIGNED|ZEROFILL|(WITH|WITHOUT)( LOCAL)? TIME ZONE)$/i;

export function coverageKey(declaration: string, catalogSchema?: string): { key: string; label: string } {
  let text = declaration.trim().toUpperCase().replace(/\s+/g, " ");
  const brackets = ARRAY_END.exec(text)?.[0].replace(/\s+/g, "") ?? "";
  text = text.replace(ARRAY_END, "");
  const ending = / WITH( LOCAL)? TIME ZONE$/.exec(text)?.[0] ?? "";
  let base = text.replace(SUFFIX_END, "");
  const paren = base.indexOf("(");
  if (paren >= 0) base = base.slice(0, paren);
  base = base.trim();
  const schema = (catalogSchema ?? "").trim().toUpperCase();
  const name = schema && schema !== "PG_CATALOG" && !base.includes(".") ? schema + "." + base : base;
  const keyName = KEY_ALIASES[name] ?? name;
  const key =
    (ending === " WITH TIME ZONE" && (keyName === "TIME" || keyName === "TIMESTAMP") ? keyName + "TZ" : keyName + ending) +
    brackets;
  return { key, label: name + ending + brackets };
}

// The target declaration a mapping gives, with its fixed parameters put in place.
export function declarationText(m: Pick<RuleMapping, "targetType" | "parameters" | "fixedParameters">): string {
  const target = (m.targetType ?? "").trim();
  const fixed = (m.fixedParameters ?? "").trim();
  if (m.parameters !== "fixed" || fixed === "" || target.includes("(")) return target;
  const brackets = ARRAY_END.exec(target)?.[0] ?? "";
  let head = target.slice(0, target.length - brackets.length);
  const suffix = SUFFIX_END.exec(head)?.[0] ?? "";
  head = head.slice(0, head.length - suffix.length);
  return head + "(" + fixed + ")" + suffix + brackets;
}

export function mappingSignature(m: RuleMapping): string {
  const n = normalizeMapping(m);
  return JSON.stringify([n.sourceType, parseCondition(n.condition) ?? n.condition, declarationText(n), n.parameters, n.note ?? ""]);
}

const general = (mappings: readonly RuleMapping[]) => groupMappings(mappings, (m) => m).find((g) => g.label === "通用规则")?.items ?? [];

const collator = new Intl.Collator("en", { numeric: true });

export function coverageRows(
  answer: CoverageAnswer,
  mappings: readonly RuleMapping[],
  savedMappings: readonly RuleMapping[] | null,
  policies: readonly BuiltInTypePolicy[],
): CoverageRow[] {
  const commonNames = answer.commonTypes && answer.commonTypes.length > 0 ? answer.commonTypes : BUILT_IN_COMMON_TYPES;
  const commonKeys = new Set(commonNames.map((t) => coverageKey(t).key));
  const rows = new Map<string, CoverageRow>();
  const take = (declaration: string, schema?: string) => {
    const { key, label } = coverageKey(declaration, schema);
    let row = rows.get(key);
    if (!row) {
      row = { id: key, sourceType: key, aliases: [], common: commonKeys.has(key), configured: [], policy: null, recommendation: null };
      rows.set(key, row);
    }
    if (!row.aliases.includes(label)) row.aliases.push(label);
    return { row, label };
  };
  for (const entry of answer.entries ?? []) {
    if (entry.sourceStatus === "catalog-only" || entry.sourceStatus === "declaration-rejected") continue;
    take(entry.sourceType, entry.catalogSchema);
  }
  for (const type of answer.commonTypes ?? []) take(type);
  const saved = new Map((savedMappings ?? []).map((m) => [m.id, mappingSignature(m)]));
  for (const mapping of general(mappings)) {
    if ((mapping.sourceType ?? "").trim() === "") continue;
    const { row, label } = take(mapping.sourceType);
    if (row.configured.length === 0) row.sourceType = label;
    const unsaved = savedMappings !== null && saved.get(mapping.id) !== mappingSignature(mapping);
    row.configured.push({ mapping, unsaved });
  }
  for (const policy of policies) {
    const { row, label } = take(policy.sourceType);
    if (row.policy) continue;
    row.policy = policy;
    if (row.configured.length === 0) row.sourceType = label;
  }
  for (const recommendation of general(answer.recommendations ?? [])) {
    if (mappingError(recommendation) !== "") continue;
    const { row, label } = take(recommendation.sourceType);
    if (row.recommendation) continue;
    row.recommendation = recommendation;
    if (row.configured.length === 0 && !row.policy) row.sourceType = label;
  }
  return [...rows.values()].sort((a, b) => collator.compare(a.sourceType, b.sourceType));
}

export function filterCoverageRows(rows: readonly CoverageRow[], commonOnly: boolean, search: string): CoverageRow[] {
  const query = search.trim().toUpperCase();
  return rows.filter(
    (row) =>
      (!commonOnly || row.common) &&
      (!query || row.sourceType.toUpperCase().includes(query) || row.aliases.some((a) => a.toUpperCase().includes(query))),
  );
}

export function conditionWord(condition: string | undefined): string {
  const clean = (condition ?? "").trim();
  if (clean === "unsigned") return "无符号";
  if (clean === "signed") return "有符号";
  return clean;
}

export function matchWord(match: string | undefined, ruleBuiltIn: boolean): string {
  switch (match) {
    case "builtin":
      return ruleBuiltIn ? "内置转换" : "回退到内置规则";
    case "field":
      return "指定字段规则";
    case "general":
      return "通用规则";
    case "special":
      return "特殊规则";
    default:
      return "";
  }
}

export interface ExampleLike {
  sourceType: string;
  targetType?: string;
  match?: string;
  mapping?: RuleMapping;
  basis?: string;
  reason?: string;
}

export function exampleGroupMatches(
  group: { sourceType: string; examples?: readonly ExampleLike[] | null },
  search: string,
  ruleBuiltIn: boolean,
): boolean {
  const squeeze = (text: string | undefined) => (text ?? "").toUpperCase().replace(/\s+/g, "");
  const query = squeeze(search);
  if (!query) return true;
  if (squeeze(group.sourceType).includes(query)) return true;
  return (group.examples ?? []).some((e) =>
    [e.sourceType, e.targetType, e.mapping?.condition, e.basis, e.reason, matchWord(e.match, ruleBuiltIn)].some((t) =>
      squeeze(t).includes(query),
    ),
  );
}

// The words under a mapping in both dialogs: its condition and parameter policy.
export function mappingWords(m: RuleMapping): string {
  return [conditionWord(m.condition), parameterWord(m)].filter((w) => w !== "").join(" · ");
}
