import { Blob as NodeBlob } from "node:buffer";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  chooseSaveFolder,
  downloadArtifact,
  resetSaveFolder,
  saveFile,
  saveJsonFile,
  saveLocation,
  type SaveFolder,
} from "./fileSaving";
import { candidateNames, safeFileName } from "../logic/fileNames";

const notFound = () => Object.assign(new Error("missing"), { name: "NotFoundError" });

// A folder in memory with the handle methods the saver uses; writes can be made to fail.
function memoryFolder(existing: string[] = [], failWrites = false) {
  const files = new Map<string, string>(existing.map((n) => [n, "old"]));
  const aborted: string[] = [];
  const folder: SaveFolder = {
    name: "exports",
    async getFileHandle(name, options) {
      if (!files.has(name) && !options?.create) throw notFound();
      return {
        async createWritable() {
          let data = "";
          return {
            async write(blob: Blob) {
              if (failWrites) throw new Error("disk full");
              data += await blob.text();
            },
            async close() {
              await new Promise((r) => setTimeout(r, 5));
              files.set(name, data);
            },
            async abort() {
              aborted.push(name);
            },
          };
        },
      };
    },
  };
  return { folder, files, aborted };
}

// The folder as the browser's picker hands it over.
async function setSaveFolder(folder: SaveFolder) {
  vi.stubGlobal("showDirectoryPicker", async () => folder);
  await chooseSaveFolder();
}

// node's own Blob: jsdom's cannot hand out its text
const blob = (text: string) => new NodeBlob([text]) as unknown as Blob;

let downloads: string[];

beforeEach(() => {
  downloads = [];
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    downloads.push(this.download);
  });
  URL.createObjectURL = vi.fn(() => "blob:x");
  URL.revokeObjectURL = vi.fn();
});

afterEach(() => {
  resetSaveFolder();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("saving files", () => {
  it.each([
    ["  a/b:c.  ", ".json", "a-b-c.json"],
    ["...", ".json", "Zarn.json"],
    ["x.json", ".json", "x.json"],
    ["t<a>b|c?d*e\"f\\g\u0001", ".zarn", "t-a-b-c-d-e-f-g-.zarn"],
  ])("makes %j with %s safe as %s", (name, extension, safe) => {
    expect(safeFileName(name, extension)).toBe(safe);
  });

  it("numbers the names it tries, keeping the extension", () => {
    const names = candidateNames("plan.json");
    expect(names.slice(0, 3)).toEqual(["plan.json", "plan (1).json", "plan (2).json"]);
    expect(names).toHaveLength(100);
    expect(candidateNames(".env")[1]).toBe(".env (1)");
  });

  it("saves two files of one name into the folder one after the other under free names", async () => {
    const { folder, files } = memoryFolder(["plan.json"]);
    await setSaveFolder(folder);
    expect(saveLocation.directoryName).toBe("exports");
    const names = await Promise.all([saveFile("plan.json", blob("1")), saveFile("plan.json", blob("2"))]);
    expect(names).toEqual(["plan (1).json", "plan (2).json"]);
    expect(files.get("plan (1).json")).toBe("1");
    expect(files.get("plan (2).json")).toBe("2");
    expect(downloads).toEqual([]);
  });

  it("falls back to a download when writing fails or every name is taken, and the queue goes on", async () => {
    const broken = memoryFolder([], true);
    await setSaveFolder(broken.folder);
    expect(await saveFile("a.txt", blob("x"))).toBe("a.txt");
    expect(broken.aborted).toEqual(["a.txt"]);
    const full = memoryFolder(candidateNames("b.txt"));
    await setSaveFolder(full.folder);
    expect(await saveFile("b.txt", blob("x"))).toBe("b.txt");
    expect(downloads).toEqual(["a.txt", "b.txt"]);
    resetSaveFolder();
    expect(saveLocation.directoryName).toBe("");
    await saveJsonFile("rows/1", [{ a: 1 }]);
    expect(downloads[2]).toBe("rows-1.json");
  });

  it("downloads an artifact, or fails with the service's message", async () => {
    const { folder, files } = memoryFolder();
    await setSaveFolder(folder);
    const answers = [
      new Response("PK", { status: 200 }),
      new Response(JSON.stringify({ code: "ARTIFACT_MISSING", message: "文件已过期。" }), { status: 404 }),
      new Response("<html>", { status: 502 }),
    ];
    const fetchMock = vi.fn(async () => answers.shift()!);
    vi.stubGlobal("fetch", fetchMock);
    expect(await downloadArtifact("a 1", "v1.zarn")).toBe("v1.zarn");
    expect(files.get("v1.zarn")).toBe("PK");
    expect(fetchMock).toHaveBeenCalledWith("/api/v1/artifacts/a%201", { credentials: "same-origin", cache: "no-store" });
    await expect(downloadArtifact("b", "x")).rejects.toThrow("文件已过期。");
    await expect(downloadArtifact("c", "x")).rejects.toThrow("文件下载失败（502）");
  });
});
