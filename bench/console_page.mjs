// Console page figures in Chromium with the browser's performance API:
//  - first paint and first full render of the page with 100 saved backups (a real agent);
//  - a folder of 100,000 entries: the time to load each page of 500, and frame times while
//    scrolling through all of it, with the number of rows that exist in the document.
//   node bench/console_page.mjs      (FH_AGENT picks the agent; default build/bench, then build/debug)
import { mkdtempSync, mkdirSync, rmSync, existsSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import path from "node:path";
import { root, startAgent, writeFreshConfig, launchChromium } from "../tests/browser/agent.mjs";

const agentBin =
  process.env.FH_AGENT ||
  [path.join(root, "build/bench/bin/fhagent"), path.join(root, "build/debug/bin/fhagent")].find((p) => existsSync(p));

const tmp = mkdtempSync(path.join(tmpdir(), "fhbench-"));
const folders = path.join(tmp, "folders");
for (let i = 0; i < 100; i++) mkdirSync(path.join(folders, "folder-" + String(i).padStart(3, "0")), { recursive: true });
const started = startAgent(agentBin, writeFreshConfig(tmp), "bench-" + randomBytes(8).toString("hex"));
const agent = started.child;
const launchUrl = await started.url;
const origin = new URL(launchUrl).origin;
const token = new URL(launchUrl).searchParams.get("token");
const headers = { "X-Fernhollow-Token": token, "Content-Type": "application/json" };
const paths = Array.from({ length: 100 }, (_, i) => path.join(folders, "folder-" + String(i).padStart(3, "0")));
for (const [p, body] of [
  ["/api/selection", { action: "select", paths }],
  ["/api/sources", { cron: "0 2 * * 0", catchup: false }],
  ["/api/selection", { action: "clear" }],
]) {
  const r = await fetch(origin + p, { method: "POST", headers, body: JSON.stringify(body) });
  if (!r.ok) throw new Error(p + " → " + r.status + " " + (await r.text()));
}

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

// First paint, five loads; the page's own work ends when the backups list shows 100 cards.
const paint = [];
const full = [];
for (let round = 0; round < 5; round++) {
  await page.goto(round === 0 ? launchUrl : origin + "/");
  await page.waitForFunction(() => document.querySelectorAll(".backup").length === 100);
  const t = await page.evaluate(() => ({
    fcp: (performance.getEntriesByName("first-contentful-paint")[0] || {}).startTime,
    full: performance.now(),
  }));
  paint.push(t.fcp);
  full.push(t.full);
}
console.log(
  "first contentful paint with 100 backups: median " + median(paint).toFixed(0) + " ms (" + paint.map((x) => x.toFixed(0)).join(", ") + ")"
);
console.log("100 backup cards rendered: median " + median(full).toFixed(0) + " ms after navigation start");

// A folder of 100,000 entries, served from memory so that the figure is the page's own.
const big = "/bench-folder";
const total = 100000;
await page.route("**/api/fs/roots", (r) => r.fulfill({ json: { roots: [{ name: big, path: big, state: "unchecked" }] } }));
await page.route("**/api/fs/list?*", (r) => {
  const u = new URL(r.request().url());
  const offset = Number(u.searchParams.get("offset"));
  const limit = Number(u.searchParams.get("limit"));
  const entries = [];
  for (let i = offset; i < Math.min(total, offset + limit); i++) {
    const name = "file-" + String(i).padStart(6, "0") + ".dat";
    entries.push({ name, path: big + "/" + name, isDir: false, size: i * 17, state: "unchecked" });
  }
  r.fulfill({ json: { entries, total, offset } });
});
await page.goto(origin + "/");
await page.locator(`#tree .row[data-path="${big}"] .chev`).click();
await page.waitForFunction(() => tree.flat.length > 1);
const pageTimes = await page.evaluate(async () => {
  const times = [];
  for (;;) {
    const more = tree.flat.find((n) => n.kind === "more");
    if (!more) break;
    const t0 = performance.now();
    await loadMore(more);
    times.push(performance.now() - t0);
  }
  return times;
});
console.log(
  "folder of " + total + " entries: " + pageTimes.length + " more pages of 500, median " + median(pageTimes).toFixed(1) +
    " ms, slowest " + Math.max(...pageTimes).toFixed(1) + " ms each (load, flatten and render)"
);
const scroll = await page.evaluate(async () => {
  const el = tree.el;
  const frames = [];
  let rows = 0;
  let last = performance.now();
  const step = el.clientHeight * 3;
  while (el.scrollTop + el.clientHeight < el.scrollHeight) {
    el.scrollTop += step;
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    frames.push(now - last);
    last = now;
    rows = Math.max(rows, el.querySelectorAll(".row").length);
  }
  frames.sort((a, b) => a - b);
  return {
    frames: frames.length,
    median: frames[Math.floor(frames.length / 2)],
    p99: frames[Math.floor(frames.length * 0.99)],
    worst: frames[frames.length - 1],
    rows,
  };
});
console.log(
  "scrolling it end to end: " + scroll.frames + " frames, median " + scroll.median.toFixed(1) + " ms, 99th percentile " +
    scroll.p99.toFixed(1) + " ms, worst " + scroll.worst.toFixed(1) + " ms; at most " + scroll.rows + " rows in the document"
);

await browser.close();
agent.kill("SIGTERM");
await new Promise((r) => agent.once("exit", r));
rmSync(tmp, { recursive: true, force: true });
