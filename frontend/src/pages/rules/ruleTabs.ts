// The rules page's work tabs as plain data: how editors are opened, checked before saving and
// closed. The page component only renders these and sends the requests.
import {
  type Direction,
  type RuleMapping,
  type RuleSet,
  draftSignature,
  emptyMapping,
  normalizeMapping,
  ruleSetError,
  uniqueRuleSetName,
} from "../../logic/ruleSets";
import { deepClone, makeId } from "../../logic/util";

export interface DetailTab {
  kind: "detail";
  id: string;
  ruleId: string;
  search: string;
  located: string;
}

export interface EditorTab {
  kind: "editor";
  id: string;
  title: string;
  action: string;
  draft: RuleSet;
  baseline: string;
  error: string;
  errorRows: number[];
  // Copies of the mappings an editor opened as a copy started from, to tell unsaved ones.
  copied: RuleMapping[] | null;
  previous: RuleSet | null;
}

export interface ImportTab {
  kind: "import";
  id: string;
  draft: RuleSet | null;
  error: string;
  errorRows: number[];
  fileName: string;
  fileRuleName: string;
  busy: boolean;
  revision: number;
}

export interface LearnTab {
  kind: "learn";
  id: string;
  source: string;
  target: string;
  dirty: boolean;
  error: string;
}

export type RulesTab = DetailTab | EditorTab | ImportTab | LearnTab;

export const detailTabId = (ruleId: string) => "detail-" + ruleId;

function editor(title: string, action: string, draft: RuleSet, extra: Partial<EditorTab> = {}): EditorTab {
  return {
    kind: "editor",
    id: makeId("editor"),
    title,
    action,
    draft,
    baseline: draftSignature(draft),
    error: "",
    errorRows: [],
    copied: null,
    previous: null,
    ...extra,
  };
}

export function newRuleEditor(sets: readonly RuleSet[], direction: Pick<Direction, "source" | "target">): EditorTab {
  const builtIn = sets.find((r) => r.builtIn && r.sourceEngine === direction.source && r.targetEngine === direction.target);
  return editor("新建规则集", "新建规则集", {
    id: "",
    name: "",
    sourceEngine: direction.source,
    targetEngine: direction.target,
    builtIn: false,
    sourceVersion: builtIn?.sourceVersion ?? "",
    targetVersion: builtIn?.targetVersion ?? "",
    mode: builtIn?.mode ?? "",
    description: "",
    mappings: [emptyMapping()],
  });
}

function withoutPolicies(set: RuleSet): RuleSet {
  const copy = deepClone(set);
  delete copy.commonTypePolicies;
  copy.mappings = copy.mappings ?? [];
  return copy;
}

export function editRuleEditor(set: RuleSet): EditorTab {
  return editor("编辑 " + set.name, "编辑规则集", withoutPolicies(set), { previous: deepClone(set) });
}

export function copyRuleEditor(sets: readonly RuleSet[], set: RuleSet): EditorTab {
  const draft = withoutPolicies(set);
  draft.id = "";
  draft.builtIn = false;
  draft.name = uniqueRuleSetName(sets, set.name + "副本", set.sourceEngine, set.targetEngine);
  draft.mappings = (draft.mappings ?? []).map((m) => ({ ...m, id: makeId("mapping") }));
  return editor("复制 " + set.name, "复制规则集", draft, { copied: deepClone(draft.mappings) });
}

export function isDirty(tab: RulesTab): boolean {
  switch (tab.kind) {
    case "editor":
      return draftSignature(tab.draft) !== tab.baseline;
    case "import":
      return tab.busy || tab.draft !== null;
    case "learn":
      return tab.dirty;
    default:
      return false;
  }
}

// The tab that becomes active when `closing` goes: the one now at its position, else the one
// before, else the library.
export function activeAfterClose(ids: readonly string[], closing: string, active: string): string {
  if (closing !== active) return active;
  const index = ids.indexOf(closing);
  const rest = ids.filter((id) => id !== closing);
  return rest[index] ?? rest[index - 1] ?? "library";
}

const sameNameTaken = (sets: readonly RuleSet[], set: RuleSet) =>
  sets.some(
    (r) => r.id !== set.id && r.sourceEngine === set.sourceEngine && r.targetEngine === set.targetEngine && r.name === set.name,
  );

export type Prepared = { ok: true; ruleSet: RuleSet } | { ok: false; message: string; rows: number[] };

export function prepareEditorSave(draft: RuleSet, sets: readonly RuleSet[]): Prepared {
  const named = { ...draft, name: draft.name.trim() };
  const problem = ruleSetError(named);
  if (problem) return { ok: false, ...problem };
  if (sameNameTaken(sets, named)) return { ok: false, message: "该方向已存在同名规则集。", rows: [] };
  const ruleSet: RuleSet = {
    ...named,
    id: named.id || makeId("rule"),
    mode: named.mode.trim(),
    sourceVersion: named.sourceVersion.trim(),
    targetVersion: named.targetVersion.trim(),
    mappings: (named.mappings ?? []).map(normalizeMapping),
  };
  const description = (named.description ?? "").trim();
  if (description) ruleSet.description = description;
  else delete ruleSet.description;
  return { ok: true, ruleSet };
}

export function prepareImport(draft: RuleSet, sets: readonly RuleSet[]): Prepared {
  const named = { ...draft, name: draft.name.trim() };
  const problem = ruleSetError(named);
  if (problem) return { ok: false, ...problem };
  if (sameNameTaken(sets, named)) return { ok: false, message: "该方向已存在同名规则集。请修改规则集名称。", rows: [] };
  return { ok: true, ruleSet: { ...named, mappings: (named.mappings ?? []).map(normalizeMapping) } };
}

// The draft an import tab takes from a read file, named so that it does not clash.
export function importedDraft(sets: readonly RuleSet[], read: RuleSet): RuleSet {
  return { ...read, name: uniqueRuleSetName(sets, read.name, read.sourceEngine, read.targetEngine) };
}
