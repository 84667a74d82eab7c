import { describe, expect, it } from "vitest";
import {
  type RuleMapping,
  conditionAccepts,
  groupMappings,
  mappingFamilyKey,
  mappingMatchScore,
  mappingTargetDeclaration,
  mappingsConflict,
  parseCondition,
  splitTypeDeclaration,
  typeKey,
} from "./typeRules";

const mapping = (fields: Partial<RuleMapping> & { id?: string }): RuleMapping & { id?: string } => ({
  sourceType: "VARCHAR",
  condition: "",
  targetType: "VARCHAR",
  parameters: "inherit",
  ...fields,
});

describe("splitting and keying declarations", () => {
  it.each([
    ["numeric ( 12, 2 ) unsigned", "NUMERIC", "12,2", "UNSIGNED"],
    ["varchar ( 20 char )", "VARCHAR", "20CHAR", ""],
    ["  timestamp   with time zone ", "TIMESTAMP WITH TIME ZONE", "", ""],
    ["decimal(10,2) array(3)", "DECIMAL", "10,2", "ARRAY(3)"],
    ["broken(", "BROKEN(", "", ""],
  ])("%s", (text, name, parameters, suffix) => {
    expect(splitTypeDeclaration(text)).toEqual({ name, parameters, suffix });
  });

  it.each([
    ["int(11) unsigned", "INTEGER:11:UNSIGNED"],
    ["varchar", "VARCHAR::"],
    ["character varying(8)", "VARCHAR:8:"],
    ["decimal(5,1)", "NUMERIC:5,1:"],
    ["bool", "BOOLEAN::"],
  ])("keys %s as %s", (text, key) => {
    expect(typeKey(text)).toBe(key);
  });
});

describe("conditions", () => {
  it.each([
    ["", { kind: "any" }],
    [" 任意 ", { kind: "any" }],
    ["N/A", { kind: "any" }],
    ["无符号", { kind: "unsigned" }],
    ["Signed", { kind: "signed" }],
    ["长度 ≤ 128", { kind: "range", min: 0, max: 128 }],
    ["精度>10", { kind: "range", min: 11, max: null }],
    ["length<8", { kind: "range", min: 0, max: 7 }],
    ["precision >= 12345678901", { kind: "range", min: 12345678901, max: null }],
    ["长度=5", { kind: "range", min: 5, max: 5 }],
    ["长度<=9007199254740991", { kind: "range", min: 0, max: 9007199254740991 }],
    ["长度<=9007199254740992", null],
    ["长度<=abc", null],
    ["宽度<5", null],
    ["长度<5.5", null],
  ])("parses %j", (text, parsed) => {
    expect(parseCondition(text)).toEqual(parsed);
  });

  it.each([
    ["长度<=100", "VARCHAR(100)", true],
    ["长度<=100", "VARCHAR(101)", false],
    ["精度>10", "NUMERIC(12,2)", true],
    ["精度>10", "NUMERIC", false],
    ["长度<=10", "VARCHAR(5CHAR)", false],
    ["unsigned", "INT UNSIGNED", true],
    ["unsigned", "INT(11) UNSIGNED ZEROFILL", true],
    ["unsigned", "INT", false],
    ["signed", "INT", true],
    ["signed", "BIGINT UNSIGNED", false],
    ["任意", "ANYTHING(1)", true],
    ["nonsense", "VARCHAR(1)", false],
  ])("%s on %s: %s", (condition, declaration, accepted) => {
    expect(conditionAccepts(parseCondition(condition), splitTypeDeclaration(declaration))).toBe(accepted);
  });
});

describe("match scores", () => {
  it.each([
    [{ sourceType: "INT", condition: "unsigned" }, "INT UNSIGNED", 1],
    [{ sourceType: "INT", condition: "unsigned" }, "INT(11) UNSIGNED", 1],
    [{ sourceType: "INT", condition: "unsigned" }, "INT", 0],
    [{ sourceType: "INT UNSIGNED" }, "INT UNSIGNED", 2],
    [{ sourceType: "INT UNSIGNED" }, "int unsigned", 2],
    [{ sourceType: "INT UNSIGNED" }, "INT", 0],
    [{ sourceType: "VARCHAR" }, "VARCHAR(20)", 1],
    [{ sourceType: "VARCHAR" }, "character varying(20)", 1],
    [{ sourceType: "VARCHAR" }, "VARCHAR(20) BINARY", 0],
    [{ sourceType: "INT" }, "INT UNSIGNED", 0],
    [{ sourceType: "VARCHAR(20)" }, "varchar( 20 )", 2],
    [{ sourceType: "VARCHAR(20)" }, "VARCHAR(21)", 0],
    [{ sourceType: "VARCHAR", condition: "长度>100" }, "VARCHAR(100)", 0],
    [{ sourceType: "VARCHAR", condition: "长度<=abc" }, "VARCHAR(1)", 0],
  ])("%j on %s scores %d", (fields, source, score) => {
    expect(mappingMatchScore(mapping(fields), source, "t", "c")).toBe(score);
  });

  it("scores a table or column restriction 3 for its own table and 0 elsewhere", () => {
    const forTable = mapping({ sourceType: "INT UNSIGNED", table: "orders" });
    expect(mappingMatchScore(forTable, "INT UNSIGNED", "orders", "id")).toBe(3);
    expect(mappingMatchScore(forTable, "INT UNSIGNED", "users", "id")).toBe(0);
    const forColumn = mapping({ sourceType: "VARCHAR", column: "note" });
    expect(mappingMatchScore(forColumn, "VARCHAR(9)", "any", "note")).toBe(3);
    expect(mappingMatchScore(forColumn, "VARCHAR(9)", "any", "other")).toBe(0);
  });
});

describe("target declarations and family keys", () => {
  it.each([
    ["VARCHAR(40)", { targetType: "varchar", parameters: "inherit" }, "VARCHAR(40)"],
    ["VARCHAR(40)", { targetType: "TEXT", parameters: "inherit" }, "TEXT"],
    ["VARCHAR(40)", { targetType: "NUMERIC", parameters: "fixed", fixedParameters: " (20,0) " }, "NUMERIC(20,0)"],
    ["VARCHAR(40)", { targetType: "VARCHAR(64)", parameters: "fixed" }, "VARCHAR(64)"],
    ["VARCHAR(40)", { targetType: "VARCHAR(64)", parameters: "inherit" }, "VARCHAR(64)"],
    ["NUMERIC(12,2)", { targetType: "decimal", parameters: "inherit" }, "DECIMAL(12,2)"],
    ["TIMESTAMP(3)", { targetType: "timestamp with time zone", parameters: "inherit" }, "TIMESTAMP WITH TIME ZONE"],
    ["INT(11) UNSIGNED", { targetType: "bigint", parameters: "inherit" }, "BIGINT"],
    ["DATETIME(6)", { targetType: "timestamp(0) without time zone", parameters: "inherit" }, "TIMESTAMP(0) WITHOUT TIME ZONE"],
  ])("%s through %j gives %s", (source, fields, declaration) => {
    expect(mappingTargetDeclaration(source, mapping(fields))).toBe(declaration);
  });

  it("keys a family without its sign", () => {
    expect(mappingFamilyKey(mapping({ sourceType: "int unsigned" }))).toBe("INTEGER::");
    expect(mappingFamilyKey(mapping({ sourceType: "DECIMAL(10,2)" }))).toBe("NUMERIC::");
  });
});

describe("grouping", () => {
  it("puts restricted, parameterised and signed or zoned declarations among the special rules, keeping order", () => {
    const items = [
      mapping({ id: "a", sourceType: "VARCHAR" }),
      mapping({ id: "b", sourceType: "VARCHAR(20)" }),
      mapping({ id: "c", sourceType: "INT UNSIGNED" }),
      mapping({ id: "d", sourceType: "INT", table: "orders" }),
      mapping({ id: "e", sourceType: "INT", column: "  " }),
      mapping({ id: "f", sourceType: "TIMESTAMP WITH TIME ZONE [] []" }),
      mapping({ id: "g", sourceType: "int unsigned zerofill" }),
      mapping({ id: "h", sourceType: "TEXT[]" }),
    ];
    const groups = groupMappings(items, (m) => m);
    expect(groups.map((g) => [g.label, g.items.map((m) => m.id).join("")])).toEqual([
      ["通用规则", "aeh"],
      ["特殊规则", "bcdfg"],
    ]);
  });
});

describe("conflicts", () => {
  const text = mapping({ targetType: "TEXT", condition: "长度>100" });

  it.each([
    ["an unbounded general rule and a long-text rule", mapping({}), text, true],
    ["ranges that do not meet", mapping({ condition: "长度<=100" }), text, false],
    // Probing from the smaller minimum would try VARCHAR(0) and VARCHAR(1), which the second rule refuses.
    ["overlapping ranges probed from the larger minimum", mapping({ condition: "长度>=50" }), mapping({ targetType: "TEXT", condition: "长度>=200" }), true],
    ["the same target", mapping({}), mapping({ condition: "长度>100" }), false],
    ["different match levels", mapping({}), mapping({ sourceType: "VARCHAR(20)", targetType: "TEXT" }), false],
    ["one exact declaration to two targets", mapping({ sourceType: "VARCHAR(20)" }), mapping({ sourceType: "varchar( 20 )", targetType: "TEXT" }), true],
    ["unsigned and signed", mapping({ sourceType: "INT", condition: "unsigned", targetType: "BIGINT" }), mapping({ sourceType: "INT", targetType: "INTEGER" }), false],
    ["two unsigned rules", mapping({ sourceType: "INT", condition: "unsigned", targetType: "BIGINT" }), mapping({ sourceType: "INT", condition: "无符号", targetType: "NUMERIC" }), true],
    ["decimal precision ranges", mapping({ sourceType: "DECIMAL", condition: "精度>=10", targetType: "NUMERIC", parameters: "fixed", fixedParameters: "(38,0)" }), mapping({ sourceType: "DECIMAL", condition: "精度<=20", targetType: "NUMERIC" }), true],
    ["different tables", mapping({ table: "a" }), mapping({ table: "b", targetType: "TEXT" }), false],
  ])("%s", (_name, a, b, conflict) => {
    expect(mappingsConflict(a, b)).toBe(conflict);
    expect(mappingsConflict(b, a)).toBe(conflict);
  });
});
