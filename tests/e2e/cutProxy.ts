import { spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { stopProcess } from "./zarn";

// The apply tests' cut proxy (tests/cut_proxy_app, built beside the program) in front of a
// PostgreSQL-protocol server: it forwards a loopback port and, once armed, drops the link at
// the next COMMIT.
export interface CutProxy {
  port: string;
  arm(cut: "after" | "before"): Promise<void>;
  stop(): Promise<void>;
}

export async function startCutProxy(host: string, port: string): Promise<CutProxy> {
  const build = path.resolve(path.dirname(process.env.ZARN_EXECUTABLE ?? "."), "..");
  const child = spawn(path.join(build, "tests", "zarn_cut_proxy"), ["postgres", host, port], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout! })[Symbol.asyncIterator]();
  const next = async () => {
    const line = await lines.next();
    if (line.done) throw new Error("the cut proxy ended");
    return line.value as string;
  };
  return {
    port: await next(),
    async arm(cut) {
      child.stdin!.write(cut + "\n");
      const answer = await next();
      if (answer !== "armed") throw new Error("the cut proxy answered " + answer);
    },
    async stop() {
      child.stdin!.end();
      await stopProcess(child);
    },
  };
}
