import { apiRequest } from "./request";
import type { Connection, DbDatabase, DbTable, Row, Scope } from "./records";

const seg = encodeURIComponent;

// The catalog read's path, which also names the read for callers that share it.
export function catalogPath(connectionId: string, database?: string, schema?: string): string {
  const query = new URLSearchParams();
  if (database) query.set("database", database);
  if (schema) query.set("schema", schema);
  const text = query.toString();
  return "/connections/" + seg(connectionId) + "/catalog" + (text ? "?" + text : "");
}

export function fetchCatalog(connectionId: string, database?: string, schema?: string): Promise<DbDatabase[] | null> {
  return apiRequest<DbDatabase[] | null>(catalogPath(connectionId, database, schema));
}

export function fetchTable(scope: Scope, table: string): Promise<DbTable> {
  const query = new URLSearchParams({ database: scope.database, schema: scope.schema, table });
  return apiRequest<DbTable>("/connections/" + seg(scope.connectionId) + "/table?" + query.toString());
}

export function postConnection(connection: Connection, password: string, database: string): Promise<Connection> {
  return apiRequest<Connection>("/connections", { method: "POST", body: { connection, password, database } });
}

export async function deleteConnection(id: string): Promise<void> {
  await apiRequest("/connections/" + seg(id), { method: "DELETE" });
}

export interface ConnectionTestAnswer {
  version: string;
  mode: string;
  database: string;
  schema: string;
  databases: string[] | null;
}

export function testConnection(connection: Connection, password: string, database: string): Promise<ConnectionTestAnswer> {
  return apiRequest<ConnectionTestAnswer>("/connection-tests", {
    method: "POST",
    body: { connection, password, database },
  });
}

export interface TableRowsAnswer {
  rows: Row[] | null;
  more: boolean;
  offset: number;
}

export function fetchTableRows(scope: Scope, table: string, limit: number, offset: number): Promise<TableRowsAnswer> {
  const query = new URLSearchParams({
    database: scope.database,
    schema: scope.schema,
    table,
    limit: String(limit),
    offset: String(offset),
  });
  return apiRequest<TableRowsAnswer>("/connections/" + seg(scope.connectionId) + "/table-rows?" + query.toString());
}
