// The page's own reader of version packages: it opens a file the user picked without sending
// it to the service, within fixed limits on the file and on what it unpacks to.
import { Inflate } from "fflate";
import { sha256 } from "@noble/hashes/sha2";
import { bytesToHex } from "@noble/hashes/utils";
import { ENGINES, type Engine } from "./engines";

export const PACKAGE_FILE_LIMIT = 30 * 1024 * 1024;
export const PACKAGE_UNPACKED_LIMIT = 64 * 1024 * 1024;
export const PACKAGE_EXTENSIONS = ".zarn,.zarn2";

const TOO_LARGE = "版本包超过 30 MB。";
const BAD_ENTRIES = "版本包含有无效条目，或解包后超过 64 MB。";
const MISSING = "版本包缺少清单或库结构。";
const BAD_MANIFEST = "版本包清单无效或格式版本不受支持。";
const BAD_DIGESTS = "版本包文件校验失败。";
const BAD_SCHEMA = "版本包表结构无效。";
const BAD_KIND = "版本包类型无效。";
const KIND_MISMATCH = "版本包类型与文件内容不一致。";
const UNREADABLE = "无法读取这个文件，请选择有效的 .zarn 版本包。";

export type PackageKind = "structure" | "data";
export type PackageValue = string | number | boolean | null;

export interface PackageColumn {
  name: string;
  type: string;
  nullable: boolean;
  ownedSequence?: boolean;
  [field: string]: unknown;
}

export interface PackageIndex {
  name: string;
  unique: boolean;
  columns: string[];
  [field: string]: unknown;
}

export interface PackageTable {
  name: string;
  comment: string;
  kind: "table" | "view";
  includeStructure: boolean;
  includeData: boolean;
  columns: PackageColumn[];
  indexes: PackageIndex[];
  rows: Record<string, PackageValue>[];
  [field: string]: unknown;
}

export interface VersionPackage {
  id: string;
  name: string;
  engine: Engine;
  packageKind?: PackageKind;
  sourceVersion?: string;
  sourceMode?: string;
  connectionName: string;
  database: string;
  schema: string;
  createdAt: string;
  description?: string;
  tables: PackageTable[];
}

export class PackageError extends Error {}

const fail = (message: string): never => {
  throw new PackageError(message);
};

export function sha256Hex(bytes: Uint8Array): string {
  return bytesToHex(sha256(bytes));
}

export function packageHasContent(pkg: { tables: PackageTable[] }, kind: PackageKind): boolean {
  if (kind === "structure") return pkg.tables.some((t) => t.includeStructure);
  return pkg.tables.some((t) => t.kind === "table" && t.includeData);
}

export function checkPackageKind(kind: PackageKind, tables: PackageTable[]): void {
  const fits = (t: PackageTable) =>
    kind === "structure"
      ? t.includeStructure && !t.includeData && t.rows.length === 0
      : t.kind === "table" && t.includeData && !t.includeStructure;
  if (tables.length === 0 || !tables.every(fits)) fail(KIND_MISMATCH);
}

interface Entry {
  name: string;
  method: number;
  flags: number;
  compressedSize: number;
  size: number;
  localOffset: number;
}

const ENTRY_NAME = /^(manifest\.json|schema\.json|data\/[0-9]+\.ndjson)$/;
const names = new TextDecoder("utf-8");

// The central directory, read from the end record; the declared sizes are checked here, before
// anything is unpacked.
function listEntries(zip: Uint8Array): Entry[] {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  let end = -1;
  for (let i = zip.length - 22; i >= 0 && i >= zip.length - 22 - 0xffff; i--) {
    if (view.getUint32(i, true) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new Error("no end record");
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const entries: Entry[] = [];
  let total = 0;
  for (let n = 0; n < count; n++) {
    if (at + 46 > zip.length || view.getUint32(at, true) !== 0x02014b50) throw new Error("bad directory");
    const nameLength = view.getUint16(at + 28, true);
    const skip = nameLength + view.getUint16(at + 30, true) + view.getUint16(at + 32, true);
    const entry: Entry = {
      flags: view.getUint16(at + 8, true),
      method: view.getUint16(at + 10, true),
      compressedSize: view.getUint32(at + 20, true),
      size: view.getUint32(at + 24, true),
      localOffset: view.getUint32(at + 42, true),
      name: names.decode(zip.subarray(at + 46, at + 46 + nameLength)),
    };
    total += entry.size;
    if (!ENTRY_NAME.test(entry.name) || total > PACKAGE_UNPACKED_LIMIT) fail(BAD_ENTRIES);
    entries.push(entry);
    at += 46 + skip;
  }
  return entries;
}

const INFLATE_STEP = 4096;

// Unpacks one entry, stopping as soon as it yields more than it declared: the declared sizes
// were checked against the limit, so a lying entry cannot unpack past it either.
function unpack(zip: Uint8Array, entry: Entry): Uint8Array {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const local = entry.localOffset;
  if (local + 30 > zip.length || view.getUint32(local, true) !== 0x04034b50) throw new Error("bad local header");
  if (entry.flags & 1) throw new Error("encrypted entry");
  const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
  if (start + entry.compressedSize > zip.length) throw new Error("entry past the end");
  const packed = zip.subarray(start, start + entry.compressedSize);
  if (entry.method === 0) {
    if (packed.length > entry.size) fail(BAD_ENTRIES);
    if (packed.length !== entry.size) throw new Error("short entry");
    return packed;
  }
  if (entry.method !== 8) throw new Error("unsupported compression");
  const out = new Uint8Array(entry.size);
  let written = 0;
  let ended = false;
  const inflate = new Inflate((chunk, final) => {
    if (written + chunk.length > entry.size) fail(BAD_ENTRIES);
    out.set(chunk, written);
    written += chunk.length;
    if (final) ended = true;
  });
  for (let i = 0; i < packed.length && !ended; i += INFLATE_STEP) {
    const last = i + INFLATE_STEP >= packed.length;
    inflate.push(packed.subarray(i, i + INFLATE_STEP), last);
  }
  if (written !== entry.size) throw new Error("short entry");
  return out;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);
const strict = new TextDecoder("utf-8", { fatal: true });
const parseJson = (bytes: Uint8Array): unknown => JSON.parse(strict.decode(bytes));

function validManifest(m: unknown): m is Record<string, unknown> & { files: Record<string, unknown> } {
  return (
    isObject(m) &&
    (m.format === "zarn" || m.format === "zarn2") &&
    m.formatVersion === 1 &&
    isText(m.id) &&
    isText(m.name) &&
    m.name.trim() !== "" &&
    (ENGINES as readonly unknown[]).includes(m.engine) &&
    isText(m.connectionName) &&
    isText(m.database) &&
    isText(m.schema) &&
    isText(m.createdAt) &&
    !Number.isNaN(Date.parse(m.createdAt)) &&
    isObject(m.files)
  );
}

function validTable(t: unknown): boolean {
  return (
    isObject(t) &&
    isText(t.name) &&
    t.name !== "" &&
    isText(t.comment) &&
    (t.kind === "table" || t.kind === "view") &&
    typeof t.includeStructure === "boolean" &&
    typeof t.includeData === "boolean" &&
    (t.dataPath === null || isText(t.dataPath)) &&
    Number.isInteger(t.rowCount) &&
    (t.rowCount as number) >= 0 &&
    Array.isArray(t.columns) &&
    t.columns.every(
      (c) =>
        isObject(c) &&
        isText(c.name) &&
        isText(c.type) &&
        typeof c.nullable === "boolean" &&
        (c.ownedSequence === undefined || typeof c.ownedSequence === "boolean"),
    ) &&
    Array.isArray(t.indexes) &&
    t.indexes.every((i) => isObject(i) && isText(i.name) && typeof i.unique === "boolean" && isTextList(i.columns))
  );
}

const plainValue = (v: unknown) =>
  v === null || isText(v) || typeof v === "boolean" || (typeof v === "number" && Number.isFinite(v));

function tableRows(table: Record<string, unknown>, data: Uint8Array): Record<string, PackageValue>[] {
  const broken = () => fail("表 " + String(table.name) + " 的数据格式不正确。");
  let text: string;
  try {
    text = strict.decode(data).trim();
  } catch {
    return broken();
  }
  const rows: Record<string, PackageValue>[] = [];
  for (const line of text === "" ? [] : text.split(/\r?\n/)) {
    let row: unknown;
    try {
      row = JSON.parse(line);
    } catch {
      return broken();
    }
    if (!isObject(row) || !Object.values(row).every(plainValue)) broken();
    rows.push(row as Record<string, PackageValue>);
  }
  if (rows.length !== table.rowCount) broken();
  return rows;
}

function readBytes(zip: Uint8Array): VersionPackage {
  const entries = listEntries(zip);
  const manifestEntry = entries.find((e) => e.name === "manifest.json");
  const schemaEntry = entries.find((e) => e.name === "schema.json");
  if (!manifestEntry || !schemaEntry) fail(MISSING);
  const contents = new Map<string, Uint8Array>();
  for (const entry of entries) contents.set(entry.name, unpack(zip, entry));

  const manifest = parseJson(contents.get("manifest.json")!);
  const schema = parseJson(contents.get("schema.json")!);
  if (!validManifest(manifest)) return fail(BAD_MANIFEST);

  const others = entries.filter((e) => e.name !== "manifest.json");
  const files = manifest.files;
  if (
    others.length !== Object.keys(files).length ||
    !others.every((e) => Object.hasOwn(files, e.name) && files[e.name] === sha256Hex(contents.get(e.name)!))
  ) {
    fail(BAD_DIGESTS);
  }

  if (!isObject(schema) || !Array.isArray(schema.tables) || schema.tables.length === 0) return fail(BAD_SCHEMA);
  const list = schema.tables as unknown[];
  if (!list.every(validTable)) fail(BAD_SCHEMA);
  const raw = list as Record<string, unknown>[];
  if (new Set(raw.map((t) => t.name)).size !== raw.length) fail(BAD_SCHEMA);

  const tables = raw.map((table) => {
    const path = table.dataPath as string | null;
    const data = path ? contents.get(path) : undefined;
    if ((table.includeData && !data) || (!table.includeData && path)) {
      fail("表 " + String(table.name) + " 的数据清单不完整。");
    }
    const rows = data ? tableRows(table, data) : [];
    const { dataPath: _path, rowCount: _count, ...kept } = table;
    void _path;
    void _count;
    return { ...kept, rows } as PackageTable;
  });

  const result: VersionPackage = {
    id: manifest.id as string,
    name: manifest.name as string,
    engine: manifest.engine as Engine,
    connectionName: manifest.connectionName as string,
    database: manifest.database as string,
    schema: manifest.schema as string,
    createdAt: manifest.createdAt as string,
    tables,
  };
  if (manifest.packageKind !== undefined) {
    if (manifest.packageKind !== "structure" && manifest.packageKind !== "data") fail(BAD_KIND);
    result.packageKind = manifest.packageKind as PackageKind;
    checkPackageKind(result.packageKind, tables);
  }
  if (isText(manifest.sourceVersion)) result.sourceVersion = manifest.sourceVersion;
  if (isText(manifest.sourceMode)) result.sourceMode = manifest.sourceMode;
  if (isText(manifest.description)) result.description = manifest.description;
  return result;
}

const ownMessage = (text: string) => text.includes("版本包") || text.includes("解包") || text.includes("的数据");

export function readVersionPackageBytes(zip: Uint8Array): VersionPackage {
  try {
    if (zip.length > PACKAGE_FILE_LIMIT) fail(TOO_LARGE);
    return readBytes(zip);
  } catch (error) {
    if (error instanceof PackageError && ownMessage(error.message)) throw error;
    throw new PackageError(UNREADABLE);
  }
}

export async function readVersionPackage(file: Blob): Promise<VersionPackage> {
  if (file.size > PACKAGE_FILE_LIMIT) fail(TOO_LARGE);
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch {
    return fail(UNREADABLE);
  }
  return readVersionPackageBytes(bytes);
}
