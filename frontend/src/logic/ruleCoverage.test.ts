import { describe, expect, it } from "vitest";
import type { RuleMapping } from "./ruleSets";
import { coverageKey, coverageRows, declarationText, exampleGroupMatches, filterCoverageRows, matchWord } from "./ruleCoverage";

const mapping = (fields: Partial<RuleMapping>): RuleMapping => ({
  id: "m",
  sourceType: "VARCHAR",
  condition: "",
  targetType: "VARCHAR",
  parameters: "inherit",
  ...fields,
});

describe("coverage keys", () => {
  it.each([
    ["timestamp(6) with time zone", undefined, "TIMESTAMPTZ", "TIMESTAMP WITH TIME ZONE"],
    ["int(11) unsigned", undefined, "INTEGER", "INT"],
    ["  character   varying(20) ", undefined, "VARCHAR", "CHARACTER VARYING"],
    ["int4 [ ] []", undefined, "INTEGER[][]", "INT4[][]"],
    ["timestamp with local time zone", undefined, "TIMESTAMP WITH LOCAL TIME ZONE", "TIMESTAMP WITH LOCAL TIME ZONE"],
    ["time without time zone", undefined, "TIME", "TIME"],
    ["mood", "public", "PUBLIC.MOOD", "PUBLIC.MOOD"],
    ["numeric", "pg_catalog", "NUMERIC", "NUMERIC"],
    ["pg_catalog.timestamptz", undefined, "TIMESTAMPTZ", "PG_CATALOG.TIMESTAMPTZ"],
  ])("%s (%s) keys as %s, labelled %s", (text, schema, key, label) => {
    expect(coverageKey(text, schema)).toEqual({ key, label });
  });
});

describe("declaration texts", () => {
  it.each([
    [{ targetType: "NUMERIC", parameters: "fixed", fixedParameters: "20,0" }, "NUMERIC(20,0)"],
    [{ targetType: "INT UNSIGNED", parameters: "fixed", fixedParameters: "10" }, "INT(10) UNSIGNED"],
    [{ targetType: "varchar[]", parameters: "fixed", fixedParameters: "8" }, "varchar(8)[]"],
    [{ targetType: "NUMERIC(5)", parameters: "fixed", fixedParameters: "9" }, "NUMERIC(5)"],
    [{ targetType: " TEXT ", parameters: "inherit", fixedParameters: "9" }, "TEXT"],
  ])("%o reads %s", (fields, text) => {
    expect(declarationText(mapping(fields))).toBe(text);
  });
});

describe("coverage rows", () => {
  const answer = {
    entries: [
      { sourceType: "int(11)" },
      { sourceType: "integer" },
      { sourceType: "geometry", sourceStatus: "catalog-only" },
      { sourceType: "mood", catalogSchema: "app" },
    ],
    commonTypes: ["INT", "VARCHAR"],
    recommendations: [
      mapping({ id: "r1", sourceType: "MOOD", targetType: "TEXT" }),
      mapping({ id: "r2", sourceType: "APP.MOOD", targetType: "VARCHAR(0)" }),
      mapping({ id: "r3", sourceType: "app.mood", targetType: "TEXT" }),
    ],
  };

  it("joins aliases, lists general mappings only and marks the unsaved ones", () => {
    const mappings = [
      mapping({ id: "a", sourceType: "int", targetType: "BIGINT" }),
      mapping({ id: "b", sourceType: "VARCHAR(20)", targetType: "TEXT" }),
      mapping({ id: "c", sourceType: "varchar", targetType: "TEXT" }),
    ];
    const saved = [mapping({ id: "a", sourceType: "int", targetType: "BIGINT" }), mapping({ id: "c", targetType: "CLOB" })];
    const rows = coverageRows(answer, mappings, saved, []);
    expect(rows.map((r) => r.id)).toEqual(["APP.MOOD", "INTEGER", "MOOD", "VARCHAR"]);
    const integer = rows.find((r) => r.id === "INTEGER")!;
    expect(integer).toMatchObject({ sourceType: "INT", common: true, aliases: ["INT", "INTEGER"] });
    expect(integer.configured.map((c) => [c.mapping.id, c.unsaved])).toEqual([["a", false]]);
    const varchar = rows.find((r) => r.id === "VARCHAR")!;
    expect(varchar.configured.map((c) => [c.mapping.id, c.unsaved])).toEqual([["c", true]]);
    // a refused recommendation is passed over for the next valid one
    expect(rows.find((r) => r.id === "APP.MOOD")).toMatchObject({ common: false, sourceType: "APP.MOOD" });
    expect(rows.find((r) => r.id === "APP.MOOD")?.recommendation?.id).toBe("r3");
  });

  it("shows a policy's label and counts every mapping unsaved without saved mappings", () => {
    const rows = coverageRows({ entries: [] }, [mapping({ id: "x", sourceType: "tinytext", targetType: "TEXT" })], [], [
      { sourceType: "json", targetTypes: ["JSONB"], note: "" },
    ]);
    expect(rows.find((r) => r.id === "JSON")).toMatchObject({ sourceType: "JSON", common: true });
    expect(rows.find((r) => r.id === "TINYTEXT")?.configured[0]?.unsaved).toBe(true);
    expect(filterCoverageRows(rows, true, " tiny").map((r) => r.id)).toEqual(["TINYTEXT"]);
  });
});

describe("example words", () => {
  it("reads a fallback to the built-in rules on a user set", () => {
    expect(matchWord("builtin", false)).toBe("回退到内置规则");
    expect(matchWord("builtin", true)).toBe("内置转换");
  });

  it("searches without letter case or white space", () => {
    const group = { sourceType: "INT", examples: [{ sourceType: "INT UNSIGNED", targetType: "BIGINT", match: "special" }] };
    expect(exampleGroupMatches(group, "intun signed", false)).toBe(true);
    expect(exampleGroupMatches(group, "特殊", false)).toBe(true);
    expect(exampleGroupMatches(group, "TEXT", false)).toBe(false);
  });
});
