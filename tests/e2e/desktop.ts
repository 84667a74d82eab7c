import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { inflateSync } from "node:zlib";
import { sleep } from "./zarn";
import { launchWindow, waitUntil, type OpenOptions, type PageDriver, type Rect, type WindowEngine } from "./driver";

// The acceptance harness: the real zarn window on a private display with a window manager,
// worked as a user works it — pointer clicks and keys through X (xdotool), a screenshot of the
// whole screen (scrot) after every step, kept in the run's folder. What a screen shows is read
// back from the window's page through WebKitWebDriver, and from the screenshot's pixels.

export interface Screenshot {
  file: string;
  width: number;
  height: number;
  // The colour at a screen point, as [r, g, b].
  pixel(x: number, y: number): [number, number, number];
  // The share of a screen rectangle's pixels darker than this luminance (0-255).
  darkShare(box: Rect, below: number): number;
}

export interface Desktop {
  // The folder the screenshots are kept in.
  folder: string;
  // The window's page, for reading what it shows.
  page(): PageDriver;
  // Starts the program as the user "user" does (same home and data folder on every launch).
  launch(hash?: string): Promise<PageDriver>;
  // The visible zarn window's place on the screen.
  geometry(): { x: number; y: number; width: number; height: number };
  // Runs one step, then keeps a screenshot named after it, once the screen shows what the step
  // expects (if it says).
  step(name: string, body: () => Promise<void>, shows?: (shot: Screenshot) => Promise<boolean>): Promise<Screenshot>;
  click(selector: string): Promise<void>;
  clickButton(name: string): Promise<void>;
  // The same on the element a path of steps leads to (see Step), brought into view first.
  clickAt(...path: Step[]): Promise<void>;
  // Whether the path leads to a visible element now, and its text (innerText) once it does.
  shown(...path: Step[]): Promise<boolean>;
  textAt(...path: Step[]): Promise<string>;
  // Clicks into the field the path leads to, selects what it holds and types the text over it.
  fill(path: Step[], text: string): Promise<void>;
  // Opens the list of a select field and clicks the option of that text.
  choose(path: Step[], option: string): Promise<void>;
  // Answers the file chooser that a click opened for this file input with the file's path.
  chooseFile(input: string, file: string): Promise<void>;
  key(...keys: string[]): Promise<void>;
  type(text: string): Promise<void>;
  // Closes the window by its own close button, as a user quits, and waits until the program
  // has ended and its window is gone.
  closeWindow(): Promise<void>;
  stop(): Promise<void>;
}

// One step of a path to an element: a selector searched inside the element of the step
// before, and optionally the text the match holds ("=text" for the whole trimmed text).
export type Step = string | [selector: string, text: string];

// Runs in the page, on the first visible element at the end of the path: whether there is
// one, its text, or its box once it is enabled (brought into view first, as a user scrolls).
function probe(path: [string, string | null][], what: "found" | "box" | "text"): boolean | Rect | string | null {
  const shown = (e: Element) => {
    const box = e.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(e).visibility !== "hidden";
  };
  const holds = (e: Element, text: string | null) => {
    if (text === null) return true;
    const own = (e.textContent ?? "").trim();
    return text.startsWith("=") ? own === text.slice(1) || e.getAttribute("aria-label") === text.slice(1) : own.includes(text);
  };
  let scopes: Element[] = [document.documentElement];
  for (const [selector, text] of path) {
    scopes = scopes.flatMap((scope) => [...scope.querySelectorAll(selector)].filter((e) => shown(e) && holds(e, text)));
    if (scopes.length === 0) return what === "found" ? false : null;
  }
  const e = scopes[0]!;
  if (what === "found") return true;
  if (what === "text") return (e as HTMLElement).innerText;
  // A user waits for a disabled control to become usable before pressing it.
  if (e.closest("[disabled], [aria-disabled='true']")) return null;
  const before = e.getBoundingClientRect();
  if (before.top < 0 || before.bottom > innerHeight || before.left < 0 || before.right > innerWidth) {
    e.scrollIntoView({ block: "center", inline: "nearest" });
  }
  const r = e.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };
}

const toSteps = (path: Step[]): [string, string | null][] =>
  path.map((step) => (typeof step === "string" ? [step, null] : [step[0], step[1]]));

// Screenshots are kept under $ZARN_SCREENSHOT_DIR/acceptance, else in a new temporary folder.
function screenshotFolder(): string {
  const base = process.env.ZARN_SCREENSHOT_DIR;
  if (!base) return mkdtempSync(path.join(os.tmpdir(), "zarn-acceptance-"));
  const folder = path.join(path.resolve(base), "acceptance");
  mkdirSync(folder, { recursive: true });
  return folder;
}

// Reads the 8-bit RGB or RGBA PNG files that scrot writes.
export function readPng(file: string): Screenshot {
  const data = readFileSync(file);
  if (data.toString("latin1", 1, 4) !== "PNG") throw new Error(file + " is no PNG file");
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat: Buffer[] = [];
  for (let at = 8; at < data.length; ) {
    const length = data.readUInt32BE(at);
    const type = data.toString("latin1", at + 4, at + 8);
    const body = data.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = [body[8], body[9], body[10], body[11], body[12]];
      channels = colour === 2 ? 3 : colour === 6 ? 4 : 0;
      if (depth !== 8 || channels === 0 || interlace !== 0) throw new Error(file + ": not an 8-bit RGB(A) PNG");
    } else if (type === "IDAT") {
      idat.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  // Undo each row's filter (None, Sub, Up, Average, Paeth).
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]!;
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? pixels[y * stride + i - channels]! : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i]! : 0;
      const c = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels]! : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + i] = (row[i]! + predictor) & 0xff;
    }
  }
  return {
    file,
    width,
    height,
    pixel(x, y) {
      const at = Math.round(y) * stride + Math.round(x) * channels;
      return [pixels[at]!, pixels[at + 1]!, pixels[at + 2]!];
    },
    darkShare(box, below) {
      let dark = 0;
      let all = 0;
      for (let y = Math.ceil(box.y); y < box.y + box.height && y < height; y++) {
        for (let x = Math.ceil(box.x); x < box.x + box.width && x < width; x++) {
          const at = y * stride + x * channels;
          const luminance = 0.299 * pixels[at]! + 0.587 * pixels[at + 1]! + 0.114 * pixels[at + 2]!;
          if (luminance < below) dark++;
          all++;
        }
      }
      return all === 0 ? 0 : dark / all;
    },
  };
}

export async function openDesktop(): Promise<Desktop> {
  const engine: WindowEngine = await launchWindow({ windowManager: true });
  const env = { ...process.env, ...engine.display };
  const x = (...args: string[]) =>
    execFileSync("xdotool", args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  const folder = screenshotFolder();
  let current: PageDriver | undefined;
  let steps = 0;

  const windowId = () => {
    try {
      return x("search", "--onlyvisible", "--name", "^Zarn$").split("\n")[0] ?? "";
    } catch {
      return "";
    }
  };
  const geometry = () => {
    const id = windowId();
    if (!id) throw new Error("no zarn window on the screen");
    const values = Object.fromEntries(
      x("getwindowgeometry", "--shell", id)
        .split("\n")
        .map((line) => line.split("=") as [string, string]),
    );
    return { x: Number(values.X), y: Number(values.Y), width: Number(values.WIDTH), height: Number(values.HEIGHT) };
  };
  const page = () => {
    if (!current) throw new Error("the window is not open");
    return current;
  };
  // A real press and release at the middle of the element, in screen coordinates.
  const press = async (box: Rect) => {
    const at = geometry();
    x("mousemove", "--sync", String(Math.round(at.x + box.x + box.width / 2)), String(Math.round(at.y + box.y + box.height / 2)));
    x("click", "1");
  };

  // Where the element a path leads to is, once it can be used.
  const reach = (path: Step[]) =>
    waitUntil(path.map(String).join(" > "), async () => page().evaluate(probe, toSteps(path), "box") as Promise<Rect | null>);

  return {
    folder,
    page,
    geometry,
    async launch(hash = "") {
      const options: OpenOptions = { profile: "user" };
      current = await engine.open(hash, options);
      await waitUntil("the zarn window on the screen", async () => windowId());
      x("windowactivate", "--sync", windowId());
      return current;
    },
    async step(name, body, shows) {
      const file = path.join(folder, String(++steps).padStart(2, "0") + "-" + name + ".png");
      try {
        await body();
      } catch (error) {
        // What the screen showed when the step failed is kept too.
        execFileSync("scrot", ["-o", file.replace(/\.png$/, "-failed.png")], { env, stdio: "ignore" });
        throw error;
      }
      // The page may have changed before the window has drawn it: shoot until the screen shows
      // what the step expects of it.
      return waitUntil("the screen of step " + name, async () => {
        await current?.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        execFileSync("scrot", ["-o", file], { env, stdio: "ignore" });
        const shot = readPng(file);
        return !shows || (await shows(shot)) ? shot : null;
      });
    },
    click: async (selector) => press(await page().rect(selector)),
    clickAt: async (...path) => press(await reach(path)),
    shown: async (...path) => (await page().evaluate(probe, toSteps(path), "found")) === true,
    textAt: async (...path) => waitUntil(path.map(String).join(" > "), async () => page().evaluate(probe, toSteps(path), "text") as Promise<string | null>).then(String),
    async fill(path, text) {
      await press(await reach(path));
      const value = () => page().evaluate(() => (document.activeElement as HTMLInputElement | null)?.value ?? null);
      // Keys typed while the page is busy re-rendering can be lost: the field is typed again
      // until it holds the text.
      for (let attempt = 0; ; attempt++) {
        x("key", "--clearmodifiers", "ctrl+a", "BackSpace");
        if (text) x("type", "--delay", "25", text);
        try {
          // The page takes the keys at its own pace; it has taken them all once its value
          // stops changing.
          let last: string | null = null;
          for (;;) {
            const now = await value();
            if (now === text) break;
            if (now === last) throw new Error("keys lost");
            last = now;
            await sleep(400);
          }
          return;
        } catch (error) {
          if (attempt === 2) throw new Error("typed " + JSON.stringify(text) + ", the field holds " + JSON.stringify(await value()) + ": " + String(error));
        }
      }
    },
    async choose(path, option) {
      const selection = [...path, ".n-base-selection"];
      const chosen = async () => (await page().evaluate(probe, toSteps(selection), "text"))?.toString().trim() === option;
      const menuOpen = async () => (await page().evaluate(probe, toSteps([".n-base-select-menu"]), "found")) === true;
      await reach(selection);
      // A field that already holds the option is left as it is.
      if (await chosen()) return;
      for (let attempt = 0; ; attempt++) {
        await waitUntil("no option list open", async () => !(await menuOpen()));
        await press(await reach(selection));
        const item: Step[] = [[".n-base-select-option", "=" + option]];
        await reach(item);
        // The list slides in: the option is pressed once it stands still.
        await sleep(200);
        await press(await reach(item));
        try {
          await waitUntil("the choice of " + option, chosen, 3_000);
          // The list fades out over what lies below it, where the next press may go.
          await waitUntil("the option list gone", async () => !(await menuOpen()));
          return;
        } catch (error) {
          if (attempt === 2) throw error;
          if (await menuOpen()) x("key", "Escape");
        }
      }
    },
    // The engine answers file choosers itself while a driver drives the window, with the
    // files the driver gave the input: the chooser the click opened is answered that way.
    chooseFile: (input, file) => page().setInputFile(input, file),
    clickButton: async (name) => press(await page().buttonRect(name)),
    async key(...keys) {
      x("key", "--clearmodifiers", ...keys);
    },
    async type(text) {
      x("type", "--delay", "20", text);
    },
    async closeWindow() {
      await press(await reach(["[role=group][aria-label='窗口控制']", "button[aria-label='关闭']"]));
      await waitUntil("the window gone", async () => !windowId());
      // The driver's session ended with the program; the driver goes too.
      await current?.close();
      current = undefined;
    },
    async stop() {
      await current?.close();
      current = undefined;
      await engine.stop();
    },
  };
}
