// The versions page's catalog tree and the texts it derives from tables, as plain data.
import type { Engine } from "./engines";

export type NodeKind = "connection" | "database" | "schema" | "tables" | "views" | "table" | "view";

export const KIND_WORDS: Record<NodeKind, string> = {
  connection: "连接",
  database: "数据库",
  schema: "Schema",
  tables: "表",
  views: "视图",
  table: "表",
  view: "视图",
};

export interface TreeColumn {
  name: string;
  type: string;
  nullable: boolean;
  defaultValue?: string;
  primaryKey?: boolean;
  identity?: string;
}

export interface TreeTable {
  name: string;
  kind?: string;
  comment?: string;
  columns?: TreeColumn[] | null;
  definition?: string;
}

export interface TreeCatalog {
  name: string;
  schemas?: { name: string; tables?: TreeTable[] | null }[] | null;
}

export interface TreeConnection {
  id: string;
  name: string;
  engine: Engine;
}

export interface TreeNode {
  id: string;
  kind: NodeKind;
  label: string;
  connection: string;
  database: string;
  schema: string;
  table: string;
  engine: Engine;
  comment: string;
  children: TreeNode[];
}

export const nodeId = (...parts: string[]) => JSON.stringify(parts);

// How much of connection, database, schema and name each kind's id holds.
const ID_PARTS: Record<NodeKind, number> = {
  connection: 1,
  database: 2,
  schema: 3,
  tables: 3,
  views: 3,
  table: 4,
  view: 4,
};

export function buildTree(connections: TreeConnection[], catalogOf: (id: string) => TreeCatalog[]): TreeNode[] {
  return connections.map((c) => {
    const node = (kind: NodeKind, label: string, database = "", schema = "", table = "", comment = ""): TreeNode => {
      return {
        id: nodeId(kind, ...[c.id, database, schema, table].slice(0, ID_PARTS[kind])),
        kind,
        label,
        connection: c.id,
        database,
        schema,
        table,
        engine: c.engine,
        comment,
        children: [],
      };
    };
    const root = node("connection", c.name);
    for (const db of catalogOf(c.id)) {
      const dbNode = node("database", db.name, db.name);
      for (const sch of db.schemas ?? []) {
        const groups: TreeNode[] = [];
        const tables = sch.tables ?? [];
        for (const [kind, member] of [
          ["tables", "table"],
          ["views", "view"],
        ] as const) {
          const members = tables.filter((t) => (t.kind === "view") === (member === "view"));
          if (members.length === 0) continue;
          const group = node(kind, KIND_WORDS[kind], db.name, sch.name);
          group.children = members.map((t) => node(member, t.name, db.name, sch.name, t.name, t.comment ?? ""));
          groups.push(group);
        }
        // An OceanBase database holds one schema of its own name: no level of its own.
        if (c.engine === "OceanBase" && sch.name === db.name) dbNode.children.push(...groups);
        else {
          const schNode = node("schema", sch.name, db.name, sch.name);
          schNode.children = groups;
          dbNode.children.push(schNode);
        }
      }
      root.children.push(dbNode);
    }
    return root;
  });
}

export interface TreeRow {
  node: TreeNode;
  depth: number;
  expandable: boolean;
  open: boolean;
}

const readable = (n: TreeNode) => n.kind === "connection" || n.kind === "database" || n.kind === "schema";

export function expandable(node: TreeNode, loaded: Set<string>): boolean {
  return node.children.length > 0 || (readable(node) && !loaded.has(node.id));
}

function matches(node: TreeNode, search: string): boolean {
  return (
    node.label.toLowerCase().includes(search) ||
    node.comment.toLowerCase().includes(search) ||
    (node.kind === "connection" && node.engine.toLowerCase().includes(search))
  );
}

// The rows shown: expanded branches, or while searching every branch that matches, open.
export function visibleRows(tree: TreeNode[], expanded: Set<string>, loaded: Set<string>, searchText: string): TreeRow[] {
  const search = searchText.trim().toLowerCase();
  const rows: TreeRow[] = [];
  const walkAll = (nodes: TreeNode[], depth: number, open: (n: TreeNode) => boolean) => {
    for (const n of nodes) {
      const isOpen = open(n);
      rows.push({ node: n, depth, expandable: expandable(n, loaded), open: isOpen });
      if (isOpen) walkAll(n.children, depth + 1, open);
    }
  };
  if (search === "") {
    walkAll(tree, 0, (n) => expanded.has(n.id));
    return rows;
  }
  const filter = (nodes: TreeNode[]): TreeNode[] =>
    nodes.flatMap((n) => {
      if (matches(n, search)) return [n];
      const kept = filter(n.children);
      return kept.length > 0 ? [{ ...n, children: kept }] : [];
    });
  walkAll(filter(tree), 0, (n) => n.children.length > 0);
  return rows;
}

export function findNode(tree: TreeNode[], id: string): TreeNode | null {
  for (const n of tree) {
    if (n.id === id) return n;
    const below = findNode(n.children, id);
    if (below) return below;
  }
  return null;
}

export function ancestors(tree: TreeNode[], id: string): string[] {
  for (const n of tree) {
    if (n.id === id) return [];
    const below = ancestors(n.children, id);
    if (below.length > 0 || findNode(n.children, id)) return [n.id, ...below];
  }
  return [];
}

export function quoteIdentifier(engine: Engine, name: string): string {
  const q = engine === "OceanBase" ? "`" : '"';
  return q + name.replaceAll(q, q + q) + q;
}

const IDENTITY: Record<string, string> = {
  auto_increment: " AUTO_INCREMENT",
  always: " GENERATED ALWAYS AS IDENTITY",
  by_default: " GENERATED BY DEFAULT AS IDENTITY",
};

// The stored definition, or for a table without one a statement made from its columns.
export function definitionText(engine: Engine, table: TreeTable): string {
  if (table.definition) return table.definition;
  if (table.kind === "view") return "";
  const columns = table.columns ?? [];
  const lines = columns.map(
    (c) =>
      "  " +
      quoteIdentifier(engine, c.name) +
      " " +
      c.type +
      (c.nullable ? "" : " NOT NULL") +
      (c.defaultValue ? " DEFAULT " + c.defaultValue : "") +
      (IDENTITY[c.identity ?? ""] ?? ""),
  );
  const keys = columns.filter((c) => c.primaryKey).map((c) => quoteIdentifier(engine, c.name));
  if (keys.length > 0) lines.push("  PRIMARY KEY (" + keys.join(", ") + ")");
  return "CREATE TABLE " + quoteIdentifier(engine, table.name) + " (\n" + lines.join(",\n") + "\n);";
}

const UNSAFE_NAME = /[<>:"/\\|?*]/g;

export function initialVersionName(originName: string, single: boolean, database: string, kindWord: string, today: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  const date = today.getFullYear() + "-" + two(today.getMonth() + 1) + "-" + two(today.getDate());
  return [single ? originName : database, kindWord, date].join("-").replace(UNSAFE_NAME, "-");
}

// The trimmed version name's fault, or "" when it can name a file.
export function versionNameFault(name: string): string {
  const text = name.trim();
  if (text === "") return "请输入版本名称。";
  if (/[<>:"/\\|?*]/.test(text) || text.endsWith(".")) return "版本名称包含文件名不支持的字符。";
  return "";
}

export function uniqueLabel(base: string, taken: string[]): string {
  if (!taken.includes(base)) return base;
  let n = 2;
  while (taken.includes(base + " (" + n + ")")) n++;
  return base + " (" + n + ")";
}

export function taskProgressText(task: { phase?: string; current?: string; completed?: number; total?: number }): string {
  const parts = [task.phase, task.current];
  if ((task.total ?? 0) > 0) parts.push((task.completed ?? 0) + "/" + task.total);
  return parts.filter((p) => p !== undefined && p !== "").join(" · ");
}

export function rowMatches(row: Record<string, unknown>, filterText: string): boolean {
  const filter = filterText.trim().toLowerCase();
  if (filter === "") return true;
  return Object.values(row).some((v) => (v === null ? "null" : String(v)).toLowerCase().includes(filter));
}
