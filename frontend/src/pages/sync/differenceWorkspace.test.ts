import { afterEach, describe, expect, it, vi } from "vitest";
import { createApp, nextTick, reactive, type App } from "vue";
import DifferenceWorkspace from "./DifferenceWorkspace.vue";
import { createDifferenceWorkspace, type DifferenceInput } from "./differenceWorkspace";
import { structurePlan } from "./planFixture.test-data";

function workspace(more: Partial<DifferenceInput> = {}) {
  const input = reactive<DifferenceInput>({
    kind: "structure",
    tables: structurePlan(),
    crossEngine: true,
    target: { engine: "KingbaseES", mode: "PG" },
    targetLabel: "金仓 / app.public",
    ruleReady: true,
    running: false,
    comparing: false,
    keptFields: [],
    ...more,
  });
  return { input, w: createDifferenceWorkspace(input) };
}

const names = (w: ReturnType<typeof workspace>["w"]) => w.listed.value.map((t) => t.name);
const table = (w: ReturnType<typeof workspace>["w"], name: string) => w.input.tables.find((t) => t.name === name)!;

describe("difference list: filters, search and focus", () => {
  it.each([
    ["changes", ["orders", "customers", "places"]],
    ["missing", ["customers"]],
    ["blocked", ["places"]],
    ["all", ["orders", "customers", "audit", "places"]],
    ["selected", []],
  ] as const)("the filter %s lists %j", (filter, listed) => {
    const { w } = workspace();
    w.state.tableFilter = filter;
    expect(names(w)).toEqual(listed);
  });

  it("says why nothing is listed", async () => {
    const { w } = workspace({ tables: structurePlan().filter((t) => t.name === "audit") });
    expect(w.emptyText.value).toBe("未发现差异。");
    w.state.search = "x";
    expect(w.emptyText.value).toBe("没有符合条件的表。");
    await nextTick();
    expect(w.state.focusedTable).toBe("");
  });

  it("searches names, comments and, in a structure sync, field names", async () => {
    const { w } = workspace();
    w.state.tableFilter = "all";
    w.state.search = " 审计 ";
    expect(names(w)).toEqual(["audit"]);
    w.state.search = "LEGACY";
    expect(names(w)).toEqual(["orders"]);
    const data = workspace({ kind: "data" }).w;
    data.state.tableFilter = "all";
    data.state.search = "legacy";
    expect(names(data)).toEqual([]);
  });

  it("focuses the first listed table, keeps a focused table that stays listed and finds the searched field", async () => {
    const { w } = workspace();
    expect(w.state.focusedTable).toBe("orders");
    w.focusTable("customers");
    w.state.tableFilter = "all";
    await nextTick();
    expect(w.state.focusedTable).toBe("customers");

    w.state.search = "amount";
    await nextTick();
    expect(w.state.focusedTable).toBe("orders");
    expect(w.state.focusedField).toBe("amount");
    // An unchanged field is only shown under all fields.
    expect(w.state.fieldFilter).toBe("all");

    w.state.search = "legacy";
    await nextTick();
    expect([w.state.focusedTable, w.state.focusedField, w.state.fieldFilter]).toEqual(["orders", "legacy", "changes"]);

    w.state.search = "nothing at all";
    await nextTick();
    expect([w.state.focusedTable, w.state.focusedField]).toEqual(["", ""]);
  });

  it("focuses a table on one kind of field difference", () => {
    const { w } = workspace();
    const request = w.state.focusRequest;
    w.focusTable("orders", "target-only");
    expect([w.state.tab, w.state.fieldFilter, w.state.focusedField]).toEqual(["structure", "target-only", "legacy"]);
    expect(w.state.focusRequest).toBe(request + 1);
  });
});

describe("difference list: selection", () => {
  it("drives the header checkbox from the listed selectable tables", () => {
    const { w } = workspace();
    expect(w.header.value).toEqual({ checked: false, mixed: false, disabled: false });
    expect(w.isSelectable(table(w, "places"))).toBe(false);
    w.toggle(table(w, "orders"));
    expect(w.header.value).toMatchObject({ checked: false, mixed: true });
    w.toggleListed();
    expect(w.state.selection.selectedTables).toEqual(["orders", "customers"]);
    expect(w.header.value).toMatchObject({ checked: true, mixed: false });
    w.toggleListed();
    expect(w.state.selection.selectedTables).toEqual([]);
  });

  it("refuses every change while a run goes and without a rule set", () => {
    const { input, w } = workspace();
    input.running = true;
    expect(w.header.value.disabled).toBe(true);
    w.toggle(table(w, "orders"));
    w.toggleListed();
    expect(w.state.selection.selectedTables).toEqual([]);
    input.running = false;
    input.ruleReady = false;
    expect(w.header.value.disabled).toBe(true);
    expect(w.isSelectable(table(w, "orders"))).toBe(false);
  });

  it("chooses columns, drops a target-only field only when chosen, and lets go of a table without actions", () => {
    const { w } = workspace();
    const orders = table(w, "orders");
    w.toggle(orders);
    expect(w.actionsOf(orders).map((a) => a.column ?? "")).toEqual(["note", ""]);
    const legacy = () => w.fieldsOf("orders").find((f) => f.name === "legacy")!;
    expect(w.fieldText(orders, legacy())).toBe("仅目标库有 · 保留");
    w.toggleField(orders, "legacy");
    expect(w.fieldText(orders, legacy())).toBe("删除");
    expect(w.sqlText(orders)).toBe(
      "ALTER TABLE orders ALTER COLUMN note TYPE VARCHAR(40);\n\nALTER TABLE orders DROP COLUMN legacy;\n\nCOMMENT ON TABLE orders IS '订单';",
    );
    // Without any column the table-level action still keeps the table selected.
    w.toggleField(orders, "note");
    w.toggleField(orders, "legacy");
    expect(w.state.selection.columnSelection.orders).toEqual([]);
    expect(w.state.selection.selectedTables).toEqual(["orders"]);
    w.toggleField(orders, "amount");
    expect(w.state.selection.columnSelection.orders).toEqual([]);
    expect(w.sqlText(table(w, "places"))).toBe("");
  });
});

describe("difference workspace view", () => {
  let app: App | null = null;
  afterEach(() => {
    app?.unmount();
    app = null;
    document.body.innerHTML = "";
  });

  async function mount(more: Partial<DifferenceInput> = {}) {
    const made = workspace(more);
    const root = document.createElement("div");
    document.body.appendChild(root);
    app = createApp(DifferenceWorkspace, { workspace: made.w });
    app.mount(root);
    await nextTick();
    return { ...made, root };
  }

  const rowNames = (root: HTMLElement) => [...root.querySelectorAll("tr[data-table]")].map((r) => r.getAttribute("data-table"));
  const header = (root: HTMLElement) => root.querySelector("[aria-label='选择可见结构变更']")!;

  it("lists the tables with their field links and statuses and shows the focused one", async () => {
    const { root } = await mount();
    expect(rowNames(root)).toEqual(["orders", "customers", "places"]);
    const orders = root.querySelector("tr[data-table='orders']")!;
    expect(orders.querySelector(".links")?.textContent?.replace(/\s+/g, "")).toBe("修改1/0·删除1/0");
    expect(root.querySelector("tr[data-table='customers'] .links")?.textContent?.replace(/\s+/g, "")).toBe("目标缺表·新增2/0");
    expect(root.querySelector("tr[data-table='places'] .status")?.textContent?.trim()).toBe("跳过");
    expect(root.querySelector("tr[data-table='places'] .status")?.getAttribute("title")).toBe("字段 geo 的类型无法映射");
    expect(root.querySelector(".inspector .title")?.textContent).toBe("orders");
    const fieldRows = [...root.querySelectorAll("[aria-label='字段差异'] tbody tr")].map((r) => r.getAttribute("data-field"));
    expect(fieldRows).toEqual(["note", "legacy"]);
    // Kept target fields belong to data syncs only.
    expect(root.querySelector(".kept")).toBeNull();
  });

  it("selects through the row and header checkboxes and follows a field link", async () => {
    const { root, w } = await mount();
    (root.querySelector("tr[data-table='customers'] .pick [role='checkbox']") as HTMLElement).click();
    await nextTick();
    expect(w.state.selection.selectedTables).toEqual(["customers"]);
    // Ticking a row does not focus it.
    expect(w.state.focusedTable).toBe("orders");
    expect(header(root).getAttribute("aria-checked")).toBe("mixed");
    (header(root) as HTMLElement).click();
    await nextTick();
    expect(header(root).getAttribute("aria-checked")).toBe("true");

    (root.querySelector("button[aria-label='orders 删除 1，已选 0']") as HTMLElement).click();
    await nextTick();
    expect(w.state.fieldFilter).toBe("target-only");
    expect(root.querySelector("[aria-label='字段详情'] strong")?.textContent).toBe("legacy");
    (root.querySelector("[aria-label='同步 legacy']") as HTMLElement).click();
    await nextTick();
    expect(root.querySelector("button[aria-label='orders 删除 1，已选 1']")).not.toBeNull();
  });

  it("copies the preview and reports a refused clipboard", async () => {
    vi.useFakeTimers();
    try {
      const { w } = await mount();
      w.toggle(w.focused.value!);
      await w.copySql({ writeText: () => Promise.reject(new Error("denied")) });
      expect(w.state.copyStatus).toBe("无法自动复制，请选中 SQL 后复制");
      const written: string[] = [];
      await w.copySql({ writeText: async (text: string) => void written.push(text) });
      expect(w.state.copyStatus).toBe("已复制");
      expect(written[0]).toContain("ALTER TABLE orders");
      vi.advanceTimersByTime(1800);
      expect(w.state.copyStatus).toBe("");
    } finally {
      vi.useRealTimers();
    }
  });
});
