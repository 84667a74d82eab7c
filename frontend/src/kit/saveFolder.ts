import { reactive } from "vue";

// The chosen save folder. Its handle lives in memory only: a reload forgets it.
export interface SaveLocation {
  directoryName: string;
}

type DirectoryHandle = { name: string; kind: "directory" };
type FolderPicker = (options: { mode: "readwrite" }) => Promise<DirectoryHandle>;

const picker = (): FolderPicker | undefined =>
  typeof window !== "undefined"
    ? ((window as unknown as { showDirectoryPicker?: FolderPicker }).showDirectoryPicker ?? undefined)
    : undefined;

export const saveLocation = reactive<SaveLocation>({ directoryName: "" });
export const folderPickerSupported = picker() !== undefined;

let folder: DirectoryHandle | null = null;

export function saveFolderHandle(): DirectoryHandle | null {
  return folder;
}

// Fails with the browser's abort error when the user cancels the picker.
export async function chooseSaveFolder(): Promise<SaveLocation> {
  const pick = picker();
  if (!pick) throw new Error("此浏览器使用其默认下载位置。");
  const chosen = await pick.call(window, { mode: "readwrite" });
  folder = chosen;
  saveLocation.directoryName = chosen.name;
  return saveLocation;
}

export function resetSaveFolder(): void {
  folder = null;
  saveLocation.directoryName = "";
}
