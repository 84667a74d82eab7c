import { describe, expect, it } from "vitest";
import type { RuleSet } from "../../logic/ruleSets";
import {
  activeAfterClose,
  copyRuleEditor,
  editRuleEditor,
  importedDraft,
  isDirty,
  newRuleEditor,
  prepareEditorSave,
  prepareImport,
} from "./ruleTabs";

const builtIn: RuleSet = {
  id: "builtin-ob-kes",
  name: "内置 OB → KES",
  sourceEngine: "OceanBase",
  targetEngine: "KingbaseES",
  builtIn: true,
  sourceVersion: "4.2",
  targetVersion: "V9",
  mode: "MySQL → MySQL",
  mappings: [{ id: "b1", sourceType: "INT", condition: "", targetType: "INTEGER", parameters: "inherit" }],
  commonTypePolicies: [{ sourceType: "JSON", targetTypes: ["JSONB"], note: "" }],
};

const user: RuleSet = {
  ...builtIn,
  id: "rule-1",
  name: "项目",
  builtIn: false,
  commonTypePolicies: undefined,
  mappings: [{ id: "u1", sourceType: "VARCHAR", condition: "", targetType: "TEXT", parameters: "inherit" }],
};

describe("opening editors", () => {
  it("starts a new set in its direction with the built-in set's versions and mode and one empty mapping", () => {
    const tab = newRuleEditor([builtIn], { source: "OceanBase", target: "KingbaseES" });
    expect(tab.draft).toMatchObject({ id: "", name: "", builtIn: false, sourceVersion: "4.2", mode: "MySQL → MySQL" });
    expect(tab.draft.mappings).toHaveLength(1);
    expect(isDirty(tab)).toBe(false);
    expect(newRuleEditor([builtIn], { source: "openGauss", target: "OceanBase" }).draft.mode).toBe("");
  });

  it("copies a set under a free name with new mapping ids and without policies or a previous rule", () => {
    const taken = { ...user, name: builtIn.name + "副本" };
    const tab = copyRuleEditor([builtIn, taken], builtIn);
    expect(tab.title).toBe("复制 " + builtIn.name);
    expect(tab.draft).toMatchObject({ id: "", builtIn: false, name: builtIn.name + "副本（2）" });
    expect(tab.draft).not.toHaveProperty("commonTypePolicies");
    expect(tab.draft.mappings?.[0]?.id).not.toBe("b1");
    expect(tab.copied).toEqual(tab.draft.mappings);
    expect(tab.previous).toBeNull();
  });

  it("edits a copy and keeps the set as it was opened as the previous rule", () => {
    const tab = editRuleEditor(user);
    tab.draft.mappings![0]!.targetType = "VARCHAR";
    expect(tab.previous?.mappings?.[0]?.targetType).toBe("TEXT");
    expect(user.mappings?.[0]?.targetType).toBe("TEXT");
    expect(isDirty(tab)).toBe(true);
    tab.draft.mappings![0]!.targetType = "TEXT";
    expect(isDirty(tab)).toBe(false);
  });
});

describe("closing tabs", () => {
  it.each([
    [["a", "b", "c"], "b", "b", "c"],
    [["a", "b", "c"], "c", "c", "b"],
    [["a"], "a", "a", "library"],
    [["a", "b"], "a", "b", "b"],
  ])("closing %j %s while %s is active shows %s", (ids, closing, activeId, next) => {
    expect(activeAfterClose(ids, closing, activeId)).toBe(next);
  });
});

describe("saving drafts", () => {
  it("trims, gives an id, drops an empty description and normalises mappings", () => {
    const draft: RuleSet = {
      ...user,
      id: "",
      name: " 新规则 ",
      mode: " b ",
      description: "  ",
      mappings: [{ id: "m", sourceType: " int ", condition: "", targetType: "NUMERIC(10)", parameters: "inherit", note: " " }],
    };
    const prepared = prepareEditorSave(draft, [builtIn, user]);
    if (!prepared.ok) throw new Error(prepared.message);
    expect(prepared.ruleSet.id).toMatch(/^rule-/);
    expect(prepared.ruleSet).toMatchObject({ name: "新规则", mode: "b" });
    expect(prepared.ruleSet).not.toHaveProperty("description");
    expect(prepared.ruleSet.mappings).toEqual([
      { id: "m", sourceType: "int", condition: "", targetType: "NUMERIC(10)", parameters: "fixed" },
    ]);
  });

  it("refuses a name another set of the direction has, but not the set's own", () => {
    expect(prepareEditorSave({ ...user, id: "" }, [user])).toEqual({ ok: false, message: "该方向已存在同名规则集。", rows: [] });
    expect(prepareEditorSave(user, [user]).ok).toBe(true);
    expect(prepareImport({ ...user, id: "rule-2" }, [user])).toEqual({
      ok: false,
      message: "该方向已存在同名规则集。请修改规则集名称。",
      rows: [],
    });
  });

  it("reports the rows of a conflict", () => {
    const mappings = [...(user.mappings ?? []), { id: "u2", sourceType: "varchar", condition: "", targetType: "CLOB", parameters: "inherit" }];
    expect(prepareEditorSave({ ...user, mappings }, [user])).toMatchObject({ ok: false, rows: [1, 2] });
  });

  it("names an imported draft so that it does not clash", () => {
    expect(importedDraft([user], { ...user, id: "x" }).name).toBe("项目（2）");
  });
});
