import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "./request";
import { createTaskClient, type Task, type TaskClient } from "./tasks";

// The browser's server-sent events, driven by the test.
class FakeEventSource {
  static all: FakeEventSource[] = [];
  listeners = new Map<string, ((event: MessageEvent) => void)[]>();
  closed = false;
  constructor(public url: string) {
    FakeEventSource.all.push(this);
  }
  addEventListener(name: string, fn: (event: MessageEvent) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  close() {
    this.closed = true;
  }
  emit(name: string, data?: unknown) {
    const event = { data: data === undefined ? "" : JSON.stringify(data) } as MessageEvent;
    for (const fn of this.listeners.get(name) ?? []) fn(event);
  }
}

type Answer = { status: number; body: unknown } | Error;
let answers: Record<string, Answer[]>;
let calls: { url: string; init: RequestInit }[];

function answer(url: string, ...list: Answer[]) {
  answers[url] = [...(answers[url] ?? []), ...list];
}

const task = (version: number, status = "running", extra: Partial<Task> = {}): Task => ({
  id: "t1",
  status,
  version,
  ...extra,
});

// A fresh registry and stream per test, so nothing one test leaves running reaches the next.
let client: TaskClient;

beforeEach(() => {
  client = createTaskClient();
  vi.useFakeTimers();
  FakeEventSource.all = [];
  answers = {};
  calls = [];
  vi.stubGlobal("EventSource", FakeEventSource);
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      const list = answers[url] ?? [];
      const next = list.length > 1 ? list.shift()! : list[0];
      if (!next) return new Promise(() => {});
      if (next instanceof Error) throw next;
      return new Response(JSON.stringify(next.body), { status: next.status });
    }),
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const polls = () => calls.filter((c) => c.url === "/api/v1/tasks/t1").length;

describe("createTask", () => {
  it("returns a task that is already terminal without opening a watcher or the stream", async () => {
    answer("/api/v1/tasks", { status: 200, body: task(3, "succeeded") });
    const seen: number[] = [];
    const done = await client.createTask({ kind: "compare" }, (t) => seen.push(t.version));
    expect(done.status).toBe("succeeded");
    expect(seen).toEqual([3]);
    expect(FakeEventSource.all).toHaveLength(0);
    expect(polls()).toBe(0);
  });

  it("posts the same request id again after 2.5 s while the service restarts", async () => {
    answer(
      "/api/v1/tasks",
      { status: 503, body: { code: "MAINTENANCE", message: "维护中", retryable: true } },
      new TypeError("Failed to fetch"),
      { status: 200, body: task(1, "failed") },
    );
    const result = client.createTask({ kind: "compare" });
    await vi.advanceTimersByTimeAsync(2_499);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2_500);
    expect((await result).status).toBe("failed");
    const ids = calls.map((c) => JSON.parse(String(c.init.body)).requestId);
    expect(ids[0]).toMatch(/^[0-9a-f]{32}$/);
    expect(new Set(ids).size).toBe(1);
    expect(JSON.parse(String(calls[0]!.init.body)).kind).toBe("compare");
  });

  it("passes other refusals on at once", async () => {
    answer("/api/v1/tasks", { status: 409, body: { code: "TARGET_BUSY", message: "目标正忙" } });
    await expect(client.createTask({ kind: "apply_plan" })).rejects.toMatchObject({ status: 409, code: "TARGET_BUSY" });
    expect(calls).toHaveLength(1);
  });

  it("follows a running task without reporting the submitted version twice", async () => {
    answer("/api/v1/tasks", { status: 200, body: task(1) });
    answer("/api/v1/tasks/t1", { status: 200, body: task(1) }, { status: 200, body: task(4, "succeeded") });
    const seen: number[] = [];
    const result = client.createTask({ kind: "compare" }, (t) => seen.push(t.version));
    await vi.advanceTimersByTimeAsync(4_500);
    expect((await result).version).toBe(4);
    expect(seen).toEqual([1, 4]);
  });
});

describe("watchTask", () => {
  it("reports each newer version once and reads a finished task whole before resolving", async () => {
    answer("/api/v1/tasks/t1", { status: 200, body: task(2) });
    const seen: number[] = [];
    const result = client.watchTask("t1", (t) => seen.push(t.version));
    await vi.advanceTimersByTimeAsync(0);
    const stream = FakeEventSource.all[0]!;
    expect(stream.url).toBe("/api/v1/task-events");
    stream.emit("task.updated", task(2));
    stream.emit("task.updated", task(1));
    stream.emit("task.updated", task(3));
    stream.emit("task.updated", { id: "other", status: "running", version: 9 });
    expect(seen).toEqual([2, 3]);
    answers["/api/v1/tasks/t1"] = [{ status: 200, body: task(5, "succeeded", { result: { ok: 1 } }) }];
    stream.emit("task.finished", task(5, "succeeded"));
    const done = await result;
    expect(done.result).toEqual({ ok: 1 });
    expect(seen).toEqual([2, 3, 5]);
    expect(stream.closed).toBe(true);
  });

  it("ends with the 404 error when the task is gone", async () => {
    answer("/api/v1/tasks/t1", { status: 404, body: { code: "NOT_FOUND", message: "找不到任务。" } });
    const result = client.watchTask("t1");
    await expect(result).rejects.toBeInstanceOf(ApiError);
    await expect(result).rejects.toMatchObject({ status: 404, message: "找不到任务。" });
    expect(FakeEventSource.all[0]!.closed).toBe(true);
  });

  it("polls every 4.5 s, one poll at a time, and aborts a poll after 12 s", async () => {
    // the first poll hangs until it is aborted
    vi.mocked(fetch).mockImplementationOnce((url, init) => {
      calls.push({ url: String(url), init: init! });
      return new Promise((_, reject) => init!.signal!.addEventListener("abort", () => reject(new Error("aborted"))));
    });
    answer("/api/v1/tasks/t1", { status: 500, body: "oops" });
    const result = client.watchTask("t1");
    await vi.advanceTimersByTimeAsync(9_000);
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(calls[0]!.init.signal!.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(polls()).toBe(2);
    // failures other than 404 are ignored
    await vi.advanceTimersByTimeAsync(4_500);
    expect(polls()).toBe(3);
    answers["/api/v1/tasks/t1"] = [{ status: 200, body: task(1, "succeeded") }];
    await vi.advanceTimersByTimeAsync(4_500);
    expect((await result).status).toBe("succeeded");
  });

  it("marks a silent or failing stream interrupted and polls every watcher", async () => {
    answer("/api/v1/tasks/t1", { status: 200, body: task(1) });
    void client.watchTask("t1");
    await vi.advanceTimersByTimeAsync(0);
    const stream = FakeEventSource.all[0]!;
    stream.emit("open");
    await vi.advanceTimersByTimeAsync(0);
    expect(client.taskStreamInterrupted.value).toBe(false);
    const before = polls();
    await vi.advanceTimersByTimeAsync(24_000);
    stream.emit("heartbeat", { time: "2026-01-01T00:00:00Z" });
    await vi.advanceTimersByTimeAsync(24_000);
    expect(client.taskStreamInterrupted.value).toBe(false);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(client.taskStreamInterrupted.value).toBe(true);
    // 49 s of 4.5 s polls is 10, plus the watchdog's
    expect(polls() - before).toBe(11);
    stream.emit("heartbeat", { time: "2026-01-01T00:00:30Z" });
    expect(client.taskStreamInterrupted.value).toBe(false);
    stream.emit("error");
    expect(client.taskStreamInterrupted.value).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    const n = polls();
    stream.emit("snapshot.required", { eventId: 7 });
    await vi.advanceTimersByTimeAsync(0);
    expect(polls()).toBe(n + 1);
    answers["/api/v1/tasks/t1"] = [{ status: 200, body: task(2, "cancelled") }];
    await vi.advanceTimersByTimeAsync(4_500);
    expect(stream.closed).toBe(true);
    expect(client.taskStreamInterrupted.value).toBe(false);
  });

  it("keeps one stream for several watchers and closes it after the last", async () => {
    answer("/api/v1/tasks/a", { status: 200, body: { id: "a", status: "running", version: 1 } });
    answer("/api/v1/tasks/b", { status: 200, body: { id: "b", status: "running", version: 1 } });
    const a = client.watchTask("a");
    const b = client.watchTask("b");
    await vi.advanceTimersByTimeAsync(0);
    expect(FakeEventSource.all).toHaveLength(1);
    answers["/api/v1/tasks/a"] = [{ status: 200, body: { id: "a", status: "succeeded", version: 2 } }];
    FakeEventSource.all[0]!.emit("task.finished", { id: "a", status: "succeeded", version: 2 });
    await a;
    expect(FakeEventSource.all[0]!.closed).toBe(false);
    answers["/api/v1/tasks/b"] = [{ status: 200, body: { id: "b", status: "verification_required", version: 2 } }];
    await vi.advanceTimersByTimeAsync(4_500);
    await b;
    expect(FakeEventSource.all[0]!.closed).toBe(true);
  });

  it("carries watchers by polling alone without server-sent events", async () => {
    vi.stubGlobal("EventSource", undefined);
    answer("/api/v1/tasks/t1", { status: 200, body: task(1) }, { status: 200, body: task(2, "partially_applied") });
    const result = client.watchTask("t1");
    await vi.advanceTimersByTimeAsync(4_500);
    expect((await result).status).toBe("partially_applied");
  });
});
