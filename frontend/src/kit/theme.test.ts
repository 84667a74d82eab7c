import { describe, expect, it } from "vitest";
import { createThemeState, parseThemePreference, THEME_KEY } from "./theme";
import type { KeyValueStore } from "./storage";

function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (key) => data[key] ?? null,
    setItem: (key, value) => {
      data[key] = value;
    },
  };
}

// A media query whose answer the test flips, as the system's scheme changes.
function fakeMedia(initial: boolean) {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const list = {
    matches: initial,
    addEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => listeners.delete(fn),
  } as unknown as MediaQueryList;
  return {
    matchMedia: () => list,
    set(dark: boolean) {
      (list as { matches: boolean }).matches = dark;
      for (const fn of listeners) fn({ matches: dark } as MediaQueryListEvent);
    },
    listeners,
  };
}

describe("theme preference", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    [null, "system"],
    ["Dark", "system"],
    ["", "system"],
  ])("stored %s reads as %s", (stored, expected) => {
    expect(parseThemePreference(stored)).toBe(expected);
  });

  it("applies the effective theme to the root and follows the system", () => {
    const store = memoryStore();
    const media = fakeMedia(true);
    const root = document.createElement("html");
    const theme = createThemeState({ storage: store, matchMedia: media.matchMedia, root });

    expect(theme.themePreference.value).toBe("system");
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(root.style.colorScheme).toBe("dark");
    expect(store.data[THEME_KEY]).toBe("system");

    media.set(false);
    expect(root.getAttribute("data-theme")).toBe("light");

    theme.themePreference.value = "dark";
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(store.data[THEME_KEY]).toBe("dark");

    // An explicit choice ignores the system.
    media.set(true);
    media.set(false);
    expect(root.getAttribute("data-theme")).toBe("dark");

    theme.stop();
    expect(media.listeners.size).toBe(0);
  });

  it("keeps working when storage and media queries fail", () => {
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    const root = document.createElement("html");
    const theme = createThemeState({
      storage: broken,
      matchMedia: () => {
        throw new Error("no media");
      },
      root,
    });
    expect(theme.themePreference.value).toBe("system");
    expect(root.getAttribute("data-theme")).toBe("light");
    theme.themePreference.value = "dark";
    expect(root.getAttribute("data-theme")).toBe("dark");
  });
});
