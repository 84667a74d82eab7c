import type { PlanColumn, PlanTable } from "../../logic/plan";

const col = (name: string, type: string, more: Partial<PlanColumn> = {}): PlanColumn => ({ name, type, nullable: true, ...more });

// Four tables of a structure comparison into KingbaseES: one to change, one missing in the
// target, one already equal and one that needs a hand.
export function structurePlan(): PlanTable[] {
  const id = col("id", "INT", { nullable: false, primaryKey: true });
  return [
    {
      name: "orders",
      source: { name: "orders", kind: "table", comment: "订单", columns: [id, col("amount", "DECIMAL(10,2)"), col("note", "VARCHAR(40)", { comment: "备注" })] },
      target: { name: "orders", kind: "table", columns: [col("id", "INTEGER", { nullable: false, primaryKey: true }), col("amount", "NUMERIC(10,2)"), col("note", "VARCHAR(20)"), col("legacy", "TEXT")] },
      desired: { name: "orders", kind: "table", columns: [col("id", "INTEGER", { nullable: false, primaryKey: true }), col("amount", "NUMERIC(10,2)"), col("note", "VARCHAR(40)"), col("legacy", "TEXT")] },
      structure: [
        { label: "修改字段 note", sql: "ALTER TABLE orders ALTER COLUMN note TYPE VARCHAR(40);", column: "note", change: "modify" },
        { label: "删除字段 legacy", sql: "ALTER TABLE orders DROP COLUMN legacy;", column: "legacy", change: "drop", optional: true },
        { label: "修改表注释", sql: "COMMENT ON TABLE orders IS '订单';" },
      ],
      structureIssues: [],
    },
    {
      name: "customers",
      source: { name: "customers", kind: "table", columns: [id, col("name", "VARCHAR(50)")] },
      desired: { name: "customers", kind: "table", columns: [col("id", "INTEGER", { nullable: false, primaryKey: true }), col("name", "VARCHAR(50)")] },
      structure: [{ label: "新增表", sql: "CREATE TABLE customers (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(50));" }],
      structureIssues: [],
    },
    {
      name: "audit",
      source: { name: "audit", kind: "table", comment: "审计", columns: [col("at", "DATETIME")] },
      target: { name: "audit", kind: "table", columns: [col("at", "TIMESTAMP")] },
      desired: { name: "audit", kind: "table", columns: [col("at", "TIMESTAMP")] },
      structure: [],
      structureIssues: [],
    },
    {
      name: "places",
      source: { name: "places", kind: "table", columns: [col("geo", "GEOMETRY")] },
      target: { name: "places", kind: "table", columns: [col("geo", "TEXT")] },
      desired: { name: "places", kind: "table", columns: [col("geo", "GEOMETRY")] },
      structure: [{ label: "修改字段 geo", sql: "ALTER TABLE places ALTER COLUMN geo TYPE GEOMETRY;", column: "geo", change: "modify" }],
      structureIssues: ["字段 geo 的类型无法映射"],
    },
  ];
}

// Two tables of a data comparison: one with rows to insert and update, one to refill.
export function dataPlan(): PlanTable[] {
  const columns = [col("id", "INTEGER", { nullable: false, primaryKey: true }), col("name", "VARCHAR(20)")];
  return [
    {
      name: "items",
      source: { name: "items", kind: "table", comment: "商品", includeData: true, columns },
      target: { name: "items", kind: "table", columns },
      desired: { name: "items", kind: "table", columns },
      data: [
        { key: "[1]", status: "insert", after: { id: 1, name: "甲" } },
        { key: "[2]", status: "update", before: { id: 2, name: null }, after: { id: 2, name: "" } },
      ],
      dataIssues: [],
      dataSql: ["INSERT INTO items (id, name) VALUES (1, '甲');", "UPDATE items SET name = '' WHERE id = 2;"],
      writeMode: "upsert",
      preservableFields: ["name"],
    },
    {
      name: "logs",
      source: { name: "logs", kind: "table", includeData: true, columns },
      target: { name: "logs", kind: "table", columns },
      desired: { name: "logs", kind: "table", columns },
      data: [],
      dataIssues: [],
      writeMode: "truncate-insert",
    },
  ];
}
