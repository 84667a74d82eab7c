import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nextTick } from "vue";
import { CHECK_AUTOMATICALLY_KEY, CHECK_INTERVAL_MS, createUpdatePreference } from "./updates";
import type { AvailableUpdate, UpdateStatusAnswer } from "../api/updates";
import type { KeyValueStore } from "../kit/storage";

function memoryStore(initial: Record<string, string> = {}) {
  const data: Record<string, string> = { ...initial };
  const store: KeyValueStore = {
    getItem: (key) => data[key] ?? null,
    setItem: (key, value) => {
      data[key] = value;
    },
  };
  return { data, store };
}

// Lets pending promise callbacks and Vue watchers run.
async function settle() {
  for (let i = 0; i < 5; i++) {
    await nextTick();
    await Promise.resolve();
  }
}

describe("update watcher", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    [undefined, false],
    ["true", true],
    ["false", false],
    ["TRUE", false],
    ["1", false],
  ])("stored %s means %s", (stored, expected) => {
    const { store } = memoryStore(stored === undefined ? {} : { [CHECK_AUTOMATICALLY_KEY]: stored });
    const pref = createUpdatePreference(store, vi.fn());
    expect(pref.checkAutomatically.value).toBe(expected);
  });

  it("checks at once, on switching on and every 24 hours, until stopped", async () => {
    const { data, store } = memoryStore();
    const answers: UpdateStatusAnswer[] = [];
    const check = vi.fn(async () => answers.shift() ?? {});
    const pref = createUpdatePreference(store, check);
    const stop = pref.startUpdateWatcher();
    await settle();
    expect(check).not.toHaveBeenCalled(); // switched off

    answers.push({ available: { version: "1.1.0" } as AvailableUpdate });
    pref.checkAutomatically.value = true;
    expect(data[CHECK_AUTOMATICALLY_KEY]).toBe("true");
    await settle();
    expect(check).toHaveBeenCalledTimes(1);
    expect(pref.availableUpdate.value).toEqual({ version: "1.1.0" });

    // A failing check leaves the last answer in place.
    check.mockRejectedValueOnce(new Error("offline"));
    vi.advanceTimersByTime(CHECK_INTERVAL_MS);
    await settle();
    expect(check).toHaveBeenCalledTimes(2);
    expect(pref.availableUpdate.value).toEqual({ version: "1.1.0" });

    // An answer without "available" clears it.
    answers.push({ configured: true });
    vi.advanceTimersByTime(CHECK_INTERVAL_MS - 1);
    await settle();
    expect(check).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(1);
    await settle();
    expect(check).toHaveBeenCalledTimes(3);
    expect(pref.availableUpdate.value).toBeNull();

    pref.checkAutomatically.value = false;
    expect(data[CHECK_AUTOMATICALLY_KEY]).toBe("false");
    await settle();
    vi.advanceTimersByTime(CHECK_INTERVAL_MS);
    await settle();
    expect(check).toHaveBeenCalledTimes(3);

    stop();
    pref.checkAutomatically.value = true;
    vi.advanceTimersByTime(3 * CHECK_INTERVAL_MS);
    await settle();
    expect(check).toHaveBeenCalledTimes(3);
  });

  it("checks at start when already switched on", async () => {
    const { store } = memoryStore({ [CHECK_AUTOMATICALLY_KEY]: "true" });
    const check = vi.fn(async () => ({ available: null }));
    const pref = createUpdatePreference(store, check);
    const stop = pref.startUpdateWatcher();
    await settle();
    expect(check).toHaveBeenCalledTimes(1);
    expect(pref.availableUpdate.value).toBeNull();
    stop();
  });
});
