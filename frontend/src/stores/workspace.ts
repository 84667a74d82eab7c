import { reactive } from "vue";
import { ApiError } from "../api/request";
import { catalogPath, deleteConnection, fetchCatalog, fetchTable, postConnection } from "../api/connections";
import { deleteRuleSet, postRuleSet } from "../api/rules";
import { fetchWorkspace } from "../api/workspace";
import type { Connection, DbDatabase, DbSchema, DbTable, Identity, RuleSet, Scope, SyncRecord } from "../api/records";
import { deepClone } from "../logic/util";

export type Page = "sync" | "versions" | "rules" | "settings";
export type ConnectionIntent = "create" | "edit" | "password";

export interface WorkspaceState {
  connections: Connection[];
  catalogs: Record<string, DbDatabase[]>;
  ruleSets: RuleSet[];
  history: SyncRecord[];
}

export interface WorkspaceUi {
  page: Page;
  connectionOpen: boolean;
  connectionIntent: ConnectionIntent;
  editingConnectionId: string;
  loading: boolean;
  loaded: boolean;
  identity: Identity;
  backendError: string;
}

function mergeSchema(known: DbSchema, answered: DbSchema): DbSchema {
  const before = new Map((known.tables ?? []).map((t) => [t.name, t]));
  const merged = (answered.tables ?? []).map((table) => {
    const old = before.get(table.name);
    // Already detailed tables are kept; a list read only refreshes their comment.
    if (old && old.kind === table.kind && (old.columns?.length ?? 0) > 0) return { ...old, comment: table.comment };
    return table;
  });
  return { ...answered, tables: merged };
}

function mergeCatalog(current: DbDatabase[], answer: DbDatabase[], schema?: string): DbDatabase[] {
  const result: { name: string; schemas: DbSchema[] }[] = current.map((db) => ({
    ...db,
    schemas: [...(db.schemas ?? [])],
  }));
  for (const db of answer) {
    const known = result.find((d) => d.name === db.name);
    if (!known) {
      result.push({ ...db, schemas: db.schemas ?? [] });
      continue;
    }
    for (const sch of db.schemas ?? []) {
      const index = known.schemas.findIndex((s) => s.name === sch.name);
      const old = known.schemas[index];
      if (old === undefined) known.schemas.push(sch);
      else if ((sch.tables?.length ?? 0) > 0 || sch.name === schema) {
        known.schemas[index] = mergeSchema(old, sch);
      }
    }
  }
  return result;
}

// A workspace store of its own; the page uses the one that `useWorkspace` returns.
export function createWorkspaceStore() {
  const state = reactive<WorkspaceState>({
    connections: [],
    catalogs: {},
    ruleSets: [],
    history: [],
  });

  const ui = reactive<WorkspaceUi>({
    page: "sync",
    connectionOpen: false,
    connectionIntent: "create",
    editingConnectionId: "",
    loading: true,
    loaded: false,
    identity: { username: "", role: "admin" },
    backendError: "",
  });

  const findConnection = (id: string) => state.connections.find((c) => c.id === id);

  function catalog(connectionId: string): DbDatabase[] {
    const stored = state.catalogs[connectionId];
    if (stored) return stored;
    const names = findConnection(connectionId)?.databases;
    return names ? names.map((name) => ({ name, schemas: [] })) : [];
  }

  function tables(connectionId: string, database: string, schema: string): DbTable[] {
    const db = state.catalogs[connectionId]?.find((d) => d.name === database);
    return db?.schemas?.find((s) => s.name === schema)?.tables ?? [];
  }

  function openConnectionDialog(id?: string, intent?: ConnectionIntent) {
    if (id === undefined || id === "") {
      ui.connectionIntent = "create";
      ui.editingConnectionId = "";
    } else {
      ui.connectionIntent = intent ?? "edit";
      ui.editingConnectionId = id;
    }
    ui.connectionOpen = true;
  }

  async function loadWorkspace(): Promise<void> {
    try {
      const answer = await fetchWorkspace();
      if (answer.identity) ui.identity = answer.identity;
      state.connections = [...(answer.connections ?? [])].sort((a, b) => a.name.localeCompare(b.name));
      state.history = answer.history ?? [];
      state.ruleSets = answer.ruleSets ?? [];
      ui.loaded = true;
      ui.backendError = "";
    } catch (error) {
      ui.backendError = error instanceof Error ? error.message : "无法连接 Zarn 服务。";
    } finally {
      ui.loading = false;
    }
  }

  // One request per URL and connection record at a time; callers share it.
  const catalogRequests = new Map<string, { record: Connection; promise: Promise<void> }>();

  function hydrateCatalog(connectionId: string, database?: string, schema?: string): Promise<void> {
    if (!connectionId) return Promise.resolve();
    const record = findConnection(connectionId);
    if (!record) return Promise.resolve();
    const url = catalogPath(connectionId, database, schema);
    const shared = catalogRequests.get(url);
    if (shared && shared.record === record) return shared.promise;
    const promise = (async () => {
      const answer = await fetchCatalog(connectionId, database, schema);
      // An answer for a replaced or removed connection record is dropped.
      if (findConnection(connectionId) !== record) return;
      state.catalogs[connectionId] = mergeCatalog(state.catalogs[connectionId] ?? catalog(connectionId), answer ?? [], schema);
    })();
    const entry = { record, promise };
    catalogRequests.set(url, entry);
    const settle = () => {
      if (catalogRequests.get(url) === entry) catalogRequests.delete(url);
    };
    promise.then(settle, settle);
    return promise;
  }

  async function hydrateTable(scope: Scope, table: string): Promise<DbTable> {
    const record = findConnection(scope.connectionId);
    if (!record) throw new Error("连接已删除，请重新选择。");
    const answer = await fetchTable(scope, table);
    if (findConnection(scope.connectionId) !== record) throw new Error("连接配置已更新，请重新读取。");
    const list = tables(scope.connectionId, scope.database, scope.schema);
    const index = list.findIndex((t) => t.name === table);
    if (index >= 0) list[index] = answer;
    return answer;
  }

  async function saveConnection(connection: Connection, password: string, database: string): Promise<Connection> {
    const answer = await postConnection(connection, password, database);
    const index = state.connections.findIndex((c) => c.id === answer.id);
    if (index >= 0) state.connections[index] = answer;
    else state.connections.push(answer);
    delete state.catalogs[answer.id];
    return answer;
  }

  async function removeConnection(id: string): Promise<void> {
    await deleteConnection(id);
    state.connections = state.connections.filter((c) => c.id !== id);
    delete state.catalogs[id];
  }

  async function saveRuleSet(ruleSet: RuleSet, previousRule: RuleSet | null): Promise<void> {
    const stored = state.ruleSets.find((r) => r.id === ruleSet.id);
    if (stored?.builtIn) throw new Error("内置规则只读，请复制后编辑。");
    try {
      await postRuleSet(ruleSet, previousRule);
    } catch (error) {
      if (error instanceof ApiError && error.code === "RULE_STALE") await loadWorkspace();
      throw error;
    }
    const copy = deepClone(ruleSet);
    const index = state.ruleSets.findIndex((r) => r.id === ruleSet.id);
    if (index >= 0) state.ruleSets[index] = copy;
    else state.ruleSets.push(copy);
  }

  async function removeRuleSet(id: string): Promise<void> {
    await deleteRuleSet(id);
    state.ruleSets = state.ruleSets.filter((r) => r.builtIn || r.id !== id);
  }

  return {
    state,
    ui,
    catalog,
    tables,
    openConnectionDialog,
    loadWorkspace,
    hydrateCatalog,
    hydrateTable,
    saveConnection,
    removeConnection,
    saveRuleSet,
    removeRuleSet,
  };
}

export type WorkspaceStore = ReturnType<typeof createWorkspaceStore>;

let shared: WorkspaceStore | null = null;

// The page's one workspace store, made on first use.
export function useWorkspace(): WorkspaceStore {
  if (!shared) shared = createWorkspaceStore();
  return shared;
}
