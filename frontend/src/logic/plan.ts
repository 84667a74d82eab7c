// A compare result's plan records as the service sends them (JSON keys). The catalog records
// of api/records build on the column, index and foreign-key shapes here.

export type WriteMode = "insert" | "truncate-insert" | "upsert";
export type CellValue = string | number | boolean | null;

export interface OceanChoices {
  members: string[] | null;
  charset: string;
  collation: string;
}

export interface PGTypeReference {
  namespace: string;
  name: string;
  kind: string;
  array?: boolean;
  labels?: string[];
  plainBase?: string;
}

export interface PlanColumn {
  name: string;
  type: string;
  nullable: boolean;
  defaultValue?: string;
  comment?: string;
  primaryKey?: boolean;
  generated?: boolean;
  identity?: string;
  ownedSequence?: boolean;
  oceanChoices?: OceanChoices;
  pgType?: PGTypeReference;
  pgProtectedStorage?: string;
}

export interface PlanIndex {
  name: string;
  columns: string[] | null;
  unique: boolean;
  primary?: boolean;
  partial?: boolean;
}

export interface PlanForeignKey {
  name: string;
  columns: string[] | null;
  referencedSchema: string;
  referencedTable: string;
  referencedColumns: string[] | null;
}

export interface PlanDbTable {
  name: string;
  kind?: string;
  comment?: string;
  columns?: PlanColumn[] | null;
  indexes?: PlanIndex[] | null;
  foreignKeys?: PlanForeignKey[];
  rows?: Record<string, CellValue>[] | null;
}

export interface SnapshotTable extends PlanDbTable {
  includeStructure?: boolean;
  includeData?: boolean;
  rowCount?: number;
}

export interface StructureAction {
  label: string;
  sql: string;
  column?: string;
  sequenceColumn?: string;
  change?: string;
  optional?: boolean;
  index?: string;
  requiresColumns?: string[];
  characterLimit?: number;
  byteLimit?: number;
}

export interface DataChange {
  key: string;
  status: string;
  before?: Record<string, CellValue>;
  after?: Record<string, CellValue>;
  write?: Record<string, CellValue>;
}

export interface TypeConversionIssue {
  table: string;
  column: string;
  sourceType: string;
  targetEngine: string;
  reason: string;
}

export interface DecimalPrecisionIssue extends TypeConversionIssue {
  targetType: string;
}

export interface PlanTable {
  name: string;
  source: SnapshotTable;
  target?: PlanDbTable;
  desired?: PlanDbTable;
  structure?: StructureAction[] | null;
  data?: DataChange[] | null;
  structureIssues?: string[] | null;
  structureFieldIssues?: Record<string, string>;
  decimalPrecisionIssues?: DecimalPrecisionIssue[];
  typeConversionIssues?: TypeConversionIssue[];
  dataIssues?: string[] | null;
  requiredStructure?: boolean;
  dataSql?: string[] | null;
  writeMode?: string;
  nonTransactional?: boolean;
  preservableFields?: string[];
  preservedFields?: string[];
  unmatchedSourceRows?: number;
}
