import { reactive } from "vue";
import { apiRequest } from "../../api/request";
import { createTask } from "../../api/tasks";
import type { AvailableUpdate, UpdateStatusAnswer } from "../../api/updates";

export interface StagedUpdate {
  stageId: string;
  filename: string;
  version: string;
  canInstall: boolean;
}

export type UpdateAction = "check" | "download" | "offline" | "install";

export interface UpdateSettingsState {
  status: UpdateStatusAnswer | null;
  staged: StagedUpdate | null;
  manifestFile: File | null;
  artifactFile: File | null;
  busy: UpdateAction | null;
  installing: boolean;
  notice: string;
}

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message !== "" ? error.message : fallback;

// The update rows' state and actions: one action at a time, every outcome ends in the notice.
export function createUpdateSettings(announce: (available: AvailableUpdate | null) => void) {
  const state = reactive<UpdateSettingsState>({
    status: null,
    staged: null,
    manifestFile: null,
    artifactFile: null,
    busy: null,
    installing: false,
    notice: "",
  });
  let statusRequested = false;

  async function run(action: UpdateAction, body: () => Promise<void>) {
    if (state.busy || state.installing) return;
    state.busy = action;
    try {
      await body();
    } finally {
      state.busy = null;
    }
  }

  async function loadStatus() {
    if (statusRequested) return;
    statusRequested = true;
    try {
      state.status = await apiRequest<UpdateStatusAnswer>("/updates");
    } catch (error) {
      state.notice = messageOf(error, "无法读取更新设置。");
    }
  }

  const check = () =>
    run("check", async () => {
      state.notice = "";
      try {
        const answer = await apiRequest<UpdateStatusAnswer>("/updates?check=1");
        state.status = answer;
        announce(answer.available ?? null);
        if (!answer.available) state.notice = "当前版本已是最新。";
      } catch (error) {
        state.notice = messageOf(error, "检查更新失败。");
      }
    });

  const download = () =>
    run("download", async () => {
      state.notice = "正在准备更新文件…";
      try {
        const task = await createTask({ kind: "download_update" }, (update) => {
          if (update.phase) state.notice = update.phase;
        });
        if (task.result === undefined || task.result === null) throw new Error(task.message || "无法下载更新文件。");
        state.staged = task.result as StagedUpdate;
        state.notice = "更新文件已通过签名及 SHA-256 校验。";
      } catch (error) {
        state.notice = messageOf(error, "无法下载更新文件。");
      }
    });

  const importOffline = () =>
    run("offline", async () => {
      if (!state.manifestFile || !state.artifactFile) return;
      state.notice = "正在接收并校验离线更新文件…";
      const form = new FormData();
      form.append("manifest", state.manifestFile, state.manifestFile.name);
      form.append("artifact", state.artifactFile, state.artifactFile.name);
      try {
        state.staged = await apiRequest<StagedUpdate>("/updates/offline", { method: "POST", body: form });
        state.notice = "离线更新文件已通过签名及 SHA-256 校验。";
      } catch (error) {
        state.notice = messageOf(error, "离线更新校验失败。");
      }
    });

  const install = () =>
    run("install", async () => {
      const staged = state.staged;
      if (!staged) return;
      try {
        await apiRequest("/updates/install/" + encodeURIComponent(staged.stageId), { method: "POST" });
        state.installing = true;
        state.notice = "正在退出并替换应用。";
      } catch (error) {
        state.notice = messageOf(error, "无法启动更新助手。");
      }
    });

  return { state, loadStatus, check, download, importOffline, install };
}
