import { ref, type Ref } from "vue";
import { ApiError, apiRequest } from "./request";
import { randomHex } from "../logic/util";
import type { Scope, RuleSet } from "./records";

export interface Task {
  id: string;
  kind?: string;
  status: string;
  phase?: string;
  current?: string;
  completed?: number;
  total?: number;
  message?: string;
  createdAt?: string;
  updatedAt?: string;
  version: number;
  result?: unknown;
}

// The fields of POST /tasks other than `requestId`, which `createTask` draws itself.
export interface TaskRequest {
  kind: string;
  syncKind?: string;
  name?: string;
  description?: string;
  uploadId?: string;
  snapshotId?: string;
  planId?: string;
  originalTaskId?: string;
  source?: Scope;
  target?: Scope;
  tables?: string[];
  writeModes?: Record<string, string>;
  preserveLocalFields?: Record<string, boolean>;
  structureColumns?: Record<string, string[]>;
  rule?: RuleSet;
  fallback?: RuleSet;
}

export type TaskProgress = (task: Task) => void;

export const TERMINAL_STATUSES = new Set([
  "succeeded",
  "partially_applied",
  "failed",
  "cancelled",
  "verification_required",
]);

export const isTerminal = (status: string | undefined) => status !== undefined && TERMINAL_STATUSES.has(status);

export const POLL_INTERVAL_MS = 4_500;
export const POLL_TIMEOUT_MS = 12_000;
export const HEARTBEAT_TIMEOUT_MS = 25_000;
export const SUBMIT_RETRY_MS = 2_500;

interface Watcher {
  refresh(): void;
  receive(task: Task): void;
}

export interface TaskClient {
  createTask(request: TaskRequest, onProgress?: TaskProgress): Promise<Task>;
  watchTask(id: string, onProgress?: TaskProgress): Promise<Task>;
  // True while the shared event stream is failing or silent.
  taskStreamInterrupted: Ref<boolean>;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The watchers and the one event stream they share.
export function createTaskClient(): TaskClient {
  const taskStreamInterrupted = ref(false);
  const watchers = new Map<string, Watcher>();
  let stream: EventSource | null = null;
  let watchdog: ReturnType<typeof setTimeout> | null = null;

  function pollAll() {
    for (const watcher of [...watchers.values()]) watcher.refresh();
  }

  function clearWatchdog() {
    if (watchdog !== null) clearTimeout(watchdog);
    watchdog = null;
  }

  function onHeartbeat() {
    taskStreamInterrupted.value = false;
    clearWatchdog();
    watchdog = setTimeout(() => {
      watchdog = null;
      taskStreamInterrupted.value = true;
      pollAll();
    }, HEARTBEAT_TIMEOUT_MS);
  }

  function onTaskEvent(event: MessageEvent) {
    let task: Task;
    try {
      task = JSON.parse(String(event.data)) as Task;
    } catch {
      return;
    }
    const watcher = task && typeof task.id === "string" ? watchers.get(task.id) : undefined;
    if (!watcher) return;
    // Events carry no result: a finished task is read whole.
    if (isTerminal(task.status)) watcher.refresh();
    else watcher.receive(task);
  }

  function openStream() {
    if (stream || typeof EventSource === "undefined") return;
    const source = new EventSource("/api/v1/task-events");
    stream = source;
    source.addEventListener("heartbeat", onHeartbeat);
    source.addEventListener("task.updated", onTaskEvent as EventListener);
    source.addEventListener("task.finished", onTaskEvent as EventListener);
    source.addEventListener("snapshot.required", pollAll);
    source.addEventListener("open", () => {
      onHeartbeat();
      pollAll();
    });
    source.addEventListener("error", () => {
      taskStreamInterrupted.value = true;
      pollAll();
    });
  }

  function closeStream() {
    stream?.close();
    stream = null;
    clearWatchdog();
    taskStreamInterrupted.value = false;
  }

  function watchTask(id: string, onProgress?: TaskProgress): Promise<Task> {
    return follow(id, onProgress, -1);
  }

  // `seen`: the version the caller has already reported, so it is not reported twice.
  function follow(id: string, onProgress: TaskProgress | undefined, seen: number): Promise<Task> {
    return new Promise<Task>((resolve, reject) => {
      let lastVersion = seen;
      let inFlight = false;
      let done = false;
      let timer: ReturnType<typeof setInterval> | null = null;

      const entry: Watcher = { refresh: poll, receive: accept };

      function stop() {
        done = true;
        if (timer !== null) clearInterval(timer);
        timer = null;
        if (watchers.get(id) === entry) watchers.delete(id);
        if (watchers.size === 0) closeStream();
      }

      function accept(task: Task) {
        if (done) return;
        if (typeof task.version === "number" && task.version > lastVersion) {
          lastVersion = task.version;
          onProgress?.(task);
        }
        if (isTerminal(task.status)) {
          stop();
          resolve(task);
        }
      }

      async function poll() {
        if (done || inFlight) return;
        inFlight = true;
        const abort = new AbortController();
        const timeout = setTimeout(() => abort.abort(), POLL_TIMEOUT_MS);
        try {
          const task = await apiRequest<Task>("/tasks/" + encodeURIComponent(id), { signal: abort.signal });
          accept(task);
        } catch (error) {
          if (error instanceof ApiError && error.status === 404 && !done) {
            stop();
            reject(error);
          }
          // anything else: the next poll tries again
        } finally {
          clearTimeout(timeout);
          inFlight = false;
        }
      }

      timer = setInterval(() => void poll(), POLL_INTERVAL_MS);
      watchers.set(id, entry);
      openStream();
      void poll();
    });
  }

  async function createTask(request: TaskRequest, onProgress?: TaskProgress): Promise<Task> {
    const body = { ...request, requestId: randomHex(16) };
    let task: Task;
    for (;;) {
      try {
        task = await apiRequest<Task>("/tasks", { method: "POST", body });
        break;
      } catch (error) {
        const retry = !(error instanceof ApiError) || [502, 503, 504].includes(error.status);
        if (!retry) throw error;
        // same requestId: the service answers a repeat with the task it already made
        await sleep(SUBMIT_RETRY_MS);
      }
    }
    onProgress?.(task);
    if (isTerminal(task.status)) return task;
    return follow(task.id, onProgress, typeof task.version === "number" ? task.version : -1);
  }

  return { createTask, watchTask, taskStreamInterrupted };
}

const shared = createTaskClient();

export const createTask = shared.createTask;
export const watchTask = shared.watchTask;
export const taskStreamInterrupted = shared.taskStreamInterrupted;
