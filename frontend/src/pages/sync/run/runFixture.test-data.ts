import type { TableResult } from "../../../api/records";

export const entry = (table: string, status: string, more: Partial<TableResult> = {}): TableResult => ({
  table,
  status,
  message: "",
  inserts: 0,
  updates: 0,
  structure: false,
  ...more,
});
