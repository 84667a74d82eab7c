// Saving files: into the folder the user chose for this session, else the browser's downloads.
import { reactive } from "vue";
import { candidateNames, safeFileName } from "../logic/fileNames";

interface WritableFile {
  write(data: Blob): Promise<void>;
  close(): Promise<void>;
  abort(): Promise<void>;
}

interface FileHandle {
  createWritable(): Promise<WritableFile>;
}

export interface SaveFolder {
  name: string;
  getFileHandle(name: string, options?: { create?: boolean }): Promise<FileHandle>;
}

type FolderPicker = (options: { mode: "readwrite" }) => Promise<SaveFolder>;

const picker = () => (window as unknown as { showDirectoryPicker?: FolderPicker }).showDirectoryPicker;

export const folderPickerSupported = typeof window !== "undefined" && typeof picker() === "function";
export const saveLocation = reactive({ directoryName: "" });

// The folder handle lives in memory only; a reload forgets it.
let folder: SaveFolder | null = null;
let queue: Promise<unknown> = Promise.resolve();

export function setSaveFolder(handle: SaveFolder | null): void {
  folder = handle;
  saveLocation.directoryName = handle?.name ?? "";
}

export async function chooseSaveFolder(): Promise<void> {
  const pick = picker();
  if (typeof pick !== "function") throw new Error("此浏览器使用其默认下载位置。");
  setSaveFolder(await pick.call(window, { mode: "readwrite" }));
}

export function resetSaveFolder(): void {
  setSaveFolder(null);
}

export function browserDownload(name: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1500);
}

async function saveInto(target: SaveFolder, name: string, blob: Blob): Promise<string | null> {
  for (const candidate of candidateNames(name)) {
    try {
      await target.getFileHandle(candidate);
      continue;
    } catch (error) {
      if (!(error instanceof Error && error.name === "NotFoundError")) return null;
    }
    let writable: WritableFile;
    try {
      writable = await (await target.getFileHandle(candidate, { create: true })).createWritable();
    } catch {
      return null;
    }
    try {
      await writable.write(blob);
      await writable.close();
      return candidate;
    } catch {
      await writable.abort().catch(() => undefined);
      return null;
    }
  }
  return null;
}

export function saveFile(name: string, blob: Blob): Promise<string> {
  const target = folder;
  if (!target) {
    browserDownload(name, blob);
    return Promise.resolve(name);
  }
  // One save into the folder at a time, so two saves of one name find different free names.
  const run = queue.then(async () => {
    const saved = await saveInto(target, name, blob);
    if (saved !== null) return saved;
    browserDownload(name, blob);
    return name;
  });
  queue = run.catch(() => undefined);
  return run;
}

export function saveJsonFile(name: string, value: unknown): Promise<string> {
  const blob = new Blob([JSON.stringify(value, null, 2)], { type: "application/json" });
  return saveFile(safeFileName(name, ".json"), blob);
}

export async function downloadArtifact(id: string, name: string): Promise<string> {
  const response = await fetch("/api/v1/artifacts/" + encodeURIComponent(id), {
    credentials: "same-origin",
    cache: "no-store",
  });
  if (!response.ok) {
    let message = "";
    try {
      const body: unknown = JSON.parse(await response.text());
      if (body && typeof body === "object" && typeof (body as { message?: unknown }).message === "string") {
        message = (body as { message: string }).message;
      }
    } catch {
      // not a problem body
    }
    throw new Error(message || "文件下载失败（" + response.status + "）");
  }
  return saveFile(name, await response.blob());
}
