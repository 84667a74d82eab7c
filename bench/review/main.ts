// The difference workspace over a generated structure plan of ?tables= tables with ?fields=
// fields each; `window.review` times the first render of the plan and a focus switch.
import { createApp, h, markRaw, nextTick, reactive } from "vue";
import DifferenceWorkspace from "../../frontend/src/pages/sync/DifferenceWorkspace.vue";
import { createDifferenceWorkspace, type DifferenceInput } from "../../frontend/src/pages/sync/differenceWorkspace";
import type { PlanColumn, PlanTable } from "../../frontend/src/logic/plan";
import { applyKitGlyphs } from "../../frontend/src/kit/icons";
import "../../frontend/src/styles/base.css";
import "../../frontend/src/styles/kit.css";

applyKitGlyphs(document.documentElement);

const query = new URLSearchParams(location.search);
const tableCount = Number(query.get("tables") ?? "10");
const fieldCount = Number(query.get("fields") ?? "40");

// Every fifth field widened and every seventh missing in the target: a realistic mix of changes.
function table(t: number): PlanTable {
  const name = "table_" + String(t).padStart(4, "0");
  const source: PlanColumn[] = [];
  const target: PlanColumn[] = [];
  const structure: PlanTable["structure"] = [];
  for (let f = 0; f < fieldCount; f++) {
    const column = "field_" + f;
    const key = f === 0;
    source.push({ name: column, type: key ? "INT" : "VARCHAR(80)", nullable: !key, primaryKey: key, comment: "字段 " + f });
    if (f > 0 && f % 7 === 0) {
      structure.push({ label: "新增字段 " + column, sql: `ALTER TABLE ${name} ADD COLUMN ${column} VARCHAR(80);`, column, change: "add" });
      continue;
    }
    const widened = f > 0 && f % 5 === 0;
    target.push({ name: column, type: key ? "INTEGER" : widened ? "VARCHAR(40)" : "VARCHAR(80)", nullable: !key, primaryKey: key, comment: "字段 " + f });
    if (widened) {
      structure.push({ label: "修改字段 " + column, sql: `ALTER TABLE ${name} ALTER COLUMN ${column} TYPE VARCHAR(80);`, column, change: "modify" });
    }
  }
  const desired = source.map((c) => (c.type === "INT" ? { ...c, type: "INTEGER" } : c));
  return {
    name,
    source: { name, kind: "table", comment: "表 " + t, columns: source, indexes: [{ name: "PRIMARY", columns: ["field_0"], unique: true, primary: true }] },
    target: { name, kind: "table", columns: target, indexes: [{ name: name + "_pkey", columns: ["field_0"], unique: true, primary: true }] },
    desired: { name, kind: "table", columns: desired },
    structure,
    structureIssues: [],
  };
}

// As the sync page holds a compared plan: read-only, not deeply reactive.
const plan = markRaw(Array.from({ length: tableCount }, (_, t) => table(t)));
const input = reactive<DifferenceInput>({
  kind: "structure",
  tables: [],
  crossEngine: true,
  target: { engine: "KingbaseES", mode: "PG" },
  targetLabel: "金仓 / app.public",
  ruleReady: true,
  running: false,
  comparing: false,
  keptFields: [],
});
const workspace = createDifferenceWorkspace(input);
createApp({ render: () => h(DifferenceWorkspace, { workspace }) }).mount("#app");

// Until the browser has painted what the last change rendered.
const painted = async () => {
  await nextTick();
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
};

(window as unknown as Record<string, unknown>).review = {
  // The first paint of the list and the inspector, then the paint with every row in the list.
  async firstRender(): Promise<{ first: number; full: number }> {
    const start = performance.now();
    input.tables = plan;
    workspace.state.selection.selectedTables = plan.map((t) => t.name);
    await painted();
    const first = performance.now() - start;
    while (document.querySelectorAll("tr[data-table]").length < plan.length) await painted();
    return { first, full: performance.now() - start };
  },
  // Focuses the table half-way down the list, then the first again; the mean of the two.
  async switchFocus(): Promise<number> {
    const start = performance.now();
    workspace.focusTable(plan[Math.floor(plan.length / 2)]!.name);
    await painted();
    workspace.focusTable(plan[0]!.name);
    await painted();
    return (performance.now() - start) / 2;
  },
  rows: () => document.querySelectorAll("tr[data-table]").length,
};
