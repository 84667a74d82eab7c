import { describe, expect, it } from "vitest";
import { darkTheme, lightTheme } from "naive-ui";
import { merge } from "lodash-es";
import { themeOverrides } from "./theme";

// What a component of the kit ends up with: its own variables derived from the common ones with
// our common overrides, then our overrides for that component (the kit's own merge order).
type KitTheme = { self(common: object): Record<string, string>; peers?: Record<string, KitTheme> };

function effective(isDark: boolean, component: "DataTable" | "Table" | "Input" | "InternalSelection" | "Button" | "Tree") {
  const theme = (isDark ? darkTheme : lightTheme) as unknown as Record<string, KitTheme> & { common: object };
  // The selection box is the select's peer, not a theme of its own.
  const own = theme[component] ?? theme.Select!.peers![component]!;
  const overrides = themeOverrides(isDark) as Record<string, object>;
  const common = merge({}, theme.common, overrides.common);
  return merge(own.self(common), overrides[component] ?? {});
}

// The kit writes derived colours as rgba(); the palette is written as #RRGGBB.
// A missing variable reads as the empty text, which no palette colour equals.
function hex(found: string | undefined): string {
  const colour = found ?? "";
  const m = /^rgba?\((\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\)$/i.exec(colour.trim());
  if (!m) return colour.toUpperCase();
  if (m[4] !== undefined && Number(m[4]) !== 1) return colour;
  return "#" + [m[1], m[2], m[3]].map((v) => Number(v).toString(16).padStart(2, "0")).join("").toUpperCase();
}

describe("theme overrides as the kit applies them", () => {
  it.each([
    ["light", false, { header: "#F8F8F8", hover: "#F7F7F7", border: "#EEEEEE", focus: "#777777", onPrimary: "#FFFFFF", treeActive: "#EBEBEB", treeHover: "#F2F2F2" }],
    ["dark", true, { header: "#202020", hover: "#252525", border: "#2B2B2B", focus: "#A1A1A1", onPrimary: "#181818", treeActive: "#2E2E2E", treeHover: "#252525" }],
  ] as const)("%s: the palette holds, for tables also inside modals and popovers", (_, isDark, colours) => {
    const upper = hex;
    const dataTable = effective(isDark, "DataTable");
    for (const place of ["", "Modal", "Popover"]) {
      expect(upper(dataTable["thColor" + place]), "thColor" + place).toBe(colours.header);
      expect(upper(dataTable["tdColorHover" + place]), "tdColorHover" + place).toBe(colours.hover);
      expect(upper(dataTable["borderColor" + place]), "borderColor" + place).toBe(colours.border);
    }
    expect(dataTable.thFontWeight).toBe("400");
    expect(dataTable.thPaddingSmall).toBe("7px 10px");
    expect(dataTable.tdPaddingSmall).toBe("6px 10px");

    const table = effective(isDark, "Table");
    for (const place of ["", "Modal", "Popover"]) {
      expect(upper(table["thColor" + place]), "Table thColor" + place).toBe(colours.header);
      expect(upper(table["borderColor" + place]), "Table borderColor" + place).toBe(colours.border);
    }

    const input = effective(isDark, "Input");
    expect(input.borderFocus).toBe("1px solid " + colours.focus);
    expect(input.boxShadowFocus).toBe("none");
    const selection = effective(isDark, "InternalSelection");
    expect(selection.borderFocus).toBe("1px solid " + colours.focus);
    expect(selection.borderActive).toBe("1px solid " + colours.focus);
    expect(selection.boxShadowFocus).toBe("none");
    expect(selection.boxShadowActive).toBe("none");

    expect(upper(effective(isDark, "Button").textColorPrimary)).toBe(colours.onPrimary);
    const tree = effective(isDark, "Tree");
    expect(upper(tree.nodeColorActive)).toBe(colours.treeActive);
    expect(upper(tree.nodeColorHover)).toBe(colours.treeHover);
  });
});
