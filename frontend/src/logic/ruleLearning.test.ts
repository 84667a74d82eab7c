import { describe, expect, it } from "vitest";
import {
  type Assessment,
  type Sample,
  blockReason,
  checkAssessments,
  distinctTypePairs,
  installDecisions,
  learnedRuleSet,
  pairFields,
  sampleLabel,
  summarise,
} from "./ruleLearning";

const sample = (engine: string, tables: Record<string, [string, string][]>, mode = ""): Sample => ({
  engine,
  version: "v-" + engine,
  mode,
  label: engine + " / app",
  tables: Object.entries(tables).map(([name, columns]) => ({
    name,
    kind: "table",
    columns: columns.map(([column, type]) => ({ name: column, type })),
  })),
});

// Nothing covered, as the service answers for pairs its rules convert differently.
const uncovered = (pairs: { sourceType: string; targetType: string }[]): Assessment[] =>
  pairs.map((p) => ({ ...p, covered: false }));

function review(source: Sample, target: Sample, manual: [string, string][] = [], assess = uncovered) {
  const pairing = pairFields(source, target, manual);
  return summarise(pairing, assess(distinctTypePairs(pairing.pairs)));
}

describe("pairing fields", () => {
  it("pairs by table and column, leaves repeated keys out and takes manual pairs first", () => {
    const source = sample("OceanBase", { t: [["a", "INT"], ["b", "TEXT"], ["b", "TEXT"], ["old", "DATE"]] });
    const target = sample("KingbaseES", { t: [["a", "INTEGER"], ["b", "TEXT"], ["new", "DATE"]] });
    const plain = pairFields(source, target, []);
    expect(plain.pairs.map((p) => p.source.column)).toEqual(["a"]);
    expect(plain.ambiguousSource).toEqual([JSON.stringify(["t", "b"])]);
    expect(plain.unmatchedSource.map((e) => e.column)).toEqual(["b", "b", "old"]);
    const manual = pairFields(source, target, [[JSON.stringify(["t", "old"]), JSON.stringify(["t", "new"])]]);
    expect(manual.pairs.map((p) => p.source.column + ">" + p.target.column)).toEqual(["old>new", "a>a"]);
  });

  it("gives no pairs when no table and column match", () => {
    const r = review(sample("OceanBase", { t: [["a", "INT"]] }), sample("KingbaseES", { u: [["a", "INT"]] }));
    expect(r.pairCount).toBe(0);
    expect(r.candidates).toEqual([]);
  });
});

describe("candidates", () => {
  it("learns one inheriting mapping from two lengths and a fixed one from a single length", () => {
    const two = review(
      sample("KingbaseES", { t: [["a", "varchar(20)"], ["b", "VARCHAR(50)"]] }),
      sample("OceanBase", { t: [["a", "VARCHAR2(20)"], ["b", "varchar2(50)"]] }),
    );
    expect(two.candidates.map((c) => [c.mapping.sourceType, c.mapping.targetType, c.mapping.parameters, c.evidence.length])).toEqual([
      ["VARCHAR", "VARCHAR2", "inherit", 2],
    ]);
    const one = review(sample("KingbaseES", { t: [["a", "varchar(20)"]] }), sample("OceanBase", { t: [["a", "VARCHAR2(20)"]] }));
    expect(one.candidates.map((c) => [c.mapping.sourceType, c.mapping.targetType, c.mapping.parameters])).toEqual([
      ["VARCHAR(20)", "VARCHAR2(20)", "fixed"],
    ]);
  });

  it("blocks a source declaration seen with two targets and leaves covered pairs out", () => {
    const r = review(
      sample("OceanBase", { t: [["a", "DATETIME"], ["b", "DATETIME"], ["c", "INT"]] }),
      sample("KingbaseES", { t: [["a", "TIMESTAMP"], ["b", "DATE"], ["c", "INTEGER"]] }),
      [],
      (pairs) => pairs.map((p) => ({ ...p, covered: p.sourceType === "INT" })),
    );
    expect(r.coveredCount).toBe(1);
    expect(r.candidates).toHaveLength(2);
    for (const c of r.candidates) {
      expect(c.conflict).toBe(true);
      expect(blockReason(c)).toBe("同一源声明对应多个目标类型。");
    }
  });

  it("notes a narrower target", () => {
    const r = review(sample("OceanBase", { t: [["a", "DECIMAL(12,4)"]] }), sample("KingbaseES", { t: [["a", "NUMERIC(10,2)"]] }));
    expect(r.candidates[0]?.caution).toBe("目标精度范围收窄");
  });
});

describe("baseline answers", () => {
  const chunk = [{ sourceType: "INT", targetType: "INTEGER" }];
  it.each([
    [{ assessments: [] }],
    [{ assessments: [{ sourceType: "INT", targetType: "BIGINT", covered: true }] }],
    [{ assessments: [{ sourceType: "INT", targetType: "INTEGER", covered: "yes" }] }],
    [{}],
  ])("refuses %j", (answer) => {
    expect(() => checkAssessments(chunk, answer)).toThrow("内置规则比对结果不完整，请重试。");
  });

  it("takes a matching answer", () => {
    expect(checkAssessments(chunk, { assessments: [{ ...chunk[0], covered: true }] })).toHaveLength(1);
  });
});

describe("decisions and the draft", () => {
  const source = sample("KingbaseES", { t: [["a", "varchar(20)"], ["b", "VARCHAR(50)"]] }, "B");
  const target = sample("OceanBase", { t: [["a", "VARCHAR2(20)"], ["b", "varchar2(50)"]] });

  it("keeps a decision for the same candidate and starts new ones skipped", () => {
    const first = review(source, target);
    const key = first.candidates[0]!.key;
    expect(installDecisions(null, {}, first)).toEqual({ [key]: "skip" });
    expect(installDecisions(first, { [key]: "rule" }, review(source, target))).toEqual({ [key]: "rule" });
  });

  it("saves adopted candidates with their evidence as the note", () => {
    const r = review(source, target);
    const set = learnedRuleSet(r, { [r.candidates[0]!.key]: "rule" }, source, target, " 草稿 ");
    expect(set).toMatchObject({
      name: "草稿",
      sourceEngine: "KingbaseES",
      targetEngine: "OceanBase",
      sourceVersion: "v-KingbaseES",
      mode: "B",
      builtIn: false,
      description: "学习样本：KingbaseES / app → OceanBase / app",
    });
    expect(set.mappings).toEqual([
      {
        id: expect.stringMatching(/^mapping-/),
        sourceType: "VARCHAR",
        condition: "",
        targetType: "VARCHAR2",
        parameters: "inherit",
        note: "学习样本（2）：t.a → t.a；t.b → t.b",
      },
    ]);
  });

  it("labels a sample without repeats", () => {
    expect(sampleLabel("conn", "app", "app")).toBe("conn / app");
  });
});
