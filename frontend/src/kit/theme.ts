import { computed, ref, watch, type ComputedRef, type Ref } from "vue";
import type { GlobalThemeOverrides } from "naive-ui";
import { browserStorage, readStored, writeStored, type KeyValueStore } from "./storage";

export type ThemePreference = "system" | "light" | "dark";

export const THEME_KEY = "zarn.theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

export function parseThemePreference(value: string | null | undefined): ThemePreference {
  return value === "light" || value === "dark" ? value : "system";
}

export interface ThemeEnvironment {
  storage: KeyValueStore | null;
  matchMedia: ((query: string) => MediaQueryList) | null;
  root: HTMLElement;
}

export interface ThemeState {
  themePreference: Ref<ThemePreference>;
  systemDark: Ref<boolean>;
  effectiveDark: ComputedRef<boolean>;
  stop(): void;
}

// Reads the stored preference, follows the system's scheme and keeps the root element,
// its color-scheme and the stored preference in line with the effective theme.
export function createThemeState(env: ThemeEnvironment): ThemeState {
  const themePreference = ref<ThemePreference>(parseThemePreference(readStored(env.storage, THEME_KEY)));
  const systemDark = ref(false);
  let media: MediaQueryList | null = null;
  const onMedia = (event: MediaQueryListEvent) => {
    systemDark.value = event.matches;
  };
  try {
    media = env.matchMedia ? env.matchMedia(DARK_QUERY) : null;
  } catch {
    media = null;
  }
  if (media) {
    systemDark.value = media.matches;
    media.addEventListener("change", onMedia);
  }
  const effectiveDark = computed(
    () => themePreference.value === "dark" || (themePreference.value === "system" && systemDark.value),
  );
  const stopWatch = watch(
    [themePreference, effectiveDark],
    ([preference, dark]) => {
      const scheme = dark ? "dark" : "light";
      env.root.setAttribute("data-theme", scheme);
      env.root.style.colorScheme = scheme;
      writeStored(env.storage, THEME_KEY, preference);
    },
    { immediate: true, flush: "sync" },
  );
  return {
    themePreference,
    systemDark,
    effectiveDark,
    stop() {
      stopWatch();
      media?.removeEventListener("change", onMedia);
    },
  };
}

let shared: ThemeState | null = null;

// The page's one theme state, made on first use.
export function useTheme(): ThemeState {
  if (!shared) {
    shared = createThemeState({
      storage: browserStorage(),
      matchMedia: typeof window.matchMedia === "function" ? window.matchMedia.bind(window) : null,
      root: document.documentElement,
    });
  }
  return shared;
}

const FONT_UI = '"Inter", "Segoe UI", "Microsoft YaHei UI", "PingFang SC", system-ui, sans-serif';
const FONT_MONO = '"JetBrains Mono", "Cascadia Code", Consolas, monospace';

interface Palette {
  body: string;
  card: string;
  text: string;
  secondary: string;
  border: string;
  primary: string;
  primaryHover: string;
  primaryPressed: string;
  primaryText: string;
  focus: string;
  status: string;
  statusHover: string;
  statusPressed: string;
  tableHeader: string;
  tableHover: string;
  tableBorder: string;
  treeActive: string;
  treeHover: string;
}

const light: Palette = {
  body: "#FFFFFF",
  card: "#FFFFFF",
  text: "#1C1C1C",
  secondary: "#666666",
  border: "#E5E5E5",
  primary: "#000000",
  primaryHover: "#2C2C2C",
  primaryPressed: "#414141",
  primaryText: "#FFFFFF",
  focus: "#777777",
  status: "#616161",
  statusHover: "#4D4D4D",
  statusPressed: "#393939",
  tableHeader: "#F8F8F8",
  tableHover: "#F7F7F7",
  tableBorder: "#EEEEEE",
  treeActive: "#EBEBEB",
  treeHover: "#F2F2F2",
};

const dark: Palette = {
  body: "#181818",
  card: "#202020",
  text: "#F3F3F3",
  secondary: "#ABABAB",
  border: "#353535",
  primary: "#FFFFFF",
  primaryHover: "#EBEBEB",
  primaryPressed: "#D8D8D8",
  primaryText: "#181818",
  focus: "#A1A1A1",
  status: "#B6B6B6",
  statusHover: "#CECECE",
  statusPressed: "#A5A5A5",
  tableHeader: "#202020",
  tableHover: "#252525",
  tableBorder: "#2B2B2B",
  treeActive: "#2E2E2E",
  treeHover: "#252525",
};

// The component kit's overrides: one monochrome palette in which information, success,
// warning and error share a grey.
export function themeOverrides(isDark: boolean): GlobalThemeOverrides {
  const p = isDark ? dark : light;
  const focusBorder = "1px solid " + p.focus;
  const status = (name: "info" | "success" | "warning" | "error") => ({
    [name + "Color"]: p.status,
    [name + "ColorHover"]: p.statusHover,
    [name + "ColorPressed"]: p.statusPressed,
    [name + "ColorSuppl"]: p.statusHover,
  });
  return {
    common: {
      fontFamily: FONT_UI,
      fontFamilyMono: FONT_MONO,
      fontSizeMini: "12px",
      fontSizeTiny: "12px",
      fontSizeSmall: "12px",
      fontSizeMedium: "13px",
      fontSizeLarge: "13px",
      fontSize: "13px",
      fontSizeHuge: "18px",
      fontWeightStrong: "400",
      heightSmall: "28px",
      heightMedium: "32px",
      borderRadius: "5px",
      bodyColor: p.body,
      inputColor: p.body,
      cardColor: p.card,
      modalColor: p.card,
      popoverColor: p.card,
      textColorBase: p.text,
      textColor1: p.text,
      textColor2: p.text,
      textColor3: p.secondary,
      borderColor: p.border,
      dividerColor: p.border,
      primaryColor: p.primary,
      primaryColorHover: p.primaryHover,
      primaryColorPressed: p.primaryPressed,
      primaryColorSuppl: p.primaryHover,
      // The kit derives every table's header and hover colours (also in modals and popovers)
      // from these two.
      tableHeaderColor: p.tableHeader,
      tableColorHover: p.tableHover,
      ...status("info"),
      ...status("success"),
      ...status("warning"),
      ...status("error"),
    },
    Button: {
      textColorPrimary: p.primaryText,
      textColorHoverPrimary: p.primaryText,
      textColorPressedPrimary: p.primaryText,
      textColorFocusPrimary: p.primaryText,
    },
    Card: { titleFontSizeSmall: "18px", titleFontSizeMedium: "18px", titleFontSizeLarge: "18px", titleFontSizeHuge: "18px" },
    Dialog: { titleFontSize: "18px" },
    Input: { borderFocus: focusBorder, boxShadowFocus: "none" },
    InternalSelection: {
      borderFocus: focusBorder,
      borderActive: focusBorder,
      boxShadowFocus: "none",
      boxShadowActive: "none",
    },
    DataTable: {
      thFontWeight: "400",
      thColor: p.tableHeader,
      tdColorHover: p.tableHover,
      borderColor: p.tableBorder,
      borderColorModal: p.tableBorder,
      borderColorPopover: p.tableBorder,
      thPaddingSmall: "7px 10px",
      tdPaddingSmall: "6px 10px",
    },
    Table: { borderColor: p.tableBorder, borderColorModal: p.tableBorder, borderColorPopover: p.tableBorder },
    Tree: { nodeColorActive: p.treeActive, nodeColorHover: p.treeHover },
  };
}
