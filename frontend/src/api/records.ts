// The service's records as the page reads and sends them, under their JSON keys.
// Members the service leaves out when empty are optional.
import type { Engine } from "../logic/engines";
import type { OceanChoices, PGTypeReference, PlanColumn, PlanForeignKey, PlanIndex } from "../logic/plan";

export interface Connection {
  id: string;
  name: string;
  engine: Engine;
  host: string;
  port: number;
  username: string;
  databases: string[] | null;
  defaultDatabase?: string;
  version: string;
  mode: string;
  connectionString?: string;
}

export interface Scope {
  connectionId: string;
  database: string;
  schema: string;
}

export interface Identity {
  username: string;
  role: string;
}

export type OceanChoiceType = OceanChoices;
export type PGTypeDependency = PGTypeReference;

export interface Column extends PlanColumn {
  pgLocalType?: string;
}

export type DbIndex = PlanIndex;
export type ForeignKey = PlanForeignKey;

// Numbers read back from JSON may arrive as their exact decimal text.
export type RowValue = string | number | boolean | null;
export type Row = Record<string, RowValue>;

// A catalog list leaves the detail out: `columns` stays empty until the table is read.
export interface DbTable {
  name: string;
  kind?: string;
  comment?: string;
  columns?: Column[] | null;
  indexes?: DbIndex[] | null;
  rows?: Row[] | null;
  definition?: string;
  foreignKeys?: ForeignKey[];
}

export interface DbSchema {
  name: string;
  tables?: DbTable[] | null;
}

export interface DbDatabase {
  name: string;
  schemas?: DbSchema[] | null;
}

export type { BuiltInTypePolicy, RuleMapping, RuleSet } from "../logic/ruleSets";

export interface TableResult {
  table: string;
  writeMode?: string;
  preservedFields?: string[];
  unmatchedSourceRows?: number;
  rowsCleared?: number;
  status: string;
  message: string;
  inserts: number;
  updates: number;
  structure: boolean;
}

export interface SyncRecord {
  id: string;
  actor?: string;
  verifiedBy?: string;
  label: string;
  kind?: string;
  source: string;
  target: string;
  createdAt: string;
  status: string;
  applied: number;
  skipped: number;
  rowsCleared?: number;
  rowsInserted: number;
  rowsUpdated: number;
  results: TableResult[] | null;
  ruleName?: string;
  sourceCapturedAt?: string;
}
