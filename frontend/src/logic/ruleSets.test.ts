import { describe, expect, it } from "vitest";
import {
  type RuleMapping,
  type RuleSet,
  canonicalDeclaration,
  directionLabel,
  directions,
  draftSignature,
  mappingError,
  modeLabel,
  normalizeMapping,
  readRuleSetFile,
  ruleFileName,
  ruleSetError,
  uniqueRuleSetName,
} from "./ruleSets";

const mapping = (fields: Partial<RuleMapping>): RuleMapping => ({
  id: "m",
  sourceType: "VARCHAR",
  condition: "",
  targetType: "VARCHAR",
  parameters: "inherit",
  ...fields,
});

const set = (fields: Partial<RuleSet>): RuleSet => ({
  id: "r1",
  name: "项目",
  sourceEngine: "OceanBase",
  targetEngine: "KingbaseES",
  builtIn: false,
  sourceVersion: "",
  targetVersion: "",
  mode: "",
  mappings: [mapping({})],
  ...fields,
});

describe("directions", () => {
  it("lists the six directions in engine order", () => {
    expect(directions.map((d) => d.key)).toEqual([
      "OceanBase → KingbaseES",
      "OceanBase → openGauss",
      "KingbaseES → OceanBase",
      "KingbaseES → openGauss",
      "openGauss → OceanBase",
      "openGauss → KingbaseES",
    ]);
  });
});

describe("canonical declarations", () => {
  it.each([
    ["  numeric ( 12 , 2 )  ", "NUMERIC(12,2)"],
    ["int(10)unsigned", "INT(10) UNSIGNED"],
    ["timestamp( 6 )   with  time zone", "TIMESTAMP(6) WITH TIME ZONE"],
    ["varchar(10 byte)", "VARCHAR(10 BYTE)"],
  ])("%s reads %s", (text, canonical) => {
    expect(canonicalDeclaration(text)).toBe(canonical);
  });
});

describe("mapping checks", () => {
  it.each([
    [{ sourceType: " " }, "请输入源类型。"],
    [{ condition: "长度 大约 5" }, "适用条件可留空，或填写有符号、无符号、长度或精度比较，例如 长度<=128。"],
    [{ condition: "长度<=12345678901" }, ""],
    [{ targetType: "" }, "请填写有效的目标类型声明。"],
    [{ targetType: "VARCHAR(10) NOT NULL" }, "请填写有效的目标类型声明。"],
    [{ targetType: "INT DEFAULT 1" }, "请填写有效的目标类型声明。"],
    [{ targetType: "varchar(10); drop table t" }, "请填写有效的目标类型声明。"],
    [{ targetType: "VARCHAR(10 BYTE)" }, ""],
    [{ targetType: "double precision" }, ""],
    [{ targetType: "pg_catalog.timestamp(6) with time zone" }, ""],
    [{ targetType: "int unsigned zerofill" }, ""],
    [{ table: "t" }, "限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。"],
    [{ targetType: "NUMERIC", parameters: "fixed", fixedParameters: "18;2" }, "固定参数使用数字，精度与小数位以逗号分隔。"],
    [{ targetType: "NUMERIC(18,2)", parameters: "fixed", fixedParameters: "18,2" }, "目标类型和固定参数请只在一处填写参数。"],
    [{ targetType: "NUMERIC", parameters: "fixed", fixedParameters: "18,20" }, "请检查固定参数和小数位。"],
    [{ targetType: "NUMERIC", parameters: "fixed", fixedParameters: "18 , 4" }, ""],
    [{ targetType: "VARCHAR(0)" }, "类型长度或精度需要大于零。"],
    [{ targetType: "VARCHAR(0 CHAR)" }, "类型长度或精度需要大于零。"],
    [{ targetType: "BIT(0)" }, ""],
  ])("%o gives %j", (fields, message) => {
    expect(mappingError(mapping(fields))).toBe(message);
  });

  it("normalises texts and the parameter policy", () => {
    expect(
      normalizeMapping(
        mapping({ sourceType: " int ", targetType: " NUMERIC(10) ", fixedParameters: " 5 ", note: "  ", table: " t " }),
      ),
    ).toEqual({ id: "m", sourceType: "int", condition: "", targetType: "NUMERIC(10)", parameters: "fixed", table: "t" });
    expect(normalizeMapping(mapping({ targetType: "NUMERIC", parameters: "fixed", fixedParameters: " 20,0 " })))
      .toMatchObject({ parameters: "fixed", fixedParameters: "20,0" });
    expect(normalizeMapping(mapping({ fixedParameters: "5" })).fixedParameters).toBeUndefined();
  });
});

describe("rule-set checks", () => {
  it.each([
    [{ name: " " }, "请输入规则集名称。", []],
    [{ targetEngine: "OceanBase" }, "请选择两个不同的数据库类型。", []],
    [{ mappings: [] }, "请添加至少一条字段映射。", []],
    [{ mappings: [mapping({}), mapping({ sourceType: "" })] }, "第 2 条映射：请输入源类型。", [2]],
    // the same source and condition conflict even when the targets agree
    [
      { mappings: [mapping({}), mapping({ sourceType: "INT" }), mapping({ sourceType: "varchar " })] },
      "第 1 条和第 3 条映射冲突，请调整源类型、适用条件或目标类型。",
      [1, 3],
    ],
    [
      {
        mappings: [
          mapping({ condition: "长度<=100", targetType: "TEXT" }),
          mapping({ condition: "长度>=50", targetType: "VARCHAR" }),
        ],
      },
      "第 1 条和第 2 条映射冲突，请调整源类型、适用条件或目标类型。",
      [1, 2],
    ],
  ])("%o", (fields, message, rows) => {
    expect(ruleSetError(set(fields))).toEqual({ message, rows });
  });

  it("accepts ranges that do not overlap", () => {
    const mappings = [
      mapping({ condition: "长度<=100", targetType: "VARCHAR" }),
      mapping({ condition: "长度>100", targetType: "TEXT" }),
    ];
    expect(ruleSetError(set({ mappings }))).toBeNull();
  });
});

describe("names and labels", () => {
  it("numbers a taken name with full-width parentheses within its direction only", () => {
    const sets = [
      set({ name: "A副本" }),
      set({ name: "A副本（2）" }),
      set({ name: "B", targetEngine: "openGauss" }),
    ];
    expect(uniqueRuleSetName(sets, "A副本", "OceanBase", "KingbaseES")).toBe("A副本（3）");
    expect(uniqueRuleSetName(sets, "B", "OceanBase", "KingbaseES")).toBe("B");
    expect(uniqueRuleSetName(sets, "B", "OceanBase", "openGauss")).toBe("B（2）");
  });

  it.each([
    ["mysql", "MySQL 兼容模式"],
    ["MySQL 语义", "MySQL 兼容模式"],
    ["Oracle兼容模式", "Oracle 兼容模式"],
    ["b", "B 模式"],
    ["PG", "PG"],
  ])("mode %s reads %s", (mode, label) => {
    expect(modeLabel(mode)).toBe(label);
  });

  it("labels directions with or without a pair of modes", () => {
    expect(directionLabel(set({ mode: "MySQL 兼容 → b" }))).toBe("OceanBase（MySQL 兼容模式） → KingbaseES（B 模式）");
    expect(directionLabel(set({ mode: " mysql " }))).toBe("OceanBase → KingbaseES · MySQL 兼容模式");
    expect(directionLabel(set({ mode: "" }))).toBe("OceanBase → KingbaseES");
  });

  it("makes file names every system accepts", () => {
    expect(ruleFileName('a<b>:"c"/d\\e|f?g*')).toBe("a-b---c--d-e-f-g-.json");
    expect(ruleFileName("   ")).toBe("zarn-rules.json");
  });
});

describe("draft signatures", () => {
  it("changes with a mapping's text and ignores an absent against an empty note", () => {
    const base = set({});
    expect(draftSignature(set({ mappings: [mapping({ note: "" })] }))).toBe(draftSignature(base));
    expect(draftSignature(set({ mappings: [mapping({ targetType: "TEXT" })] }))).not.toBe(draftSignature(base));
    expect(draftSignature(set({ description: "x" }))).not.toBe(draftSignature(base));
  });
});

describe("reading rule files", () => {
  const bare = {
    id: "kept-out",
    name: " 文件规则 ",
    sourceEngine: "openGauss",
    targetEngine: "OceanBase",
    builtIn: true,
    mode: "B",
    description: "",
    commonTypePolicies: [{ sourceType: "X", note: "" }],
    mappings: [{ sourceType: "INT", targetType: "BIGINT", parameters: "inherit", note: " n " }],
  };

  it("reads a bare rule set, a versioned file and the older version key alike", () => {
    for (const value of [
      bare,
      { format: "zarn.rule-set", formatVersion: 1, ruleSet: bare },
      { format: "zarn.rule-set", version: 1, ruleSet: bare },
    ]) {
      const read = readRuleSetFile(value);
      if (!read.ok) throw new Error(read.message);
      expect(read.ruleSet).toMatchObject({
        name: "文件规则",
        sourceEngine: "openGauss",
        targetEngine: "OceanBase",
        builtIn: false,
        mode: "B",
        sourceVersion: "",
      });
      expect(read.ruleSet.id).not.toBe("kept-out");
      expect(read.ruleSet).not.toHaveProperty("commonTypePolicies");
      expect(read.ruleSet).not.toHaveProperty("description");
      expect(read.ruleSet.mappings).toEqual([
        { id: expect.stringMatching(/^mapping-/), sourceType: "INT", condition: "", targetType: "BIGINT", parameters: "inherit", note: "n" },
      ]);
    }
  });

  it.each([
    [[bare], "JSON 中应包含规则集对象。"],
    [{ format: "zarn.rule-set", formatVersion: 2, ruleSet: bare }, "不支持此规则文件格式。"],
    [{ format: "other", formatVersion: 1, ruleSet: bare }, "不支持此规则文件格式。"],
    [{ format: "zarn.rule-set", formatVersion: 1, ruleSet: [] }, "JSON 中应包含规则集对象。"],
    [{ ...bare, mappings: {} }, "JSON 中缺少字段映射列表。"],
    [{ ...bare, mappings: ["x"] }, "JSON 中应包含规则集对象。"],
    [{ ...bare, mappings: [{ sourceType: "INT", parameters: "keep" }] }, "参数策略应为继承或固定。"],
    [{ ...bare, mappings: [{ sourceType: 5, parameters: "fixed" }] }, "规则集字段格式有误：sourceType"],
    [{ ...bare, name: "  " }, "规则集字段格式有误：name"],
    [{ ...bare, sourceEngine: "Oracle" }, "规则集中的数据库类型不受支持。"],
  ])("refuses %j", (value, message) => {
    expect(readRuleSetFile(value)).toEqual({ ok: false, message });
  });
});
