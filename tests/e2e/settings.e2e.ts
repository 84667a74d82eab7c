import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { engines, isVisible, launchEngine, textOf, waitVisible, type Engine, type PageDriver } from "./driver";
import { launchZarn, type Zarn } from "./zarn";

let zarn: Zarn;
let browser: Browser;

beforeAll(async () => {
  zarn = await launchZarn();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await zarn?.stop();
});

// The folder picker opens a system dialog that a test cannot answer, so the page gets one
// that answers with a named folder or, when told to, as a cancelled dialog.
function folderPicker() {
  const w = window as unknown as Record<string, unknown>;
  w.showDirectoryPicker = async () => {
    if (w.pickerCancels) throw new DOMException("The user aborted a request.", "AbortError");
    return { name: "回执", kind: "directory" };
  };
}

async function openSettings(init?: () => void): Promise<Page> {
  const context = await zarn.context(browser);
  const page = await context.newPage();
  if (init) await page.addInitScript(init);
  await page.goto(zarn.base + "/#/settings");
  await page.getByRole("radiogroup", { name: "颜色模式" }).waitFor();
  return page;
}

const theme = (page: Page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const checkedMode = (page: Page) =>
  page.getByRole("radiogroup", { name: "颜色模式" }).getByRole("radio", { checked: true }).getAttribute("data-mode");

describe("settings page", () => {
  it("keeps the chosen colour mode across reloads and moves through the cards by keyboard", async () => {
    const page = await openSettings();
    const modes = page.getByRole("radiogroup", { name: "颜色模式" });
    await modes.getByRole("radio", { name: "深色" }).click();
    expect(await theme(page)).toBe("dark");
    await page.reload();
    await modes.waitFor();
    expect(await checkedMode(page)).toBe("dark");
    expect(await theme(page)).toBe("dark");
    expect(await page.evaluate(() => localStorage.getItem("zarn.theme"))).toBe("dark");

    // Only the selected card is in the tab order; arrows wrap and the new card takes the focus.
    expect(await modes.locator("[tabindex='0']").getAttribute("data-mode")).toBe("dark");
    await modes.getByRole("radio", { name: "深色" }).focus();
    await page.keyboard.press("ArrowRight");
    expect(await checkedMode(page)).toBe("system");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-mode"))).toBe("system");
    await page.keyboard.press("ArrowUp");
    expect(await checkedMode(page)).toBe("dark");
    await page.keyboard.press("Home");
    expect(await checkedMode(page)).toBe("system");
    await page.keyboard.press("Control+End");
    expect(await checkedMode(page)).toBe("system");
    await page.keyboard.press("End");
    expect(await theme(page)).toBe("dark");
    await modes.getByRole("radio", { name: "浅色" }).click();
    expect(await theme(page)).toBe("light");
    await page.context().close();
  });

  it("keeps the save folder across page switches and forgets it on request", async () => {
    const page = await openSettings(folderPicker);
    await page.getByRole("button", { name: "常规" }).click();
    const place = page.getByTestId("save-folder");
    expect(await place.textContent()).toBe("浏览器的默认下载位置");

    await page.evaluate(() => ((window as unknown as Record<string, unknown>).pickerCancels = true));
    await page.getByRole("button", { name: "选择目录" }).click();
    await page.waitForTimeout(300);
    expect(await page.locator(".n-message").count()).toBe(0);
    expect(await place.textContent()).toBe("浏览器的默认下载位置");

    await page.evaluate(() => ((window as unknown as Record<string, unknown>).pickerCancels = false));
    await page.getByRole("button", { name: "选择目录" }).click();
    await page.getByText("本次会话保存到「回执」").waitFor();
    expect(await place.textContent()).toBe("回执");

    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "同步" }).click();
    await page.locator("[data-page='settings'][aria-current='page']").waitFor({ state: "detached" });
    await page.locator("nav[aria-label='主导航'] [data-page='settings']").click();
    expect(await place.textContent()).toBe("回执");

    await page.getByRole("button", { name: "使用默认位置" }).click();
    expect(await place.textContent()).toBe("浏览器的默认下载位置");
    await page.context().close();
  });

  it("shows a build without an update key as such and offers no check, fetch or offline import", async () => {
    const page = await openSettings();
    await page.getByRole("button", { name: "常规" }).click();
    const version = page.getByTestId("update-version");
    await version.waitFor();
    expect(await version.textContent()).toMatch(/^当前版本 \d+\.\d+\.\d+ · 此构建未配置更新公钥$/);
    expect(await page.getByRole("button", { name: "检查更新" }).count()).toBe(0);
    expect(await page.getByText("离线更新").count()).toBe(0);
    expect(await page.getByText("自动检查").count()).toBe(0);
    // The service refuses an offline import on such a build whatever the page sends.
    const refusal = await page.evaluate(async () => {
      const response = await fetch("/api/v1/updates/offline", { method: "POST", body: new FormData() });
      return [response.status, ((await response.json()) as { code: string }).code];
    });
    expect(refusal).toEqual([409, "UPDATE_NOT_CONFIGURED"]);
    await page.context().close();
  });
});

// The service with a signed 1.0.6 on offer from a loopback HTTPS server, built beside the
// program (tests/update_page); it serves the same built page.
const buildDir = path.resolve(path.dirname(process.env.ZARN_EXECUTABLE ?? "."), "..");
const updateService = path.join(buildDir, "tests", "zarn_update_page_service");

interface UpdateService {
  base: string;
  secret: string;
  manifest: string;
  artifact: string;
  filename: string;
  stop(): Promise<void>;
}

async function startUpdateService(): Promise<UpdateService> {
  const root = mkdtempSync(path.join(os.tmpdir(), "zarn-e2e-update-"));
  const dataDir = path.join(root, "data");
  const child: ChildProcess = spawn(updateService, [path.join(buildDir, "desktop", "dist"), dataDir], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const line = await new Promise<string>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", resolve);
    child.once("exit", (code) => reject(new Error("the update service ended early (" + code + ")")));
  });
  const info = JSON.parse(line) as { address: string; manifest: string; artifact: string; filename: string };
  return {
    base: "http://" + info.address,
    secret: readFileSync(path.join(dataDir, "session.secret"), "utf8").trim(),
    manifest: info.manifest,
    artifact: info.artifact,
    filename: info.filename,
    async stop() {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.stdin!.end();
      await ended;
      rmSync(root, { recursive: true, force: true });
    },
  };
}

describe.skipIf(!existsSync(updateService))("settings page with an update on offer", () => {
  let service: UpdateService;
  beforeAll(async () => {
    service = await startUpdateService();
  });
  afterAll(async () => {
    await service?.stop();
  });

  it("checks, fetches and imports a signed update and keeps the staged one when an import fails", async () => {
    const context = await browser.newContext();
    await context.addCookies([
      { name: "zarn_session", value: service.secret, url: service.base, httpOnly: true, sameSite: "Strict" },
    ]);
    const page = await context.newPage();
    await page.goto(service.base + "/#/settings");
    await page.getByRole("button", { name: "常规" }).click();
    await page.getByTestId("update-version").waitFor();
    expect(await page.getByTestId("update-version").textContent()).toBe("当前版本 1.0.5");
    const notice = page.locator(".notice");

    await page.getByRole("button", { name: "检查更新" }).click();
    await page.getByRole("heading", { name: "Zarn 1.0.6" }).waitFor();
    expect(await page.getByText(service.filename).count()).toBe(1);
    expect(await page.getByRole("img", { name: "有可用更新" }).count()).toBe(1);

    await page.getByRole("button", { name: "获取已签名的更新" }).click();
    await page.getByText("更新文件已通过签名及 SHA-256 校验。").waitFor();
    await page.getByText("已校验版本 1.0.6").waitFor();
    expect(await page.getByRole("button", { name: "安装并重启" }).isEnabled()).toBe(true);

    const verify = page.getByRole("button", { name: "校验文件" });
    expect(await verify.isDisabled()).toBe(true);
    await page.getByLabel("签名清单").setInputFiles(service.artifact);
    expect(await verify.isDisabled()).toBe(true);
    await page.getByLabel("发行文件").setInputFiles(service.artifact);
    await verify.click();
    await page.getByText("无法验证清单签名、发行序号或平台，或者该版本不高于当前版本。").waitFor();
    expect(await page.getByText("已校验版本 1.0.6").count()).toBe(1);

    await page.getByLabel("签名清单").setInputFiles(service.manifest);
    await verify.click();
    await page.getByText("离线更新文件已通过签名及 SHA-256 校验。").waitFor();
    expect(await notice.count()).toBe(1);
    await context.close();
  });
});

// The page in both engines, through the driver: the colour mode by pointer and keyboard, kept
// across a reload; where files are saved, and what the page offers where no folder can be chosen.
describe.each(engines)("settings page in %s", (name) => {
  let engine: Engine;
  let page: PageDriver;
  const checked = () => page.evaluate(() => document.querySelector("[role=radiogroup] [aria-checked=true]")?.getAttribute("data-mode"));
  const themeNow = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-mode"));

  beforeAll(async () => {
    engine = await launchEngine(name);
    page = await engine.open("#/settings");
    await waitVisible(page, "[role=radiogroup][aria-label='颜色模式']");
  });

  afterAll(async () => {
    await page?.close();
    await engine?.stop();
  });

  it("keeps the chosen colour mode across reloads and moves through the cards by keyboard", async () => {
    await page.clickText("[role=radio]", "深色");
    expect(await themeNow()).toBe("dark");
    await page.goto("#/settings");
    await waitVisible(page, "[role=radiogroup][aria-label='颜色模式']");
    expect(await checked()).toBe("dark");
    expect(await themeNow()).toBe("dark");

    await page.evaluate(() => (document.querySelector("[role=radio][data-mode=dark]") as HTMLElement).focus());
    await page.press("ArrowRight");
    expect(await checked()).toBe("system");
    expect(await focused()).toBe("system");
    await page.press("ArrowUp");
    expect(await checked()).toBe("dark");
    await page.press("Home");
    expect(await checked()).toBe("system");
    await page.press("End");
    expect(await themeNow()).toBe("dark");
    await page.clickText("[role=radio]", "浅色");
    expect(await themeNow()).toBe("light");
  });

  it("says where files are saved, and offers a folder only where one can be chosen", async () => {
    await page.clickButton("常规");
    await waitVisible(page, "[data-testid=save-folder]");
    const picker = await page.evaluate(() => typeof (window as unknown as Record<string, unknown>).showDirectoryPicker === "function");
    if (picker) {
      expect(await textOf(page, "[data-testid=save-folder]")).toBe("浏览器的默认下载位置");
      expect(await isVisible(page, "button@选择目录")).toBe(true);
    } else {
      // WebKitGTK has no folder picker: the window names its download folder and shows no dead button
      expect(name).toBe("window");
      expect(await textOf(page, "[data-testid=save-folder]")).toBe("系统的下载文件夹");
      expect(await textOf(page, "[data-testid=save-folder-note]")).toBe("此窗口不能选择保存目录，文件保存到系统的下载文件夹，同名文件自动编号。");
      expect(await isVisible(page, "button@选择目录")).toBe(false);
    }
  });
});
