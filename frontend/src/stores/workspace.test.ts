import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createWorkspaceStore, type WorkspaceStore } from "./workspace";
import type { Column, Connection, RuleSet } from "../api/records";

// A fresh store per test: no state or ui left over from the one before.
let store: WorkspaceStore;
let routes: Record<string, (init: RequestInit) => Response | Promise<Response>>;
let calls: string[];

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });
const conn = (id: string, name: string, extra: Partial<Connection> = {}): Connection => ({
  id,
  name,
  engine: "KingbaseES",
  host: "h",
  port: 54321,
  username: "u",
  databases: null,
  version: "V008R030C011",
  mode: "MySQL 语义",
  ...extra,
});

// Rule-set fixtures name only the fields a case needs.
const ruleSet = (fields: Partial<RuleSet> & { id: string }) => fields as RuleSet;

beforeEach(() => {
  store = createWorkspaceStore();
  routes = {};
  calls = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const key = (init.method ?? "GET") + " " + url;
      calls.push(key);
      const route = routes[key];
      if (!route) return json({ code: "NOT_FOUND", message: "找不到此接口。" }, 404);
      return route(init);
    }),
  );
});

afterEach(() => vi.unstubAllGlobals());

describe("loadWorkspace", () => {
  it("orders connections by name, keeps catalogs and clears the error", async () => {
    store.state.catalogs = { b: [{ name: "db", schemas: [] }] };
    routes["GET /api/v1/workspace"] = () =>
      json({ identity: { username: "", role: "admin" }, connections: [conn("b", "乙"), conn("a", "Alpha")], history: null });
    await store.loadWorkspace();
    expect(store.state.connections.map((c) => c.id)).toEqual(["a", "b"]);
    expect(store.state.history).toEqual([]);
    expect(store.state.ruleSets).toEqual([]);
    expect(store.state.catalogs.b).toHaveLength(1);
    expect(store.ui).toMatchObject({ loaded: true, loading: false, backendError: "" });
  });

  it.each([
    ["a problem body", () => json({ code: "X", message: "工作区损坏" }, 500), "工作区损坏"],
    ["a thrown non-error", () => Promise.reject("gone"), "无法连接 Zarn 服务。"],
  ])("reports %s as the backend error", async (_name, route, message) => {
    routes["GET /api/v1/workspace"] = route as () => Response;
    await store.loadWorkspace();
    expect(store.ui.backendError).toBe(message);
    expect(store.ui.loading).toBe(false);
  });
});

describe("catalogs", () => {
  it("merges answers and keeps tables already read in detail", async () => {
    store.state.connections = [conn("c", "C", { databases: ["d1", "d2"] })];
    expect(store.catalog("c").map((d) => d.name)).toEqual(["d1", "d2"]);
    store.state.catalogs.c = [
      {
        name: "d1",
        schemas: [
          { name: "public", tables: [{ name: "t", kind: "table", comment: "old", columns: [{ name: "id" } as Column] }] },
          { name: "keep", tables: [] },
        ],
      },
    ];
    routes["GET /api/v1/connections/c/catalog?database=d1&schema=public"] = () =>
      json([
        {
          name: "d1",
          schemas: [{ name: "public", tables: [{ name: "t", kind: "table", comment: "new", columns: [] }, { name: "u", kind: "view" }] }],
        },
        { name: "d3", schemas: [] },
      ]);
    await Promise.all([store.hydrateCatalog("c", "d1", "public"), store.hydrateCatalog("c", "d1", "public")]);
    expect(calls).toHaveLength(1);
    const tables = store.tables("c", "d1", "public");
    expect(tables.map((t) => [t.name, t.comment, t.columns?.length ?? 0])).toEqual([
      ["t", "new", 1],
      ["u", undefined, 0],
    ]);
    expect(store.state.catalogs.c.map((d) => d.name)).toEqual(["d1", "d3"]);
    expect(store.state.catalogs.c![0]!.schemas!.map((s) => s.name)).toEqual(["public", "keep"]);
  });

  it("drops a catalog answer for a replaced connection and refuses a table read for it", async () => {
    store.state.connections = [conn("c", "C")];
    let release!: (r: Response) => void;
    routes["GET /api/v1/connections/c/catalog"] = () => new Promise((r) => (release = r));
    const pending = store.hydrateCatalog("c");
    store.state.connections = [conn("c", "C2")];
    release(json([{ name: "d", schemas: [] }]));
    await pending;
    expect(store.state.catalogs.c).toBeUndefined();

    routes["GET /api/v1/connections/c/table?database=d&schema=s&table=t"] = () => {
      store.state.connections = [conn("c", "C3")];
      return json({ name: "t" });
    };
    await expect(store.hydrateTable({ connectionId: "c", database: "d", schema: "s" }, "t")).rejects.toThrow(
      "连接配置已更新，请重新读取。",
    );
    await expect(store.hydrateTable({ connectionId: "gone", database: "d", schema: "s" }, "t")).rejects.toThrow(
      "连接已删除，请重新选择。",
    );
  });
});

describe("rule sets and connections", () => {
  it("refuses a built-in rule set before any request", async () => {
    store.state.ruleSets = [ruleSet({ id: "built-in-x", builtIn: true })];
    await expect(store.saveRuleSet(ruleSet({ id: "built-in-x" }), null)).rejects.toThrow("内置规则只读，请复制后编辑。");
    expect(calls).toHaveLength(0);
  });

  it("reloads the workspace on a stale rule set and passes the error on", async () => {
    routes["POST /api/v1/rules"] = () => json({ code: "RULE_STALE", message: "规则已被修改" }, 409);
    routes["GET /api/v1/workspace"] = () => json({ connections: [], ruleSets: [{ id: "r", name: "新" }] });
    await expect(store.saveRuleSet(ruleSet({ id: "r", name: "旧" }), ruleSet({ id: "r" }))).rejects.toMatchObject({ code: "RULE_STALE" });
    expect(calls).toEqual(["POST /api/v1/rules", "GET /api/v1/workspace"]);
    expect(store.state.ruleSets).toEqual([{ id: "r", name: "新" }]);
  });

  it("stores a copy of the saved rule set and removes only user rule sets", async () => {
    routes["POST /api/v1/rules"] = (init) => json(JSON.parse(String(init.body)));
    const rule = ruleSet({ id: "r/1", name: "A" });
    await store.saveRuleSet(rule, null);
    rule.name = "changed";
    expect(store.state.ruleSets).toEqual([{ id: "r/1", name: "A" }]);
    routes["DELETE /api/v1/rules/r%2F1"] = () => json({});
    await store.removeRuleSet("r/1");
    expect(store.state.ruleSets).toEqual([]);
  });

  it("replaces a saved connection and drops its catalog", async () => {
    store.state.connections = [conn("c", "C")];
    store.state.catalogs.c = [];
    routes["POST /api/v1/connections"] = () => json(conn("c", "C2"));
    await store.saveConnection(conn("c", "C2"), "pw", "db");
    expect(store.state.connections.map((c) => c.name)).toEqual(["C2"]);
    expect(store.state.catalogs.c).toBeUndefined();
  });

  it("opens the connection dialog with the intent", () => {
    store.openConnectionDialog("c");
    expect(store.ui).toMatchObject({ connectionOpen: true, connectionIntent: "edit", editingConnectionId: "c" });
    store.openConnectionDialog("c", "password");
    expect(store.ui.connectionIntent).toBe("password");
    store.openConnectionDialog();
    expect(store.ui).toMatchObject({ connectionIntent: "create", editingConnectionId: "" });
  });
});
