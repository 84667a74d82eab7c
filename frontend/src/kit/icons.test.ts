import { describe, expect, it } from "vitest";
import { createApp, h } from "vue";
import { icons, iconDataUrl, iconNames, type IconName } from "./icons";

function render(name: IconName, props: Record<string, unknown> = {}): SVGElement {
  const host = document.createElement("div");
  createApp({ render: () => h(icons[name], props) }).mount(host);
  return host.querySelector("svg")!;
}

describe("icons", () => {
  it("has every icon the pages ask for", () => {
    const names =
      "arrow-left arrow-right chevron-down chevron-right chevron-left chevrons-left chevrons-right ellipsis check copy " +
      "download history pencil plus refresh-cw rotate-ccw search trash-2 x minus window-maximize window-restore archive " +
      "database database-plus archive-file json-file upload-file folder open-folder disk-drive primary-key new-package " +
      "table view view-hidden code success notice error info warning loading sync versions rules settings compare " +
      "conversion checklist rule-book learn-rules locked system-theme dark-theme light-theme";
    expect([...iconNames].sort()).toEqual(names.split(" ").sort());
    for (const name of iconNames) expect((icons[name] as { name?: string }).name).toBe("ZarnIcon-" + name);
  });

  it("draws on a 24-unit grid in the text colour, hidden unless labelled", () => {
    const plain = render("check");
    expect(plain.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(plain.getAttribute("width")).toBe("16px");
    expect(plain.getAttribute("height")).toBe("16px");
    expect(plain.getAttribute("fill")).toBe("none");
    expect(plain.getAttribute("stroke")).toBe("currentColor");
    expect(plain.getAttribute("stroke-width")).toBe("1.8");
    expect(plain.getAttribute("stroke-linecap")).toBe("round");
    expect(plain.getAttribute("stroke-linejoin")).toBe("round");
    expect(plain.getAttribute("data-zarn-icon")).toBe("check");
    expect(plain.getAttribute("aria-hidden")).toBe("true");
    expect(plain.getAttribute("role")).toBeNull();

    const labelled = render("x", { size: "1.5em", "aria-label": "关闭" });
    expect(labelled.getAttribute("width")).toBe("1.5em");
    expect(labelled.getAttribute("role")).toBe("img");
    expect(labelled.getAttribute("aria-label")).toBe("关闭");
    expect(labelled.getAttribute("aria-hidden")).toBeNull();
  });

  it("turns an icon into a black-stroked data URL", () => {
    const url = iconDataUrl("minus");
    expect(url.startsWith('url("data:image/svg+xml,')).toBe(true);
    const svg = decodeURIComponent(url.slice('url("data:image/svg+xml,'.length, -2));
    expect(svg).toContain('stroke="#000"');
    expect(svg).toContain('<path d="M5 12h14"/>');
  });
});
