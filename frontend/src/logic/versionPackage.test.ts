import { Blob as NodeBlob } from "node:buffer";
import { describe, expect, it } from "vitest";
import { Deflate, deflateSync, strToU8, zipSync } from "fflate";
import {
  checkPackageKind,
  packageHasContent,
  readVersionPackage,
  readVersionPackageBytes,
  sha256Hex,
  type PackageTable,
} from "./versionPackage";

type Files = Record<string, string | Uint8Array>;
const bytes = (v: string | Uint8Array) => (typeof v === "string" ? strToU8(v) : v);

const table = (name: string, extra: Record<string, unknown> = {}) => ({
  name,
  comment: "",
  kind: "table",
  includeStructure: true,
  includeData: false,
  dataPath: null,
  rowCount: 0,
  columns: [{ name: "id", type: "integer", nullable: false, ownedSequence: true }],
  indexes: [{ name: name + "_pkey", unique: true, columns: ["id"], primary: true }],
  ...extra,
});

const manifest = (files: Files, extra: Record<string, unknown> = {}) => ({
  format: "zarn",
  formatVersion: 1,
  id: "pkg-1",
  name: "v1",
  engine: "openGauss",
  connectionName: "og",
  database: "app",
  schema: "public",
  createdAt: "2026-12-01T10:00:00Z",
  files: Object.fromEntries(Object.entries(files).map(([name, v]) => [name, sha256Hex(bytes(v))])),
  ...extra,
});

// A package as the service writes it: the manifest lists the digest of every other entry.
function packageFiles(tables: unknown[], data: Files = {}, extra: Record<string, unknown> = {}): Files {
  const files: Files = { "schema.json": JSON.stringify({ tables }), ...data };
  return { "manifest.json": JSON.stringify(manifest(files, extra)), ...files };
}

const zip = (files: Files) => zipSync(Object.fromEntries(Object.entries(files).map(([n, v]) => [n, bytes(v)])));

interface RawEntry {
  name: string;
  data: Uint8Array;
  method: number;
  size: number;
}

// A ZIP written by hand, so that a test can declare any size it likes.
function rawZip(entries: RawEntry[]): Uint8Array {
  const parts: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  let offset = 0;
  for (const e of entries) {
    const name = strToU8(e.name);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(8, e.method, true);
    local.setUint32(18, e.data.length, true);
    local.setUint32(22, e.size, true);
    local.setUint16(26, name.length, true);
    const head = new DataView(new ArrayBuffer(46));
    head.setUint32(0, 0x02014b50, true);
    head.setUint16(10, e.method, true);
    head.setUint32(20, e.data.length, true);
    head.setUint32(24, e.size, true);
    head.setUint16(28, name.length, true);
    head.setUint32(42, offset, true);
    parts.push(new Uint8Array(local.buffer), name, e.data);
    central.push(new Uint8Array(head.buffer), name);
    offset += 30 + name.length + e.data.length;
  }
  const size = central.reduce((n, p) => n + p.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, size, true);
  end.setUint32(16, offset, true);
  const all = [...parts, ...central, new Uint8Array(end.buffer)];
  const out = new Uint8Array(all.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of all) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const deflated = (files: Files, lie: Record<string, number> = {}) =>
  rawZip(
    Object.entries(files).map(([name, v]) => ({
      name,
      data: deflateSync(bytes(v)),
      method: 8,
      size: lie[name] ?? bytes(v).length,
    })),
  );

const read = (z: Uint8Array) => readVersionPackageBytes(z);
const refusal = (z: Uint8Array) => {
  try {
    read(z);
  } catch (error) {
    return (error as Error).message;
  }
  return "read";
};

describe("reading version packages", () => {
  const rows = '{"id":1,"name":"a"}\n{"id":2,"name":null}\n';
  const dataTable = table("t", { includeData: true, includeStructure: false, dataPath: "data/1.ndjson", rowCount: 2 });

  it("reads a package, its tables and rows, keeping unchecked fields", () => {
    const files = packageFiles([table("s"), dataTable], { "data/1.ndjson": rows }, {
      format: "zarn2",
      sourceVersion: "7.0.0",
      description: 5,
    });
    const pkg = read(zip(files));
    expect(pkg).toMatchObject({ id: "pkg-1", name: "v1", engine: "openGauss", sourceVersion: "7.0.0" });
    expect(pkg).not.toHaveProperty("description");
    expect(pkg).not.toHaveProperty("packageKind");
    expect(pkg.tables[0]).not.toHaveProperty("dataPath");
    expect(pkg.tables[0]!.indexes[0]).toMatchObject({ primary: true });
    expect(pkg.tables[1]!.rows).toEqual([
      { id: 1, name: "a" },
      { id: 2, name: null },
    ]);
    // the same rows with CRLF and without the trailing line end
    const crlf = packageFiles([dataTable], { "data/1.ndjson": rows.trim().replace("\n", "\r\n") });
    expect(read(deflated(crlf)).tables[0]!.rows).toEqual(pkg.tables[1]!.rows);
  });

  it.each<[string, () => Uint8Array, string]>([
    ["a folder entry", () => zip({ ...packageFiles([table("s")]), "data/": new Uint8Array() }), "版本包含有无效条目，或解包后超过 64 MB。"],
    ["a foreign entry", () => zip({ ...packageFiles([table("s")]), "x.txt": "x" }), "版本包含有无效条目，或解包后超过 64 MB。"],
    [
      "declared sizes above 64 MiB",
      () => deflated(packageFiles([table("s")]), { "schema.json": 64 * 1024 * 1024 }),
      "版本包含有无效条目，或解包后超过 64 MB。",
    ],
    ["no schema", () => zip({ "manifest.json": JSON.stringify(manifest({})) }), "版本包缺少清单或库结构。"],
    ["a wrong format version", () => zip(packageFiles([table("s")], {}, { formatVersion: 2 })), "版本包清单无效或格式版本不受支持。"],
    ["a blank name", () => zip(packageFiles([table("s")], {}, { name: " " })), "版本包清单无效或格式版本不受支持。"],
    ["a bad date", () => zip(packageFiles([table("s")], {}, { createdAt: "soon" })), "版本包清单无效或格式版本不受支持。"],
    ["an unknown engine", () => zip(packageFiles([table("s")], {}, { engine: "Other" })), "版本包清单无效或格式版本不受支持。"],
    [
      "a wrong digest",
      () => {
        const files = packageFiles([dataTable], { "data/1.ndjson": rows });
        return zip({ ...files, "data/1.ndjson": rows.replace("a", "b") });
      },
      "版本包文件校验失败。",
    ],
    [
      "an entry the manifest does not list",
      () => zip({ ...packageFiles([table("s")]), "data/9.ndjson": "" }),
      "版本包文件校验失败。",
    ],
    ["no tables", () => zip(packageFiles([])), "版本包表结构无效。"],
    ["two tables of one name", () => zip(packageFiles([table("s"), table("s")])), "版本包表结构无效。"],
    ["a column without type", () => zip(packageFiles([table("s", { columns: [{ name: "c" }] })])), "版本包表结构无效。"],
    ["a fractional row count", () => zip(packageFiles([table("s", { rowCount: 1.5 })])), "版本包表结构无效。"],
    ["data without its entry", () => zip(packageFiles([dataTable])), "表 t 的数据清单不完整。"],
    [
      "a data path without data",
      () => zip(packageFiles([table("s", { dataPath: "data/1.ndjson" })], { "data/1.ndjson": "" })),
      "表 s 的数据清单不完整。",
    ],
    [
      "a nested value",
      () => zip(packageFiles([{ ...dataTable, rowCount: 1 }], { "data/1.ndjson": '{"id":{"a":1}}' })),
      "表 t 的数据格式不正确。",
    ],
    ["a row count that differs", () => zip(packageFiles([{ ...dataTable, rowCount: 3 }], { "data/1.ndjson": rows })), "表 t 的数据格式不正确。"],
    ["a row that is no JSON", () => zip(packageFiles([{ ...dataTable, rowCount: 1 }], { "data/1.ndjson": "{id" })), "表 t 的数据格式不正确。"],
    ["an unknown kind", () => zip(packageFiles([table("s")], {}, { packageKind: "both" })), "版本包类型无效。"],
    [
      "a structure package carrying rows",
      () =>
        zip(
          packageFiles([{ ...dataTable, includeStructure: true }], { "data/1.ndjson": rows }, { packageKind: "structure" }),
        ),
      "版本包类型与文件内容不一致。",
    ],
    ["not a ZIP at all", () => strToU8("plain text"), "无法读取这个文件，请选择有效的 .zarn 版本包。"],
    [
      "a manifest that is no JSON",
      () => zip({ "manifest.json": "{", "schema.json": "{}" }),
      "无法读取这个文件，请选择有效的 .zarn 版本包。",
    ],
    [
      "an unsupported compression",
      () => rawZip([{ name: "manifest.json", data: strToU8("{}"), method: 12, size: 2 }, { name: "schema.json", data: strToU8("{}"), method: 0, size: 2 }]),
      "无法读取这个文件，请选择有效的 .zarn 版本包。",
    ],
  ])("refuses %s", (_, make, message) => {
    expect(refusal(make())).toBe(message);
  });

  it("stops an entry that unpacks to more than it declares", () => {
    const files = packageFiles([dataTable], { "data/1.ndjson": rows });
    // a stored entry, and a deflated one, each declaring less than it holds
    const stored = rawZip(
      Object.entries(files).map(([name, v]) => ({ name, data: bytes(v), method: 0, size: name === "schema.json" ? 10 : bytes(v).length })),
    );
    expect(refusal(stored)).toBe("版本包含有无效条目，或解包后超过 64 MB。");
    expect(refusal(deflated(files, { "data/1.ndjson": 5 }))).toBe("版本包含有无效条目，或解包后超过 64 MB。");
    // declaring more than it holds is a broken archive
    expect(refusal(deflated(files, { "data/1.ndjson": 500 }))).toBe("无法读取这个文件，请选择有效的 .zarn 版本包。");
  });

  it("refuses a ZIP bomb without unpacking it", () => {
    // 72 MiB of zeros, deflated in pieces so the test never holds them
    const parts: Uint8Array[] = [];
    const deflate = new Deflate({ level: 1 }, (chunk) => parts.push(chunk.slice()));
    const zeros = new Uint8Array(1024 * 1024);
    for (let i = 0; i < 72; i++) deflate.push(zeros, i === 71);
    const bomb = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (bomb.set(p, at), at + p.length), 0);
    const files = packageFiles([dataTable], { "data/1.ndjson": rows });
    const entries = Object.entries(files).map(([name, v]) => ({ name, data: deflateSync(bytes(v)), method: 8, size: bytes(v).length }));
    const honest = rawZip(entries.map((e) => (e.name === "data/1.ndjson" ? { ...e, data: bomb, size: 72 * 1024 * 1024 } : e)));
    const lying = rawZip(entries.map((e) => (e.name === "data/1.ndjson" ? { ...e, data: bomb, size: 1024 } : e)));
    const started = performance.now();
    expect(refusal(honest)).toBe("版本包含有无效条目，或解包后超过 64 MB。");
    expect(refusal(lying)).toBe("版本包含有无效条目，或解包后超过 64 MB。");
    // stopping at the limit means a fraction of the bomb was ever inflated
    expect(performance.now() - started).toBeLessThan(2000);
  });

  it("refuses a file above 30 MB before reading it", async () => {
    // node's own Blob: jsdom's cannot hand out its bytes
    const big = new NodeBlob([new Uint8Array(30 * 1024 * 1024 + 1)]) as unknown as Blob;
    await expect(readVersionPackage(big)).rejects.toThrow("版本包超过 30 MB。");
    const pkg = await readVersionPackage(new NodeBlob([zip(packageFiles([table("s")]))]) as unknown as Blob);
    expect(pkg.tables.map((t) => t.name)).toEqual(["s"]);
  });
});

describe("package kinds", () => {
  const t = (extra: Partial<PackageTable>): PackageTable =>
    ({ ...table("x"), rows: [], ...extra }) as unknown as PackageTable;

  it.each<["structure" | "data", Partial<PackageTable>[], boolean]>([
    ["structure", [{}], true],
    ["structure", [{ rows: [{ id: 1 }] }], false],
    ["structure", [{}, { includeData: true }], false],
    ["structure", [], false],
    ["data", [{ includeStructure: false, includeData: true }], true],
    ["data", [{ includeStructure: false, includeData: true, kind: "view" }], false],
    ["data", [{ includeStructure: true, includeData: true }], false],
  ])("%s package with %j fits: %s", (kind, tables, fits) => {
    const check = () => checkPackageKind(kind, tables.map(t));
    if (fits) expect(check).not.toThrow();
    else expect(check).toThrow("版本包类型与文件内容不一致。");
  });

  it("tells whether a package has structure or data", () => {
    const pkg = { tables: [t({ includeStructure: false, includeData: true, kind: "view" })] };
    expect(packageHasContent(pkg, "structure")).toBe(false);
    expect(packageHasContent(pkg, "data")).toBe(false);
    expect(packageHasContent({ tables: [t({ includeData: true })] }, "data")).toBe(true);
    expect(packageHasContent({ tables: [t({})] }, "structure")).toBe(true);
  });

  it("hashes bytes as lower-case hex SHA-256", () => {
    expect(sha256Hex(strToU8("abc"))).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  });
});
