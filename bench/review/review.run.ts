// Times the review of a large structure comparison (500 tables × 40 fields) in chromium beside
// the same page with 10 tables (first paint of list and inspector, the list filled, a focus switch): interleaved pairs of fresh pages, min and median of each and
// of their ratio. Run by hand: `npm run bench:review` in frontend/ (ZARN_BENCH_PAIRS=n).
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import type { ViteDevServer } from "vite";
import { launchBrowser } from "../../tests/e2e/browser";
import { startHarness } from "../../tests/e2e/harnessServer";

const here = path.dirname(fileURLToPath(import.meta.url));
const pairs = Number(process.env.ZARN_BENCH_PAIRS ?? "7");
let server: ViteDevServer;
let browser: Browser;

beforeAll(async () => {
  server = await startHarness(path.relative(path.resolve(here, "../../tests/e2e"), here));
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

interface Sample {
  firstRender: number;
  fullList: number;
  switchFocus: number;
}

async function measure(tables: number): Promise<Sample> {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(server.resolvedUrls!.local[0] + "?fields=40&tables=" + tables);
  await page.waitForSelector("section[aria-label='差异对象']");
  type Review = { firstRender(): Promise<{ first: number; full: number }>; switchFocus(): Promise<number>; rows(): number };
  const render = await page.evaluate(() => (window as unknown as { review: Review }).review.firstRender());
  expect(await page.evaluate(() => (window as unknown as { review: Review }).review.rows())).toBe(tables);
  const switchFocus = await page.evaluate(() => (window as unknown as { review: Review }).review.switchFocus());
  await page.close();
  return { firstRender: render.first, fullList: render.full, switchFocus };
}

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
};
const ms = (n: number) => n.toFixed(1) + " ms";

it("reviews 500 tables × 40 fields beside 10 tables", { timeout: 600_000 }, async () => {
  // one warm-up pair so that module loading is not timed
  await measure(10);
  await measure(500);
  const small: Sample[] = [];
  const large: Sample[] = [];
  for (let i = 0; i < pairs; i++) {
    small.push(await measure(10));
    large.push(await measure(500));
  }
  const lines: string[] = [];
  for (const key of ["firstRender", "fullList", "switchFocus"] as const) {
    const a = small.map((s) => s[key]);
    const b = large.map((s) => s[key]);
    const ratios = b.map((v, i) => v / a[i]!);
    lines.push(
      `${key.padEnd(12)} 10 tables min ${ms(Math.min(...a))} median ${ms(median(a))} | ` +
        `500 tables min ${ms(Math.min(...b))} median ${ms(median(b))} | ` +
        `ratio min ${Math.min(...ratios).toFixed(2)} median ${median(ratios).toFixed(2)}`,
    );
  }
  console.log("difference review, " + pairs + " interleaved pairs\n" + lines.join("\n"));
});
