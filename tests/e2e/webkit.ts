import { spawn, type ChildProcess } from "node:child_process";
import { freePort, sleep } from "./zarn";

// WebKitGTK through Debian's WebKitWebDriver (webkit2gtk-driver), driving the desktop window
// itself: started with ZARN_WINDOW_AUTOMATION=1, its web view accepts the driver's session.
// A small W3C WebDriver client over fetch: the page tests need navigation, scripts, element
// clicks, cookies and screenshots.

// The W3C element reference key.
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export type ElementRef = { [ELEMENT]: string };

export class WebDriverError extends Error {
  constructor(
    readonly error: string,
    message: string,
  ) {
    super(error + ": " + message);
  }
}

export class WebDriverSession {
  constructor(
    private readonly server: string,
    readonly id: string,
  ) {}

  async command<T>(method: "GET" | "POST" | "DELETE", path: string, body?: unknown): Promise<T> {
    const answer = await fetch(this.server + "/session/" + this.id + path, {
      method,
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = (await answer.json()) as { value: T & { error?: string; message?: string } };
    if (!answer.ok) throw new WebDriverError(reply.value?.error ?? String(answer.status), reply.value?.message ?? "");
    return reply.value;
  }

  navigate(url: string) {
    return this.command<null>("POST", "/url", { url });
  }

  // The function's text runs in the page with the arguments as given (element references
  // arrive as elements, and elements returned come back as references).
  execute<T>(fn: string, args: unknown[] = []): Promise<T> {
    return this.command<T>("POST", "/execute/sync", { script: "return (" + fn + ").apply(null, arguments);", args });
  }

  click(element: ElementRef) {
    return this.command<null>("POST", "/element/" + element[ELEMENT] + "/click", {});
  }

  // Keys typed into an element; into a file input, the path of the file it is to hold.
  sendKeys(element: ElementRef, text: string) {
    return this.command<null>("POST", "/element/" + element[ELEMENT] + "/value", { text });
  }

  addCookie(cookie: object) {
    return this.command<null>("POST", "/cookie", { cookie });
  }

  deleteCookie(name: string) {
    return this.command<null>("DELETE", "/cookie/" + encodeURIComponent(name));
  }

  title() {
    return this.command<string>("GET", "/title");
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from(await this.command<string>("GET", "/screenshot"), "base64");
  }

  setWindowRect(width: number, height: number) {
    return this.command<unknown>("POST", "/window/rect", { width, height });
  }

  close() {
    return this.command<null>("DELETE", "");
  }
}

export interface WebKitDriver {
  // Starts the program with these arguments and drives its web view (one session at a time).
  newSession(browser: { binary: string; args: string[] }): Promise<WebDriverSession>;
  stop(): Promise<void>;
}

// Starts WebKitWebDriver on a free loopback port with the given environment (the display and
// throwaway home the program runs in).
export async function launchWebKitDriver(env: NodeJS.ProcessEnv): Promise<WebKitDriver> {
  const port = await freePort();
  const server = "http://127.0.0.1:" + port;
  let child: ChildProcess;
  try {
    // Its own process group, so that the program it starts ends with it.
    child = spawn("WebKitWebDriver", ["--host=127.0.0.1", "--port=" + port], {
      env,
      detached: true,
      stdio: ["ignore", "ignore", "pipe"],
    });
  } catch (e) {
    throw new Error("cannot start WebKitWebDriver (scripts/setup installs webkit2gtk-driver): " + String(e));
  }
  let errors = "";
  child.stderr!.on("data", (chunk: Buffer) => (errors += chunk.toString()));
  const started = new Promise<never>((_, reject) => {
    child.once("error", (e) =>
      reject(new Error("cannot start WebKitWebDriver (scripts/setup installs webkit2gtk-driver): " + e.message)),
    );
  });
  const group = (signal: NodeJS.Signals | 0) => {
    try {
      process.kill(-child.pid!, signal);
      return true;
    } catch {
      return false;
    }
  };
  const orphan = () => group("SIGKILL");
  process.once("exit", orphan);
  // Ends the driver and every process of its group, and waits until they are gone: they
  // write caches under the throwaway home that is removed next.
  const stop = async () => {
    process.off("exit", orphan);
    if (child.pid === undefined) return;
    group("SIGTERM");
    const until = Date.now() + 10_000;
    while (group(0)) {
      if (Date.now() > until) group("SIGKILL");
      await sleep(50);
    }
  };
  const until = Date.now() + 20_000;
  const ready = async () => {
    for (;;) {
      if (child.exitCode !== null) throw new Error("WebKitWebDriver ended at start-up: " + errors.trim());
      if (Date.now() > until) throw new Error("WebKitWebDriver did not answer on " + server + ": " + errors.trim());
      const status = await fetch(server + "/status").catch(() => null);
      if (status?.ok) return;
      await sleep(100);
    }
  };
  try {
    await Promise.race([ready(), started]);
  } catch (error) {
    await stop();
    throw error;
  }

  return {
    async newSession(browser) {
      const answer = await fetch(server + "/session", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({
          capabilities: {
            alwaysMatch: { "webkitgtk:browserOptions": browser },
          },
        }),
      });
      const reply = (await answer.json()) as { value: { sessionId?: string; error?: string; message?: string } };
      if (!answer.ok || !reply.value.sessionId) {
        throw new WebDriverError(reply.value.error ?? String(answer.status), reply.value.message ?? errors.trim());
      }
      return new WebDriverSession(server, reply.value.sessionId);
    },
    stop,
  };
}
