import { describe, expect, it } from "vitest";
import {
  buildTree,
  definitionText,
  initialVersionName,
  nodeId,
  rowMatches,
  taskProgressText,
  uniqueLabel,
  versionNameFault,
  visibleRows,
  type TreeCatalog,
  type TreeConnection,
} from "./catalogTree";

const connections: TreeConnection[] = [
  { id: "ob", name: "Ocean", engine: "OceanBase" },
  { id: "og", name: "Gauss", engine: "openGauss" },
];
const catalogs: Record<string, TreeCatalog[]> = {
  ob: [{ name: "ops", schemas: [{ name: "ops", tables: [{ name: "jobs" }, { name: "v_jobs", kind: "view" }] }] }],
  og: [
    {
      name: "app",
      schemas: [
        { name: "public", tables: [{ name: "orders", comment: "订单" }] },
        { name: "empty", tables: [] },
      ],
    },
  ],
};
const tree = buildTree(connections, (id) => catalogs[id] ?? []);
const labels = (rows: ReturnType<typeof visibleRows>) => rows.map((r) => "  ".repeat(r.depth) + r.node.label);

describe("the catalog tree", () => {
  it("hangs an OceanBase schema named like its database directly under it", () => {
    const db = tree[0]!.children[0]!;
    expect(db.id).toBe(nodeId("database", "ob", "ops"));
    expect(db.children.map((n) => [n.kind, n.label, n.id])).toEqual([
      ["tables", "表", nodeId("tables", "ob", "ops", "ops")],
      ["views", "视图", nodeId("views", "ob", "ops", "ops")],
    ]);
    expect(db.children[1]!.children[0]!.id).toBe(nodeId("view", "ob", "ops", "ops", "v_jobs"));
    // a schema without tables has no groups
    expect(tree[1]!.children[0]!.children[1]!.children).toEqual([]);
  });

  it("shows expanded branches, or every matching branch open while searching", () => {
    const all = new Set([tree[1]!.id, tree[1]!.children[0]!.id]);
    expect(labels(visibleRows(tree, all, new Set(), ""))).toEqual(["Ocean", "Gauss", "  app", "    public", "    empty"]);
    expect(labels(visibleRows(tree, new Set(), new Set(), " 订单 "))).toEqual(["Gauss", "  app", "    public", "      表", "        orders"]);
    // an engine name matches its connections with everything below them
    expect(labels(visibleRows(tree, new Set(), new Set(), "oceanbase"))).toEqual(["Ocean", "  ops", "    表", "      jobs", "    视图", "      v_jobs"]);
    const rows = visibleRows(tree, new Set(), new Set([tree[1]!.children[0]!.children[1]!.id]), "");
    expect(rows.map((r) => r.expandable)).toEqual([true, true]);
  });

  it.each([
    [{ name: "t", definition: "CREATE VIEW v AS SELECT 1" }, "CREATE VIEW v AS SELECT 1"],
    [{ name: "v", kind: "view" }, ""],
    [
      {
        name: 'a"b',
        columns: [
          { name: "id", type: "integer", nullable: false, primaryKey: true, identity: "always" },
          { name: "n", type: "text", nullable: true, defaultValue: "'x'" },
        ],
      },
      'CREATE TABLE "a""b" (\n  "id" integer NOT NULL GENERATED ALWAYS AS IDENTITY,\n  "n" text DEFAULT \'x\',\n  PRIMARY KEY ("id")\n);',
    ],
  ])("writes the definition of %j", (table, text) => {
    expect(definitionText("openGauss", table)).toBe(text);
  });

  it("quotes OceanBase names with backticks", () => {
    const table = { name: "t`1", columns: [{ name: "id", type: "int", nullable: false, primaryKey: true, identity: "auto_increment" }] };
    expect(definitionText("OceanBase", table)).toBe("CREATE TABLE `t``1` (\n  `id` int NOT NULL AUTO_INCREMENT,\n  PRIMARY KEY (`id`)\n);");
  });
});

describe("drafts", () => {
  it("names versions and drafts", () => {
    const day = new Date(2026, 11, 5);
    expect(initialVersionName("a/b", true, "db", "结构", day)).toBe("a-b-结构-2026-12-05");
    expect(initialVersionName("x", false, "db:1", "数据", day)).toBe("db-1-数据-2026-12-05");
    expect(uniqueLabel("离线结构包 · t", [])).toBe("离线结构包 · t");
    expect(uniqueLabel("离线结构包 · t", ["离线结构包 · t", "离线结构包 · t (2)"])).toBe("离线结构包 · t (3)");
  });

  it.each([
    ["  ", "请输入版本名称。"],
    ["a:b", "版本名称包含文件名不支持的字符。"],
    ["v1.", "版本名称包含文件名不支持的字符。"],
    [" v1 ", ""],
  ])("judges the version name %j", (name, fault) => {
    expect(versionNameFault(name)).toBe(fault);
  });

  it("writes task progress and filters rows", () => {
    expect(taskProgressText({ phase: "读取", current: "t", completed: 1, total: 3 })).toBe("读取 · t · 1/3");
    expect(taskProgressText({ phase: "打包", total: 0 })).toBe("打包");
    expect(rowMatches({ a: null, b: 12 }, "NULL")).toBe(true);
    expect(rowMatches({ a: "x" }, "y")).toBe(false);
  });
});
