// Learning rule candidates from two sample schemas: pairing columns by table and name, and
// turning the type pairs the built-in rules do not already convert the same way into mappings.
import { type RuleMapping, type RuleSet, canonicalDeclaration, mappingError, normalizeMapping } from "./ruleSets";
import { mappingMatchScore, splitTypeDeclaration } from "./typeRules";
import { makeId } from "./util";

export interface SampleTable {
  name: string;
  kind?: string;
  columns?: { name: string; type: string }[] | null;
}

export interface Sample {
  engine: string;
  version: string;
  mode: string;
  label: string;
  tables: SampleTable[];
}

export interface FieldEntry {
  key: string;
  table: string;
  column: string;
  type: string;
}

export interface FieldPair {
  source: FieldEntry;
  target: FieldEntry;
}

export interface Pairing {
  pairs: FieldPair[];
  pairCount: number;
  unmatchedSource: FieldEntry[];
  unmatchedTarget: FieldEntry[];
  ambiguousSource: string[];
  ambiguousTarget: string[];
}

export interface Assessment {
  sourceType: string;
  targetType: string;
  covered: boolean;
  defaultTarget?: string;
  sourceKey?: string;
  targetKey?: string;
  issue?: string;
}

export interface Candidate {
  key: string;
  evidence: FieldPair[];
  conflicting: FieldPair[];
  conflict: boolean;
  caution: string;
  defaultTarget: string;
  issue: string;
  mapping: RuleMapping;
}

export interface Review extends Pairing {
  candidates: Candidate[];
  coveredCount: number;
}

export type Decision = "skip" | "rule";

export const BASELINE_CHUNK = 512;

export function fieldEntries(tables: readonly SampleTable[]): FieldEntry[] {
  return tables
    .filter((t) => (t.kind ?? "table") === "table")
    .flatMap((t) =>
      (t.columns ?? []).map((c) => ({ key: JSON.stringify([t.name, c.name]), table: t.name, column: c.name, type: c.type })),
    );
}

function index(entries: FieldEntry[]): Map<string, FieldEntry[]> {
  const byKey = new Map<string, FieldEntry[]>();
  for (const entry of entries) byKey.set(entry.key, [...(byKey.get(entry.key) ?? []), entry]);
  return byKey;
}

export function pairFields(source: Sample, target: Sample, manual: readonly [string, string][]): Pairing {
  const left = index(fieldEntries(source.tables));
  const right = index(fieldEntries(target.tables));
  const pairs: FieldPair[] = [];
  const tryPair = (s: string, t: string) => {
    const a = left.get(s);
    const b = right.get(t);
    if (a?.length !== 1 || b?.length !== 1) return;
    pairs.push({ source: a[0]!, target: b[0]! });
    left.delete(s);
    right.delete(t);
  };
  for (const [s, t] of manual) tryPair(s, t);
  for (const key of [...left.keys()]) tryPair(key, key);
  const rest = (m: Map<string, FieldEntry[]>) => [...m.values()].flat();
  const ambiguous = (m: Map<string, FieldEntry[]>) => [...m.entries()].filter(([, v]) => v.length > 1).map(([k]) => k);
  return {
    pairs,
    pairCount: pairs.length,
    unmatchedSource: rest(left),
    unmatchedTarget: rest(right),
    ambiguousSource: ambiguous(left),
    ambiguousTarget: ambiguous(right),
  };
}

export function distinctTypePairs(pairs: readonly FieldPair[]): { sourceType: string; targetType: string }[] {
  const seen = new Set<string>();
  const out: { sourceType: string; targetType: string }[] = [];
  for (const p of pairs) {
    const key = JSON.stringify([p.source.type, p.target.type]);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ sourceType: p.source.type, targetType: p.target.type });
  }
  return out;
}

// An answer is taken only when it speaks of exactly the pairs asked, in order.
export function checkAssessments(chunk: readonly { sourceType: string; targetType: string }[], answer: unknown): Assessment[] {
  const list = (answer as { assessments?: unknown } | null)?.assessments;
  const whole =
    Array.isArray(list) &&
    list.length === chunk.length &&
    list.every((a: unknown, i) => {
      const item = a as Record<string, unknown> | null;
      return (
        typeof item === "object" &&
        item !== null &&
        !Array.isArray(item) &&
        typeof item.covered === "boolean" &&
        item.sourceType === chunk[i]?.sourceType &&
        item.targetType === chunk[i]?.targetType
      );
    });
  if (!whole) throw new Error("内置规则比对结果不完整，请重试。");
  return list as Assessment[];
}

const NAME_ALIASES: Record<string, string> = {
  DEC: "NUMERIC",
  DECIMAL: "NUMERIC",
  NUMBER: "NUMERIC",
  "PG_CATALOG.NUMERIC": "NUMERIC",
  CHARACTER: "CHAR",
  "CHARACTER VARYING": "VARCHAR",
  VARCHAR2: "VARCHAR",
  BOOL: "BOOLEAN",
  INT: "INTEGER",
  INT4: "INTEGER",
  INT2: "SMALLINT",
  INT8: "BIGINT",
};

const alias = (name: string) => NAME_ALIASES[name] ?? name;

function parameterKind(aliased: string): string {
  if (aliased === "NUMERIC") return "precision";
  if (aliased === "CHAR" || aliased === "VARCHAR") return "length";
  if (aliased === "BIT") return "bits";
  if (aliased === "TIME" || aliased === "TIMESTAMP" || aliased === "DATETIME") return "seconds";
  return "";
}

function baseAndParameters(declaration: string): { base: string; parameters: string } {
  const match = /\((\d+(?:,\d+)?)\)/.exec(declaration);
  if (!match) return { base: declaration, parameters: "" };
  return { base: (declaration.slice(0, match.index) + declaration.slice(match.index + match[0].length)).trim(), parameters: match[1] ?? "" };
}

function integerBase(declaration: string): string {
  const match = /^(TINYINT|SMALLINT|MEDIUMINT|INTEGER|BIGINT|INT|INT2|INT4|INT8)(\(\d+\))?$/.exec(declaration);
  return match ? alias(match[1] ?? "") : "";
}

export function declarationKey(declaration: string): string {
  const split = splitTypeDeclaration(canonicalDeclaration(declaration));
  const name = alias(split.name);
  let parameters = split.parameters;
  if (name === "NUMERIC" && /^\d+$/.test(parameters)) parameters += ",0";
  return name + (parameters ? "(" + parameters + ")" : "") + (split.suffix ? " " + split.suffix : "");
}

function familyOf(key: string): string {
  const split = splitTypeDeclaration(key);
  return alias(split.name) + (split.suffix ? " " + split.suffix : "");
}

const keyParameters = (key: string) => splitTypeDeclaration(key).parameters;

function caution(source: string, target: string): string {
  const s = baseAndParameters(source);
  const t = baseAndParameters(target);
  const sp = s.parameters ? s.parameters.split(",").map(Number) : [];
  const tp = t.parameters ? t.parameters.split(",").map(Number) : [];
  if (sp.length > 0 && sp.length === tp.length) {
    const [sFirst = 0, sScale = 0] = sp;
    const [tFirst = 0, tScale = 0] = tp;
    if (sp.length === 2 && (tScale < sScale || tFirst - tScale < sFirst - sScale)) return "目标精度范围收窄";
    if (sp.length === 1 && integerBase(source) === "" && tFirst < sFirst) return "目标长度或精度更小";
  }
  if (s.base.includes("UNSIGNED") && !t.base.includes("UNSIGNED")) return "源类型为无符号，需核对目标值域";
  if (s.base.includes("WITH TIME ZONE") !== t.base.includes("WITH TIME ZONE")) return "时区语义有变化";
  return "";
}

interface Assessed {
  pair: FieldPair;
  assessment: Assessment;
  source: string;
  target: string;
  sourceKey: string;
  targetKey: string;
  sourceDeclaration: string;
  caution: string;
}

function assess(pair: FieldPair, assessment: Assessment): Assessed {
  const source = canonicalDeclaration(pair.source.type);
  const target = canonicalDeclaration(pair.target.type);
  const sourceInteger = integerBase(source);
  const sourceKey = assessment.sourceKey || sourceInteger || declarationKey(source);
  const targetKey = assessment.targetKey || integerBase(target) || declarationKey(target);
  return {
    pair,
    assessment,
    source,
    target,
    sourceKey,
    targetKey,
    sourceDeclaration: sourceInteger !== "" && assessment.sourceKey === sourceInteger ? sourceInteger : source,
    caution: caution(source, target),
  };
}

function groupBy<T>(items: readonly T[], keyOf: (item: T) => string): Map<string, T[]> {
  const groups = new Map<string, T[]>();
  for (const item of items) groups.set(keyOf(item), [...(groups.get(keyOf(item)) ?? []), item]);
  return groups;
}

function candidate(members: Assessed[], mapping: Omit<RuleMapping, "id">, conflicting: FieldPair[], issue: string): Candidate {
  const targets = new Set(members.map((m) => m.assessment.defaultTarget ?? ""));
  const key = JSON.stringify([mapping.sourceType, mapping.targetType]);
  return {
    key,
    evidence: members.map((m) => m.pair),
    conflicting,
    conflict: conflicting.length > 0,
    caution: members.find((m) => m.caution)?.caution ?? "",
    defaultTarget: targets.size === 1 ? [...targets][0]! : "随源声明变化",
    issue: members.find((m) => m.assessment.issue)?.assessment.issue ?? issue,
    mapping: { id: key, ...mapping },
  };
}

function inheritCandidate(family: Assessed[]): Candidate | null {
  const first = family[0];
  if (!first) return null;
  if (family.some((m) => m.assessment.covered || m.assessment.issue)) return null;
  const s0 = baseAndParameters(first.source);
  const t0 = baseAndParameters(first.target);
  if (parameterKind(alias(s0.base)) !== parameterKind(alias(t0.base))) return null;
  const targetBySource = new Map<string, string>();
  const values = new Set<string>();
  for (const m of family) {
    const s = baseAndParameters(m.source);
    const t = baseAndParameters(m.target);
    if (alias(s.base) !== alias(s0.base) || alias(t.base) !== alias(t0.base)) return null;
    if (!s.parameters || s.parameters !== t.parameters || m.caution) return null;
    const known = targetBySource.get(m.sourceKey);
    if (known !== undefined && known !== m.targetKey) return null;
    targetBySource.set(m.sourceKey, m.targetKey);
    if (keyParameters(m.sourceKey) !== keyParameters(m.targetKey)) return null;
    values.add(s.parameters);
  }
  if (values.size < 2) return null;
  return candidate(family, { sourceType: s0.base, condition: "", targetType: t0.base, parameters: "inherit" }, [], "");
}

export function summarise(pairing: Pairing, assessments: readonly Assessment[]): Review {
  const byPair = new Map(assessments.map((a) => [JSON.stringify([a.sourceType, a.targetType]), a]));
  const assessed: Assessed[] = [];
  for (const pair of pairing.pairs) {
    const a = byPair.get(JSON.stringify([pair.source.type, pair.target.type]));
    if (a) assessed.push(assess(pair, a));
  }
  const candidates: Candidate[] = [];
  for (const family of groupBy(assessed, (m) => familyOf(m.sourceKey)).values()) {
    const inherit = inheritCandidate(family);
    if (inherit) {
      candidates.push(inherit);
      continue;
    }
    for (const [sourceKey, sameSource] of groupBy(family, (m) => m.sourceKey)) {
      const open = sameSource.filter((m) => !m.assessment.covered);
      for (const members of groupBy(open, (m) => JSON.stringify([declarationKey(m.sourceDeclaration), m.targetKey])).values()) {
        const first = members[0]!;
        const conflicting = sameSource.filter((m) => m.targetKey !== first.targetKey).map((m) => m.pair);
        const fixed = { sourceType: first.sourceDeclaration, condition: "", targetType: first.target, parameters: "fixed" };
        const clash = family.some(
          (m) =>
            m.sourceKey !== sourceKey &&
            m.targetKey !== first.targetKey &&
            (mappingMatchScore(fixed, m.source, m.pair.source.table, m.pair.source.column) > 0 ||
              mappingMatchScore(fixed, declarationKey(m.source), m.pair.source.table, m.pair.source.column) > 0),
        );
        candidates.push(candidate(members, fixed, conflicting, clash ? "同族的其他声明采用了不同目标，请核对适用条件。" : ""));
      }
    }
  }
  candidates.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  return { ...pairing, candidates, coveredCount: assessed.filter((m) => m.assessment.covered).length };
}

export function blockReason(c: Candidate): string {
  const reasons = [c.conflict ? "同一源声明对应多个目标类型。" : "", c.issue].filter((r) => r !== "");
  if (reasons.length > 0) return reasons.join(" ");
  return mappingError(c.mapping);
}

export function installDecisions(
  previous: Review | null,
  decisions: Readonly<Record<string, Decision>>,
  review: Review,
): Record<string, Decision> {
  const out: Record<string, Decision> = {};
  for (const c of review.candidates) {
    if (blockReason(c)) continue;
    const before = previous?.candidates.find((p) => p.key === c.key && p.mapping.parameters === c.mapping.parameters);
    out[c.key] = (before && decisions[c.key]) || "skip";
  }
  return out;
}

export function learnedRuleSet(
  review: Review,
  decisions: Readonly<Record<string, Decision>>,
  source: Sample,
  target: Sample,
  name: string,
): RuleSet {
  const mappings = review.candidates
    .filter((c) => !blockReason(c) && decisions[c.key] === "rule")
    .map((c) =>
      normalizeMapping({
        ...c.mapping,
        id: makeId("mapping"),
        note:
          "学习样本（" +
          c.evidence.length +
          "）：" +
          c.evidence.map((p) => p.source.table + "." + p.source.column + " → " + p.target.table + "." + p.target.column).join("；"),
      }),
    );
  return {
    id: makeId("rule"),
    name: name.trim(),
    sourceEngine: source.engine,
    targetEngine: target.engine,
    sourceVersion: source.version,
    targetVersion: target.version,
    mode: [source.mode, target.mode].filter((m) => m !== "").join(" → "),
    builtIn: false,
    mappings,
    description: "学习样本：" + source.label + " → " + target.label,
  };
}

export function sampleLabel(name: string, database: string, schema: string): string {
  const parts: string[] = [];
  for (const part of [name, database, schema]) if (part && !parts.includes(part)) parts.push(part);
  return parts.join(" / ");
}
