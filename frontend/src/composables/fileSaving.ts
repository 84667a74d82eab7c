// Saving files: into the folder the user chose for this session, else the browser's downloads.
import { browserDownload } from "../kit/download";
import { saveFolderHandle } from "../kit/saveFolder";
import { candidateNames, safeFileName } from "../logic/fileNames";

export { browserDownload } from "../kit/download";
export { chooseSaveFolder, folderPickerSupported, resetSaveFolder, saveLocation } from "../kit/saveFolder";

interface WritableFile {
  write(data: Blob): Promise<void>;
  close(): Promise<void>;
  abort(): Promise<void>;
}

interface FileHandle {
  createWritable(): Promise<WritableFile>;
}

// The part of a folder handle that saving uses.
export interface SaveFolder {
  name: string;
  getFileHandle(name: string, options?: { create?: boolean }): Promise<FileHandle>;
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

let queue: Promise<unknown> = Promise.resolve();

export function saveFile(name: string, blob: Blob): Promise<string> {
  // The picked folder's handle: the kit keeps only what it needs to show it.
  const target = saveFolderHandle() as unknown as SaveFolder | null;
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
