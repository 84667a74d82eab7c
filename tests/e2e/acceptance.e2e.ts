import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openDesktop, type Desktop, type Screenshot } from "./desktop";
import { isVisible, waitUntil, waitVisible } from "./driver";

// Zarn as a user meets it: the real window under a window manager, worked through the pointer
// and the keyboard, with a screenshot of every step kept in the run's folder.
describe("the desktop, as a user works it", () => {
  let desktop: Desktop;

  beforeAll(async () => {
    desktop = await openDesktop();
  });

  afterAll(async () => {
    if (desktop) console.log("acceptance screenshots in " + desktop.folder);
    await desktop?.stop();
  });

  // The logo, a dark mark on the light top bar, is on the screen where the page has it: the
  // window shows the page as it is, not a blank or stale surface.
  const logoShown = async (shot: Screenshot) => {
    const logo = await desktop.page().rect(".logo");
    const at = desktop.geometry();
    return shot.darkShare({ ...logo, x: at.x + logo.x, y: at.y + logo.y }, 80) > 0.3;
  };

  it("opens the window on the whole screen, showing the sync page", async () => {
    const shot = await desktop.step(
      "window-opens",
      async () => {
        const page = await desktop.launch();
        await waitVisible(page, "nav[aria-label='主导航']");
        await waitUntil("the window maximised", async () => desktop.geometry().width === 1400);
      },
      logoShown,
    );
    const page = desktop.page();
    expect(desktop.geometry()).toEqual({ x: 0, y: 0, width: 1400, height: 900 });
    expect([shot.width, shot.height]).toEqual([1400, 900]);
    expect(await page.title()).toBe("Zarn · 同步");
    expect(await isVisible(page, "[role=group][aria-label='窗口控制']")).toBe(true);
    expect(await isVisible(page, "header .new-connection")).toBe(true);
    // nothing dark where the page has only the light work area
    const main = await page.rect("main");
    expect(shot.darkShare({ x: main.x + 200, y: main.y + 200, width: 200, height: 200 }, 80)).toBe(0);
  });

  it("moves between pages with the pointer and the keyboard", async () => {
    const page = desktop.page();
    await desktop.step("versions-by-pointer", async () => {
      await desktop.clickButton("版本");
      await waitUntil("the versions page", async () => (await page.title()) === "Zarn · 版本");
    });
    expect(await page.evaluate(() => location.hash)).toBe("#/versions");
    // The clicked rail button keeps the focus; the next one is a Tab away.
    await desktop.step("rules-by-keys", async () => {
      await desktop.key("Tab");
      await desktop.key("Return");
      await waitUntil("the rules page", async () => (await page.title()) === "Zarn · 规则");
    });
    expect(await page.evaluate(() => document.querySelector("main")?.getAttribute("aria-label"))).toBe("规则");
  });
});
