import { defineComponent, h, type Component, type PropType } from "vue";

export type IconSize = number | string;

export interface IconDefinition {
  name: string;
  paths: string[];
}

const definitions = new Map<string, IconDefinition>();

function cssLength(size: IconSize): string {
  return typeof size === "number" ? size + "px" : size;
}

// A line icon on a 24-unit grid, stroked in the current text colour.
export function defineIcon(name: string, paths: string[]): Component {
  definitions.set(name, { name, paths });
  return defineComponent({
    name: "ZarnIcon-" + name,
    props: {
      size: { type: [Number, String] as PropType<IconSize>, default: 16 },
    },
    setup(props, { attrs }) {
      return () => {
        const length = cssLength(props.size);
        const labelled = typeof attrs["aria-label"] === "string" && attrs["aria-label"] !== "";
        return h(
          "svg",
          {
            xmlns: "http://www.w3.org/2000/svg",
            viewBox: "0 0 24 24",
            width: length,
            height: length,
            fill: "none",
            stroke: "currentColor",
            "stroke-width": 1.8,
            "stroke-linecap": "round",
            "stroke-linejoin": "round",
            "data-zarn-icon": name,
            ...(labelled ? { role: "img" } : { "aria-hidden": "true" }),
          },
          paths.map((d) => h("path", { d })),
        );
      };
    },
  });
}

// A CSS url() of the icon drawn with a black stroke, for masks and the kit's own glyphs.
export function iconDataUrl(name: IconName): string {
  const icon = definitions.get(name);
  if (!icon) return "none";
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' +
    icon.paths.map((d) => '<path d="' + d + '"/>').join("") +
    "</svg>";
  return 'url("data:image/svg+xml,' + encodeURIComponent(svg) + '")';
}

const drawings = {
  "arrow-left": ["M19 12H5", "M11 6l-6 6 6 6"],
  "arrow-right": ["M5 12h14", "M13 6l6 6-6 6"],
  "chevron-down": ["M6 9l6 6 6-6"],
  "chevron-right": ["M9 6l6 6-6 6"],
  "chevron-left": ["M15 6l-6 6 6 6"],
  "chevrons-left": ["M11 17l-5-5 5-5", "M18 17l-5-5 5-5"],
  "chevrons-right": ["M6 17l5-5-5-5", "M13 17l5-5-5-5"],
  ellipsis: ["M5 12h.01", "M12 12h.01", "M19 12h.01"],
  check: ["M5 12.5l4.5 4.5L19 7.5"],
  copy: ["M9 9h10v11H9z", "M5 15V4h10"],
  download: ["M12 4v11", "M7 10l5 5 5-5", "M5 20h14"],
  history: ["M3 12a9 9 0 1 0 2.6-6.4L3 8", "M3 3v5h5", "M12 7v5l3 2"],
  pencil: ["M4 20h4L19 9l-4-4L4 16z", "M13.5 6.5l4 4"],
  plus: ["M12 5v14", "M5 12h14"],
  "refresh-cw": ["M20 11a8 8 0 0 0-14.3-4.3L4 8.5", "M4 4v4.5h4.5", "M4 13a8 8 0 0 0 14.3 4.3l1.7-1.8", "M20 20v-4.5h-4.5"],
  "rotate-ccw": ["M4 12a8 8 0 1 0 2.3-5.7L4 8.5", "M4 4v4.5h4.5"],
  search: ["M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14z", "M20 20l-4-4"],
  "trash-2": ["M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13", "M10 11v5", "M14 11v5"],
  x: ["M6 6l12 12", "M18 6L6 18"],
  minus: ["M5 12h14"],
  "window-maximize": ["M5 5h14v14H5z"],
  "window-restore": ["M5 9h10v10H5z", "M9 9V5h10v10h-4"],
  archive: ["M3 4h18v4H3z", "M5 8v12h14V8", "M10 12h4"],
  database: ["M12 3c4.4 0 8 1.3 8 3s-3.6 3-8 3-8-1.3-8-3 3.6-3 8-3z", "M4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6", "M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3"],
  "database-plus": ["M11 3c4 0 7.5 1.3 7.5 3s-3.5 3-7.5 3-7.5-1.3-7.5-3 3.5-3 7.5-3z", "M3.5 6v12c0 1.7 3.2 3 7.5 3", "M18.5 6v5", "M3.5 12c0 1.7 3.2 3 7.5 3", "M18 15v6", "M15 18h6"],
  "archive-file": ["M6 3h8l4 4v14H6z", "M14 3v4h4", "M10 6h1", "M10 9h1", "M10 12h1", "M9.5 15h2v3h-2z"],
  "json-file": ["M6 3h8l4 4v14H6z", "M14 3v4h4", "M10.5 11c-1 0-1 .8-1 1.5S9 14 8.5 14c.5 0 1 .5 1 1.5s0 1.5 1 1.5", "M13.5 11c1 0 1 .8 1 1.5s.5 1.5 1 1.5c-.5 0-1 .5-1 1.5s0 1.5-1 1.5"],
  "upload-file": ["M6 3h8l4 4v14H6z", "M14 3v4h4", "M12 18v-6", "M9.5 14.5L12 12l2.5 2.5"],
  folder: ["M3 6h6l2 2h10v11H3z"],
  "open-folder": ["M3 19V6h6l2 2h8v3", "M3 19l3-8h16l-3 8z"],
  "disk-drive": ["M3 14l2-9h14l2 9v5H3z", "M3 14h18", "M17 17h.01"],
  "primary-key": ["M8 15a4 4 0 1 0 0-8 4 4 0 0 0 0 8z", "M12 11h9", "M18 11v3", "M21 11v3"],
  "new-package": ["M12 3l8 4.5v9L12 21l-8-4.5v-9z", "M4 7.5l8 4.5 8-4.5", "M12 12v9", "M16 3.5v4", "M14 5.5h4"],
  table: ["M4 5h16v14H4z", "M4 10h16", "M4 14.5h16", "M10 10v9"],
  view: ["M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z", "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z"],
  "view-hidden": ["M4 4l16 16", "M9.9 5.2A10 10 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-3 3.8", "M6.6 6.6C3.8 8.4 2 12 2 12s3.5 7 10 7a9.6 9.6 0 0 0 5.4-1.6", "M9.9 9.9a3 3 0 0 0 4.2 4.2"],
  code: ["M8 7l-5 5 5 5", "M16 7l5 5-5 5", "M14 4l-4 16"],
  success: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M8 12.5l2.8 2.8L16.5 9.5"],
  notice: ["M6 16V11a6 6 0 0 1 12 0v5l2 2H4z", "M10 21h4"],
  error: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M9 9l6 6", "M15 9l-6 6"],
  info: ["M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z", "M12 11v5", "M12 8h.01"],
  warning: ["M12 3l10 18H2z", "M12 10v5", "M12 18h.01"],
  loading: ["M12 3a9 9 0 1 0 9 9"],
  sync: ["M4 9h13l-3-3", "M20 15H7l3 3"],
  versions: ["M12 3l9 5-9 5-9-5z", "M3 12.5l9 5 9-5", "M3 17l9 5 9-5"],
  rules: ["M9 6h11", "M9 12h11", "M9 18h11", "M4 6h.01", "M4 12h.01", "M4 18h.01"],
  settings: ["M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z", "M12 2v3", "M12 19v3", "M2 12h3", "M19 12h3", "M4.9 4.9l2.1 2.1", "M17 17l2.1 2.1", "M4.9 19.1L7 17", "M17 7l2.1-2.1"],
  compare: ["M4 4h6v16H4z", "M14 4h6v16h-6z", "M6.5 9h1", "M16.5 9h1", "M6.5 13h1", "M16.5 15h1"],
  conversion: ["M4 7h12", "M13 4l3 3-3 3", "M20 17H8", "M11 14l-3 3 3 3"],
  checklist: ["M4 6l1.5 1.5L8 5", "M4 12l1.5 1.5L8 11", "M4 18l1.5 1.5L8 17", "M11 6h9", "M11 12h9", "M11 18h9"],
  "rule-book": ["M5 4h11a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3z", "M5 17a3 3 0 0 1 3-3h11", "M9 8h6"],
  "learn-rules": ["M2 9l10-5 10 5-10 5z", "M6 11v5c0 1.7 2.7 3 6 3s6-1.3 6-3v-5", "M22 9v6"],
  locked: ["M5 11h14v10H5z", "M8 11V7a4 4 0 0 1 8 0v4", "M12 15v2"],
  "system-theme": ["M3 4h18v12H3z", "M8 20h8", "M12 16v4"],
  "dark-theme": ["M20 14.5A8.5 8.5 0 0 1 9.5 4a8.5 8.5 0 1 0 10.5 10.5z"],
  "light-theme": ["M12 16a4 4 0 1 0 0-8 4 4 0 0 0 0 8z", "M12 2v2", "M12 20v2", "M2 12h2", "M20 12h2", "M4.9 4.9l1.4 1.4", "M17.7 17.7l1.4 1.4", "M4.9 19.1l1.4-1.4", "M17.7 6.3l1.4-1.4"],
} satisfies Record<string, string[]>;

export type IconName = keyof typeof drawings;

export const iconNames = Object.keys(drawings) as IconName[];

export const icons = Object.fromEntries(
  Object.entries(drawings).map(([name, paths]) => [name, defineIcon(name, paths)]),
) as Record<IconName, Component>;

// The filled dot that marks an issue in lists.
export const IssueDot = defineComponent({
  name: "ZarnIssueDot",
  setup() {
    return () =>
      h(
        "svg",
        { xmlns: "http://www.w3.org/2000/svg", viewBox: "0 0 5 5", width: 5, height: 5, "aria-hidden": "true", "data-zarn-graphic": "issue-dot" },
        [h("circle", { cx: 2.5, cy: 2.5, r: 2.5, fill: "currentColor" })],
      );
  },
});

// The four custom properties through which the kit's own glyphs take the icon set's drawings.
export function applyKitGlyphs(root: HTMLElement): void {
  root.style.setProperty("--zarn-naive-check", iconDataUrl("check"));
  root.style.setProperty("--zarn-naive-minus", iconDataUrl("minus"));
  root.style.setProperty("--zarn-naive-spinner", iconDataUrl("loading"));
  root.style.setProperty("--zarn-naive-chevron-down", iconDataUrl("chevron-down"));
}
