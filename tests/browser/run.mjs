// The console page in Chromium against a real agent with real Kopia: each step is what a person
// does in the page, checked in the page and on disk. Screenshots (light and dark) go to
// build/browser-artifacts/. Prints "N passed, N failed" last.
//   node tests/browser/run.mjs [--keep]
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync, rmSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { startResponder, service } from "./mdns-responder.mjs";
import { root, startAgent as startAgentOn, writeFreshConfig, launchChromium } from "./agent.mjs";

const require = createRequire(import.meta.url);
const axePath = require.resolve("axe-core/axe.min.js");
const artifacts = path.join(root, "build/browser-artifacts");
const agentBin = process.env.FH_AGENT || path.join(root, "build/debug/bin/fhagent");
const peerBin = process.env.FH_CONTROL_PEER || path.join(root, "build/debug/bin/fh_control_peer_main");
const keep = process.argv.includes("--keep");

// ---- fixture on disk ----

const tmp = mkdtempSync(path.join(tmpdir(), "fhweb-"));
const dirs = {
  big: path.join(tmp, "big"),
  data: path.join(tmp, "data"),
  home: path.join(tmp, "home", "ann"),
  modes: path.join(tmp, "modes"),
  restored: path.join(tmp, "restored"),
  state: path.join(tmp, "state"),
};
mkdirSync(dirs.big, { recursive: true });
for (let i = 0; i < 1200; i++) writeFileSync(path.join(dirs.big, "f" + String(i).padStart(4, "0") + ".txt"), "x");
mkdirSync(path.join(dirs.data, "docs"), { recursive: true });
mkdirSync(path.join(tmp, "configured"), { recursive: true });
writeFileSync(path.join(tmp, "configured", "readme.txt"), "kept by the configuration file\n");
const helloText = "hello from the backup " + randomBytes(4).toString("hex") + "\n";
writeFileSync(path.join(dirs.data, "docs", "hello.txt"), helloText);
writeFileSync(path.join(dirs.data, "notes.txt"), "notes\n");
// Incompressible bytes in several files and an upload limit (below), so that the backup lasts
// several seconds on any machine and the page shows its progress on the way.
for (let i = 0; i < 24; i++) writeFileSync(path.join(dirs.data, "blob" + i + ".bin"), randomBytes(500 * 1000));
for (const n of ["Desktop", "Documents"]) mkdirSync(path.join(dirs.home, n), { recursive: true });
const modeNames = ["m-daily", "m-hours", "m-hourly", "m-weekly", "m-cron"];
for (const m of modeNames) mkdirSync(path.join(dirs.modes, m), { recursive: true });

// Backup servers announced on a multicast group and port of the test's own, where the agent's
// "Scan" is pointed by its configuration; nothing from the real network answers there.
const scanned = [
  { name: "Office Backup", host: "backup-box.local.", ip: "127.0.0.1", port: 9443 },
  { name: "Lab NAS in the second-floor server room, rack 3", host: "lab-nas.local.", ip: "192.0.2.77", port: 8000 },
];
let responder = await startResponder("239.255.70.1", scanned);

const config = {
  repoBaseDir: path.join(tmp, "repo"),
  stateDB: path.join(dirs.state, "state.db"),
  sources: [
    {
      id: "config-docs",
      name: "Config docs",
      paths: [path.join(tmp, "configured")],
      schedule: { cron: "0 3 * * 0", catchup: false },
      retention: { daily: 7 },
    },
  ],
  console: { addr: "127.0.0.1:0", endpointFile: path.join(tmp, "console.json"), discoveryAddr: responder.addr },
  // 1 MB a second. Kopia lets the first six seconds' worth through at once (a tenth of its
  // one-minute window), so the 12 MB of "data" take about six seconds more, whatever the machine.
  reliability: { throttle: { maxMbps: 8 } },
};
writeFileSync(path.join(tmp, "agent.json"), JSON.stringify(config, null, 2));

// ---- agent ----

// Without a passphrase the agent starts in set-up mode, waiting to be connected to a server.
const startAgent = (configFile, passphrase) => startAgentOn(agentBin, configFile, passphrase);

// The control-plane test peer with its WebDAV storage; resolves to the line it prints once it
// listens (its address, an enrolment code for 127.0.0.1, the storage folder). It stops when its
// stdin closes.
function startPeer(workDir) {
  const child = spawn(peerBin, [workDir], { stdio: ["pipe", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  const ready = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)));
    });
    child.on("error", (e) => reject(new Error("cannot start " + peerBin + ": " + e.message)));
    child.on("exit", (code) => reject(new Error("the control peer exited with " + code + ":\n" + log)));
    setTimeout(() => reject(new Error("the control peer printed nothing in 30 s:\n" + log)), 30000);
  });
  return { child, ready };
}

async function until(what, cond, ms) {
  const t0 = Date.now();
  while (!cond()) {
    if (Date.now() - t0 > ms) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// ---- runner ----

const results = [];
async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, true]);
    console.log("ok   " + name + " (" + (Date.now() - t0) + " ms)");
  } catch (err) {
    results.push([name, false]);
    // A failed step must not leave its dialog over the next one.
    if (page) await page.evaluate(() => document.querySelectorAll(".modal").forEach((d) => (d.hidden = true))).catch(() => {});
    console.log("FAIL " + name + "\n     " + String(err && err.stack ? err.stack : err).split("\n").slice(0, 6).join("\n     "));
  }
}

async function axeCheck(page, label) {
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.addScriptTag({ path: axePath });
  const r = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const bad = r.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  const text = bad.map(
    (v) =>
      v.id + " (" + v.impact + "): " + v.nodes.map((n) => n.target.join(" ") + " — " + (n.failureSummary || "").replace(/\s+/g, " ")).slice(0, 3).join(", ")
  );
  assert.deepEqual(text, [], label + ": accessibility violations");
}

// Screenshot and accessibility check in both colour schemes.
async function capture(page, name) {
  const whole = name.startsWith("main") || name === "no-token"; // dialogs cover the view only
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(artifacts, name + "-" + scheme + ".png"), fullPage: whole });
    await axeCheck(page, name + " (" + scheme + ")");
  }
  await page.emulateMedia({ colorScheme: "light" });
}

// Brings the tree row of `p` into view (rows outside the view do not exist) and returns it.
async function treeRow(page, p) {
  const found = await page.evaluate((p) => {
    const i = tree.flat.findIndex((n) => n.path === p);
    if (i < 0) return false;
    tree.el.scrollTop = Math.max(0, i * ROW_HEIGHT - 100);
    renderTree();
    return true;
  }, p);
  assert.ok(found, "no tree row for " + p);
  return page.locator(`#tree .row[data-path="${p}"]`);
}

// Opens each folder from the root down to `p`.
async function openPath(page, p) {
  const parts = p.split("/").filter(Boolean);
  let cur = "/";
  for (let i = 0; i <= parts.length; i++) {
    const row = await treeRow(page, cur);
    if ((await row.getAttribute("aria-expanded")) !== "true") {
      await row.locator(".chev").click();
      await page.waitForFunction((c) => tree.flat.some((n) => n.parent && n.parent.path === c), cur);
    }
    if (i < parts.length) cur = cur === "/" ? "/" + parts[i] : cur + "/" + parts[i];
  }
}

const checked = (page, p) => treeRow(page, p).then((r) => r.getAttribute("aria-checked"));

function card(page, name) {
  return page.locator(".backup").filter({ has: page.locator(".backup-name", { hasText: new RegExp("^" + name + "$") }) });
}

let agent = null;
let setupAgent = null;
let connectAgent = null;
let peer = null;
let browser = null;
let page = null;

async function main() {
  mkdirSync(artifacts, { recursive: true });
  agent = startAgent(path.join(tmp, "agent.json"), "browser-test-" + randomBytes(8).toString("hex"));
  const launchUrl = await agent.url;
  const origin = new URL(launchUrl).origin;
  const token = new URL(launchUrl).searchParams.get("token");
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  page = await context.newPage();
  const apiCall = async (method, p, body) => {
    const r = await page.request.fetch(origin + p, {
      method,
      headers: { "X-Fernhollow-Token": token },
      data: body,
    });
    assert.ok(r.ok(), method + " " + p + " → " + r.status() + " " + (await r.text()));
    return r.json();
  };
  page.on("pageerror", (e) => console.log("     page error: " + e.message));

  await step("the token leaves the address bar and survives a reload", async () => {
    await page.goto(launchUrl);
    await page.locator('#tree .row[data-path="/"]').waitFor();
    assert.equal(page.url(), origin + "/");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("fh_token")), token);
    await page.reload();
    await page.locator('#tree .row[data-path="/"]').waitFor();
    assert.ok(await page.locator("#locked").isHidden());
  });

  await step("an address without the token shows how to open the console", async () => {
    const other = await context.newPage();
    await other.goto(origin + "/");
    await other.locator("#locked").waitFor();
    assert.ok(await other.locator("#app").isHidden());
    assert.match(await other.locator("#locked").innerText(), /Open the console from the Fernhollow icon/);
    await capture(other, "no-token");
    // An old token (the agent restarted since) is refused the same way.
    await other.goto(origin + "/?token=" + "0".repeat(64));
    await other.locator("#locked").waitFor();
    assert.equal(other.url(), origin + "/");
    await other.close();
  });

  await step("a folder of 1,200 entries loads in pages of 500", async () => {
    const offsets = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.pathname === "/api/fs/list" && u.searchParams.get("path") === dirs.big)
        offsets.push(u.searchParams.get("offset") + "+" + u.searchParams.get("limit"));
    });
    await openPath(page, dirs.big);
    // The row after the last loaded child of the folder.
    const afterLast = async (name) => {
      const row = await treeRow(page, path.join(dirs.big, name));
      const i = Number(await row.getAttribute("data-index"));
      return page.locator("#tree-row-" + (i + 1));
    };
    const lastLoaded = () => page.evaluate((p) => tree.flat.find((n) => n.path === p).children.at(-1).name, dirs.big);
    assert.equal(await lastLoaded(), "f0499.txt");
    assert.equal(await (await afterLast("f0499.txt")).innerText(), "↓ load more…");
    // Down to the load-more row and Enter; the next time a click.
    await (await treeRow(page, path.join(dirs.big, "f0499.txt"))).locator(".name").click();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForFunction((p) => tree.flat.find((n) => n.path === p).children.length === 1000, dirs.big);
    assert.equal(await (await afterLast("f0999.txt")).innerText(), "↓ load more…");
    await (await afterLast("f0999.txt")).click();
    await page.waitForFunction((p) => tree.flat.find((n) => n.path === p).children.length === 1200, dirs.big);
    assert.equal(await lastLoaded(), "f1199.txt");
    assert.notEqual(await (await afterLast("f1199.txt")).innerText(), "↓ load more…");
    assert.equal(await page.locator("#tree .row.more").count(), 0);
    assert.deepEqual(offsets, ["0+500", "500+500", "1000+500"]);
    // Only the rows in view exist.
    const rows = await page.locator("#tree .row").count();
    assert.ok(rows > 10 && rows < 80, "rows in the document: " + rows);
    // Left from a file goes to its folder, Left again closes it, Right opens it again.
    const active = () => page.evaluate(() => document.getElementById(tree.el.getAttribute("aria-activedescendant")).dataset.path);
    await (await treeRow(page, path.join(dirs.big, "f0010.txt"))).locator(".name").click();
    await page.keyboard.press("ArrowLeft");
    assert.equal(await active(), dirs.big);
    await page.keyboard.press("ArrowLeft");
    assert.equal(await (await treeRow(page, dirs.big)).getAttribute("aria-expanded"), "false");
    await page.keyboard.press("ArrowRight");
    assert.equal(await (await treeRow(page, dirs.big)).getAttribute("aria-expanded"), "true");
    await page.keyboard.press("ArrowRight");
    assert.equal(await active(), path.join(dirs.big, "f0000.txt"));
  });

  await step("ticking and unticking follow the agent's tri-state answer", async () => {
    const file = path.join(dirs.big, "f0001.txt");
    await (await treeRow(page, file)).locator(".tick").click();
    await page.waitForFunction((p) => tree.flat.find((n) => n.path === p).state === "checked", file);
    assert.equal(await checked(page, dirs.big), "mixed");
    assert.equal(await checked(page, tmp), "mixed");
    // Space on the folder ticks it: the folder and everything in it.
    await (await treeRow(page, dirs.big)).click();
    await page.keyboard.press("Space");
    await page.waitForFunction((p) => tree.flat.find((n) => n.path === p).state === "checked", dirs.big);
    assert.equal(await checked(page, path.join(dirs.big, "f0700.txt")), "true");
    assert.match(await page.locator("#selection-summary").innerText(), new RegExp(dirs.big));
    // Unticking one file inside leaves the folder partly ticked and lists the exclusion.
    await (await treeRow(page, path.join(dirs.big, "f0002.txt"))).locator(".tick").click();
    await page.waitForFunction((p) => tree.flat.find((n) => n.path === p).state === "indeterminate", dirs.big);
    assert.equal(await checked(page, path.join(dirs.big, "f0002.txt")), "false");
    assert.equal(await checked(page, path.join(dirs.big, "f0003.txt")), "true");
    assert.match(await page.locator("#selection-summary").innerText(), /excluding \/f0002\.txt/);
    // A partly ticked folder is selected again as a whole.
    await (await treeRow(page, dirs.big)).locator(".tick").click();
    await page.waitForFunction((p) => tree.flat.find((n) => n.path === p).state === "checked", dirs.big);
    await capture(page, "main-selection");
    await page.locator("#clear-selection").click();
    await page.waitForFunction((p) => tree.flat.find((n) => n.path === p).state === "unchecked", dirs.big);
    assert.equal(await checked(page, path.join(dirs.big, "f0003.txt")), "false");
    assert.equal(await page.locator("#selection-summary").innerText(), "Nothing selected yet.");
  });

  await step("suggestions add a user's folders in one press", async () => {
    const folders = ["Desktop", "Documents"].map((n) => ({ user: "ann", name: n, path: path.join(dirs.home, n) }));
    folders[1].note = "redirected to OneDrive — already syncing to the cloud";
    // This machine has no user profiles to suggest from; the reply carries the agent's real states.
    await page.route("**/api/fs/suggested", async (route) => {
      const s = await apiCall("POST", "/api/fs/states", { paths: folders.map((f) => f.path) });
      route.fulfill({ json: { suggested: folders.map((f) => Object.assign({ state: s.states[f.path] }, f)) } });
    });
    await page.reload();
    const btn = page.locator("#suggest-bar button");
    await btn.waitFor();
    assert.equal(await btn.innerText(), "Add my Desktop and Documents");
    assert.match(await page.locator("#suggest-bar").innerText(), /Documents is redirected to OneDrive/);
    await capture(page, "main-suggestions");
    await btn.click();
    await page.locator("#error-banner.notice").waitFor();
    assert.equal(
      await page.locator("#error-text").innerText(),
      'Added 2 folders to the selection. Set a schedule, then press "Add to backups" to start protecting them.'
    );
    await page.locator("#suggest-bar").waitFor({ state: "hidden" });
    const sel = await apiCall("GET", "/api/selection");
    assert.deepEqual(sel.includes, folders.map((f) => f.path).sort());
    await page.unroute("**/api/fs/suggested");
    await page.locator("#clear-selection").click();
    await page.locator("#selection-summary", { hasText: "Nothing selected yet." }).waitFor();
  });

  await step("each schedule mode of the builder adds a backup with its expression", async () => {
    await page.reload();
    await page.locator('#tree .row[data-path="/"]').waitFor();
    await page.locator("#catchup").uncheck(); // keep these backups from running during the test
    const modes = [
      ["m-daily", async () => {
        await page.selectOption("#sch-mode", "daily");
        await page.fill("#sch-time", "03:15");
      }, "15 3 * * *"],
      ["m-hours", async () => {
        await page.selectOption("#sch-mode", "hours");
        await page.selectOption("#sch-step", "12");
      }, "0 */12 * * *"],
      ["m-hourly", async () => page.selectOption("#sch-mode", "hourly"), "0 * * * *"],
      ["m-weekly", async () => {
        await page.selectOption("#sch-mode", "weekly");
        await page.fill("#sch-time", "21:30");
        for (const d of ["2", "4", "5"]) await page.locator(`#sch-days input[value="${d}"]`).uncheck();
      }, "30 21 * * 1,3"],
      ["m-cron", async () => {
        await page.selectOption("#sch-mode", "cron");
        await page.fill("#sch-cron", " 45 23 1 * * ");
      }, "45 23 1 * *"],
    ];
    await openPath(page, dirs.modes);
    for (const [name, set, expr] of modes) {
      await (await treeRow(page, path.join(dirs.modes, name))).locator(".tick").click();
      await page.locator("#selection-summary .sel-path", { hasText: name }).waitFor();
      await set();
      assert.match(await page.locator("#sch-summary").innerText(), new RegExp(" · " + expr.replace(/\*/g, "\\*") + "$"));
      await page.locator("#add-backups").click();
      await page.locator("#add-backups", { hasText: "Added ✓" }).waitFor();
      await card(page, name).waitFor();
      await page.locator("#clear-selection").click();
      await page.locator("#selection-summary", { hasText: "Nothing selected yet." }).waitFor();
    }
    const saved = (await apiCall("GET", "/api/sources")).sources;
    for (const [name, , expr] of modes) {
      const s = saved.find((x) => x.name === name);
      assert.ok(s, name + " saved");
      assert.equal(s.cron, expr, name);
    }
    assert.match(await card(page, "m-hours").locator(".meta").innerText(), /every 12 hours · keeps 24h\/45d\/8w\/12m/);
    // Weekly mode with no day ticked falls back to every day.
    await page.selectOption("#sch-mode", "weekly");
    for (const b of await page.locator("#sch-days input").all()) await b.uncheck();
    assert.match(await page.locator("#sch-summary").innerText(), /^No days ticked, so: every day at .* · 30 21 \* \* \*$/);
    // An empty cron expression is refused before anything is sent.
    await page.selectOption("#sch-mode", "cron");
    await page.fill("#sch-cron", "  ");
    await page.locator("#add-backups").click();
    assert.equal(await page.locator("#error-text").innerText(), "Enter a schedule before saving.");
    await page.locator("#error-dismiss").click();
    // Daily with an empty time field backs up at 02:00.
    await page.selectOption("#sch-mode", "daily");
    await page.fill("#sch-time", "");
    assert.match(await page.locator("#sch-summary").innerText(), / · 0 2 \* \* \*$/);
  });

  await step('"Back up now" shows a moving progress bar, then the success badge', async () => {
    await openPath(page, dirs.data);
    await (await treeRow(page, dirs.data)).locator(".tick").click();
    await page.locator("#selection-summary .sel-path", { hasText: dirs.data }).waitFor();
    await page.locator("#add-backups").click();
    const c = card(page, "data");
    await c.waitFor();
    assert.equal(await c.locator(".badge").innerText(), "never run");
    assert.ok(await c.getByRole("button", { name: /^Restore/ }).isDisabled());
    await page.locator("#clear-selection").click();
    await c.getByRole("button", { name: /^Run now/ }).click();
    // A second press while it runs is a notice, not an error.
    await c.getByRole("button", { name: /^Run now/ }).click();
    await page.locator("#error-banner.notice").waitFor();
    assert.equal(
      await page.locator("#error-text").innerText(),
      '"data" is already waiting its turn — it will start when the running backup finishes.'
    );
    await c.locator(".progress").waitFor({ timeout: 30000 });
    const seen = new Set();
    let shot = false;
    const t0 = Date.now();
    while (Date.now() - t0 < 60000) {
      const texts = await c.locator(".progress-text").allInnerTexts();
      for (const text of texts) seen.add(text);
      if (texts.some((t) => /read|%/.test(t)) && !shot) {
        shot = true; // the card while it runs; the whole page follows once it has finished
        for (const scheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme: scheme });
          await c.screenshot({ path: path.join(artifacts, "backup-running-" + scheme + ".png") });
        }
        await page.emulateMedia({ colorScheme: "light" });
      }
      if ((await c.locator(".badge").allInnerTexts()).includes("backed up")) break;
      await page.waitForTimeout(100);
    }
    await c.locator(".badge", { hasText: /^backed up$/ }).waitFor({ timeout: 60000 });
    assert.ok(seen.size >= 2, "the progress text changed while the backup ran: " + JSON.stringify([...seen]));
    assert.ok([...seen].some((t) => /%|read|uploaded/.test(t)), JSON.stringify([...seen]));
    assert.equal(await c.locator(".progress").count(), 0);
    assert.match(await c.locator(".meta").innerText(), / · last /);
    await capture(page, "main");
  });

  await step("a backup from the configuration file is listed read-only with where it is managed", async () => {
    const c = card(page, "Config docs");
    await c.waitFor();
    assert.equal(await c.locator(".origin").innerText(), "Managed in the agent's configuration file");
    assert.equal(await c.getByRole("button", { name: /^Edit/ }).count(), 0);
    assert.match(await c.locator(".meta").innerText(), / · next /);
    await c.getByRole("button", { name: /^Run now/ }).click();
    await c.locator(".badge", { hasText: /^backed up$/ }).waitFor({ timeout: 60000 });
    assert.ok(await c.getByRole("button", { name: /^Restore/ }).isEnabled());
  });

  await step("history lists the run", async () => {
    await card(page, "data").getByRole("button", { name: /^History/ }).click();
    const d = page.locator("#history-dialog");
    await d.locator(".history-summary").waitFor();
    assert.equal(await page.locator("#hi-title").innerText(), "History — data");
    assert.equal(await d.locator(".history-summary").innerText(), "Last 1 runs: all succeeded.");
    assert.equal(await d.locator(".run .badge").innerText(), "backed up");
    assert.match(await d.locator(".run .meta").innerText(), /took .* · \d+ new files · .* uploaded/);
    await capture(page, "dialog-history");
    await page.keyboard.press("Escape");
    await d.waitFor({ state: "hidden" });
    // Focus returns to the button that opened the dialog.
    assert.match(await page.evaluate(() => document.activeElement.getAttribute("aria-label") || ""), /^History — data/);
  });

  await step("restore one file with keep-both into a new folder", async () => {
    const c = card(page, "data");
    const d = page.locator("#restore-dialog");
    const browse = async () => {
      const docs = d.locator(".fh-row", { has: page.locator(".fh-name", { hasText: /^docs$/ }) });
      await docs.locator(".fh-twisty").first().click();
      await d.locator('input[aria-label="Restore hello.txt"]').check();
    };
    const restoreHello = async (pick) => {
      await c.getByRole("button", { name: /^Restore/ }).click();
      await d.waitFor();
      assert.match(await page.locator("#rs-point option").first().innerText(), /^Latest · /);
      await page.locator("#rs-choose").check();
      await pick();
      assert.equal(await page.locator("#rs-picked").innerText(), "1 item picked: docs/hello.txt");
      await page.fill("#rs-target", dirs.restored);
      await page.selectOption("#rs-conflict", "keep-both");
      await page.locator("#rs-start").click();
      await page.locator("#rs-status", { hasText: "Restored to " + dirs.restored + "." }).waitFor({ timeout: 60000 });
    };
    await restoreHello(browse);
    const files = () => execFileSync("find", [dirs.restored, "-type", "f"], { encoding: "utf8" }).trim().split("\n").sort();
    const first = files();
    assert.equal(first.length, 1, JSON.stringify(first));
    assert.ok(first[0].endsWith("hello.txt"), first[0]);
    assert.equal(readFileSync(first[0], "utf8"), helloText);
    await capture(page, "dialog-restore");
    await page.locator("#rs-close").click();
    // A local change is kept and the backed-up copy is restored beside it.
    writeFileSync(first[0], "changed here\n");
    // The second time the file is found by searching, which needs two letters.
    await restoreHello(async () => {
      const search = d.locator('input[type="search"]');
      let searches = 0;
      const count = (r) => {
        if (new URL(r.url()).pathname === "/api/search") searches++;
      };
      page.on("request", count);
      await search.fill("h");
      await page.waitForTimeout(500);
      assert.equal(searches, 0, "one letter searches nothing");
      await search.pressSequentially("ell", { delay: 50 });
      const hit = d.locator(".fh-results .fh-name", { hasText: "hello.txt in docs" });
      await hit.waitFor();
      assert.equal(searches, 1, "typing quickly sends one search");
      page.off("request", count);
      await d.locator('.fh-results input[aria-label="Restore hello.txt"]').check();
    });
    const both = files();
    assert.equal(both.length, 2, JSON.stringify(both));
    const texts = both.map((f) => readFileSync(f, "utf8")).sort();
    assert.deepEqual(texts, ["changed here\n", helloText].sort());
    await page.locator("#rs-close").click();
  });

  await step("edit retention and schedule, then stop backing up", async () => {
    const c = card(page, "data");
    await c.getByRole("button", { name: /^Edit/ }).click();
    const d = page.locator("#edit-dialog");
    await d.waitFor();
    assert.equal(await page.locator("#ed-title").innerText(), "Edit data");
    assert.equal(await page.locator("#ed-mode").inputValue(), "daily");
    assert.equal(await page.locator("#ed-time").inputValue(), "02:00");
    assert.equal(await page.locator("#ed-daily").inputValue(), "45");
    await capture(page, "dialog-edit");
    await page.selectOption("#ed-mode", "hours");
    await page.selectOption("#ed-step", "4");
    await page.fill("#ed-hourly", "-1");
    await page.fill("#ed-daily", "7");
    await page.fill("#ed-weekly", "0");
    await page.fill("#ed-monthly", "3");
    assert.equal(
      await page.locator("#ed-retention").innerText(),
      "Keeping the most recent 7 daily, 3 monthly backups. Older ones are deleted."
    );
    await page.fill("#ed-excludes", "*.tmp\n\n  /cache  \n");
    await page.locator("#ed-save").click();
    await page.locator("#ed-status", { hasText: "Saved." }).waitFor();
    await d.waitFor({ state: "hidden" });
    const saved = (await apiCall("GET", "/api/sources")).sources.find((s) => s.name === "data");
    assert.equal(saved.cron, "0 */4 * * *");
    assert.deepEqual(saved.retention, { hourly: 0, daily: 7, weekly: 0, monthly: 3 });
    await page.waitForFunction(() => /every 4 hours · keeps 7d\/3m/.test(document.querySelector(".backup[data-id] .meta") ? [...document.querySelectorAll(".backup")].find((b) => b.querySelector(".backup-name").textContent === "data").querySelector(".meta").textContent : ""));

    await c.getByRole("button", { name: /^Edit/ }).click();
    await d.waitFor();
    await page.locator("#ed-delete").click();
    const stop = page.locator("#stop-dialog");
    await stop.waitFor();
    assert.equal(await page.locator("#st-title").innerText(), "Stop backing up data?");
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "st-close");
    await capture(page, "dialog-stop");
    await page.locator("#st-confirm").click();
    await stop.waitFor({ state: "hidden" });
    await c.waitFor({ state: "detached" });
    const left = (await apiCall("GET", "/api/sources")).sources.map((s) => s.name);
    assert.ok(!left.includes("data"), JSON.stringify(left));
  });

  await step("the diagnostics download is a zip without the token", async () => {
    const btn = page.locator("#export-diagnostics");
    await btn.waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), btn.click()]);
    assert.match(download.suggestedFilename(), /\.zip$/);
    const file = path.join(tmp, "diag.zip");
    await download.saveAs(file);
    const listing = execFileSync("unzip", ["-l", file], { encoding: "utf8" });
    assert.match(listing, /\d+ files?/);
    const all = execFileSync("unzip", ["-p", file], { maxBuffer: 64 << 20 }).toString("latin1");
    assert.ok(all.length > 0);
    assert.ok(!all.includes(token), "the bundle holds the console token");
    assert.equal(await btn.innerText(), "Export diagnostics");
  });

  await step('"Back up all now" starts every backup', async () => {
    const n = (await apiCall("GET", "/api/status")).sources.length;
    const btn = page.locator("#run-all");
    await btn.click();
    await page.locator("#run-all", { hasText: n + " started" }).waitFor();
    assert.ok(await btn.isDisabled());
    await page.locator("#run-all", { hasText: "Back up all now" }).waitFor();
    assert.ok(await btn.isEnabled());
    assert.ok(await page.locator("#error-banner").isHidden());
  });

  await step("pausing shows the pause in the backups panel until Resume, keyboard only", async () => {
    const line = page.locator("#pause-state");
    assert.ok(await line.isHidden());
    await page.locator("#pause-hours").focus();
    await page.keyboard.press("ArrowUp"); // 1 day → 4 hours
    assert.equal(await page.locator("#pause-hours").inputValue(), "4");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "pause");
    const before = Date.now();
    await page.keyboard.press("Enter");
    await line.waitFor({ state: "visible" });
    assert.match(await line.innerText(), /^Scheduled backups are paused until .+\. Back up now still works\.$/);
    const st = await apiCall("GET", "/api/status");
    const left = new Date(st.pausedUntil).getTime() - before;
    assert.ok(left > 3.9 * 3600e3 && left <= 4 * 3600e3 + 5000, "paused for " + left + " ms");
    assert.equal(await page.evaluate(() => document.activeElement.id), "resume", "the keyboard stays on the control");
    assert.ok(await page.locator("#pause").isHidden());
    await capture(page, "main-paused");
    // A reload reads the pause from the agent's status.
    await page.reload();
    await line.waitFor({ state: "visible" });
    await page.locator("#resume").focus();
    await page.keyboard.press("Enter");
    await line.waitFor({ state: "hidden" });
    assert.ok(await page.locator("#pause").isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.id), "pause");
    assert.equal((await apiCall("GET", "/api/status")).pausedUntil, undefined);
    assert.ok(await page.locator("#error-banner").isHidden());
  });

  await step("the connect dialog checks its form before sending anything", async () => {
    const d = page.locator("#connect-dialog");
    let sent = 0;
    const count = (r) => {
      if (new URL(r.url()).pathname === "/api/setup") sent++;
    };
    page.on("request", count);
    await page.locator("#connect-open").click();
    await d.waitFor();
    await page.locator("#cn-connect").click();
    assert.match(await page.locator("#cn-status").innerText(), /^Paste the enrolment code from the server\./);
    assert.equal(await page.locator("#cn-manual").evaluate((e) => e.open), false);
    await page.locator("#cn-manual summary").click();
    await page.fill("#cn-control", "https://backup.example:8443");
    await page.locator("#cn-manual summary").click();
    await page.locator("#cn-connect").click();
    assert.equal(await page.locator("#cn-manual").evaluate((e) => e.open), true);
    await capture(page, "dialog-connect");
    page.off("request", count);
    assert.equal(sent, 0);
    await page.keyboard.press("Escape");
    await d.waitFor({ state: "hidden" });
  });

  await step('"Scan" lists the servers on the network and one click fills the connect dialog', async () => {
    await page.locator("#scan").click();
    const status = page.locator("#scan-status");
    assert.equal(await status.innerText(), "Scanning…");
    const items = page.locator("#server-list li button");
    await items.first().waitFor({ timeout: 15000 });
    assert.deepEqual(await items.allInnerTexts(), [
      "Office Backup — 127.0.0.1:9443",
      "Lab NAS in the second-floor server room, rack 3 — 192.0.2.77:8000",
    ]);
    for (const t of await items.evaluateAll((bs) => bs.map((b) => b.title))) assert.equal(t, "Click to connect");
    assert.equal(await status.innerText(), "");
    assert.ok(responder.queries.includes(service + " 12"), "queries heard: " + JSON.stringify(responder.queries));
    await capture(page, "main-scan");

    // A scanned server fills both addresses; its advertised host name goes with a connection
    // made without a code.
    await items.filter({ hasText: "Office Backup" }).click();
    const d = page.locator("#connect-dialog");
    await d.waitFor();
    assert.equal(await page.locator("#cn-control").inputValue(), "https://127.0.0.1:9443");
    assert.equal(await page.locator("#cn-storage").inputValue(), "https://127.0.0.1:8443");
    assert.equal(await page.locator("#cn-status").innerText(), "");
    if (!(await page.locator("#cn-manual").evaluate((e) => e.open))) await page.locator("#cn-manual summary").click();
    await capture(page, "dialog-connect-scanned");
    const ca = path.join(tmp, "no-such-ca.pem");
    await page.fill("#cn-code", "");
    await page.fill("#cn-ca", ca);
    await page.fill("#cn-name", "scan-pc");
    const req = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/setup");
    await page.locator("#cn-connect").click();
    const body = (await req).postDataJSON();
    assert.equal(body.controlUrl, "https://127.0.0.1:9443");
    assert.equal(body.storageUrl, "https://127.0.0.1:8443");
    assert.equal(body.serverHostname, "backup-box.local:9443");
    assert.equal(body.caPath, ca);
    await page.locator("#cn-status").filter({ hasText: /^Could not connect: / }).waitFor();
    await page.keyboard.press("Escape");
    await d.waitFor({ state: "hidden" });
    // "Connect…" starts from empty addresses and forgets the scanned host name.
    await page.locator("#connect-open").click();
    await d.waitFor();
    assert.equal(await page.locator("#cn-control").inputValue(), "");
    assert.equal(await page.locator("#cn-storage").inputValue(), "");
    const again = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/setup");
    await page.fill("#cn-control", "https://10.9.9.9:9443");
    await page.locator("#cn-connect").click();
    assert.equal((await again).postDataJSON().serverHostname, "");
    await page.locator("#cn-status").filter({ hasText: /^Could not connect: / }).waitFor();
    await page.keyboard.press("Escape");
    await d.waitFor({ state: "hidden" });

    // With nobody answering, the list empties and the page says so.
    await responder.close();
    responder = null;
    await page.locator("#scan").click();
    await status.filter({ hasText: "No servers found on the network." }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator("#server-list li").count(), 0);
    assert.ok(await page.locator("#error-banner").isHidden());
  });

  await step("in set-up mode the page works and Connect shows the agent's own refusal", async () => {
    const dir = path.join(tmp, "setup-mode");
    mkdirSync(dir);
    const cfg = writeFreshConfig(dir);
    setupAgent = startAgent(cfg, "");
    const p = await context.newPage();
    try {
      await p.goto(await setupAgent.url);
      await p.locator('#tree .row[data-path="/"]').waitFor();
      // Backups are not available yet: the list stays empty and no error is raised.
      await p.waitForTimeout(500);
      assert.ok(await p.locator("#error-banner").isHidden());
      assert.equal(await p.locator("#backups").innerText(), "");
      await p.locator("#connect-open").click();
      await p.locator("#connect-dialog").waitFor();
      // With a code only the code, the name and the passphrase are sent, whatever else was typed.
      await p.locator("#cn-manual summary").click();
      await p.fill("#cn-control", "https://backup.example:8443");
      await p.fill("#cn-ca", "/etc/ca.pem");
      await p.fill("#cn-code", " FH1-TEST ");
      await p.fill("#cn-name", "pc-7");
      await p.fill("#cn-pass", "secret words");
      const req = p.waitForRequest((r) => new URL(r.url()).pathname === "/api/setup");
      await p.locator("#cn-connect").click();
      assert.deepEqual((await req).postDataJSON(), { code: "FH1-TEST", clientId: "pc-7", passphrase: "secret words" });
      const status = p.locator("#cn-status");
      await status.filter({ hasText: /^Could not connect: / }).waitFor();
      assert.doesNotMatch(await status.innerText(), /→|\/api\//);
    } finally {
      await p.close();
    }
  });

  await step("a fresh machine connects with a code from the page, then backs up to the server", async () => {
    const dir = path.join(tmp, "connect");
    mkdirSync(path.join(dir, "files", "docs"), { recursive: true });
    const fileText = "connected backup " + randomBytes(4).toString("hex") + "\n";
    writeFileSync(path.join(dir, "files", "docs", "letter.txt"), fileText);
    peer = startPeer(path.join(dir, "peer"));
    const server = await peer.ready;
    const cfg = writeFreshConfig(dir);
    connectAgent = startAgent(cfg, "");
    const launch = await connectAgent.url;
    const p = await context.newPage();
    try {
      await p.goto(launch);
      await p.locator('#tree .row[data-path="/"]').waitFor();
      assert.ok(await p.locator("#connected-line").isHidden());
      assert.equal(await p.locator("#connect-open").innerText(), "Connect…");
      await p.locator("#connect-open").click();
      await p.locator("#connect-dialog").waitFor();
      // Pasted the way people copy it: inside a sentence, with a line break.
      await p.fill("#cn-code", "Your code: " + server.code + "\n");
      await p.fill("#cn-name", "browser-pc");
      const passphrase = "typed in the page " + randomBytes(4).toString("hex");
      await p.fill("#cn-pass", passphrase);
      const before = connectAgent.log().length;
      await p.locator("#cn-connect").click();
      await p
        .locator("#cn-status")
        .filter({ hasText: "Connected. This machine is now set up — reload the page to choose folders to back up." })
        .waitFor({ timeout: 60000 });
      await until("the agent to reopen in normal mode", () => connectAgent.log().slice(before).includes("Fernhollow: web console at"), 60000);
      assert.equal(connectAgent.child.exitCode, null, "the agent is still running");

      // Same address, same token: a reload shows the connected machine.
      await p.reload();
      await p.locator('#tree .row[data-path="/"]').waitFor();
      assert.ok(await p.locator("#locked").isHidden());
      await p.locator("#connected-line", { hasText: "Connected to " + new URL(server.url).hostname + " as browser-pc." }).waitFor();
      assert.equal(await p.locator("#connect-open").innerText(), "Connect to a different server…");
      assert.ok(await p.locator("#problem-banner").isHidden());
      assert.ok(await p.locator("#error-banner").isHidden());
      assert.ok(!connectAgent.log().includes(passphrase), "the passphrase is in the agent's log");

      if (server.storagePort === 0) {
        console.log("     note: backup to the server skipped, rclone cannot run: " + server.storageSkipped);
        return;
      }
      // A folder saved in the page backs up to the server's storage.
      const files = path.join(dir, "files");
      await openPath(p, files);
      await (await treeRow(p, files)).locator(".tick").click();
      await p.locator("#selection-summary .sel-path", { hasText: files }).waitFor();
      await p.locator("#catchup").uncheck();
      await p.locator("#add-backups").click();
      const c = card(p, "files");
      await c.waitFor();
      await c.getByRole("button", { name: /^Run now/ }).click();
      await c.locator(".badge", { hasText: /^(backed up|failed)$/ }).waitFor({ timeout: 60000 });
      assert.equal(await c.locator(".badge").innerText(), "backed up", connectAgent.log());
      assert.ok(readdirSync(server.storageDir).length > 0, "the repository is on the server's storage");
      assert.ok(await p.locator("#error-banner").isHidden());
    } finally {
      await p.close();
    }
  });

  await step("every control is reachable by keyboard and readable at 200 %", async () => {
    // Tab from the top reaches the tree, the builder, the backups' buttons and the footer.
    await page.locator("body").focus();
    const reached = new Set();
    for (let i = 0; i < 80; i++) {
      await page.keyboard.press("Tab");
      const id = await page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute("aria-label") || "");
      reached.add(id);
    }
    for (const id of ["tree", "scan", "connect-open", "sch-mode", "catchup", "add-backups", "run-all", "export-diagnostics"])
      assert.ok(reached.has(id), id + " not reached: " + JSON.stringify([...reached]));
    const zoomed = await context.newPage();
    await zoomed.setViewportSize({ width: 640, height: 450 }); // a 1280 × 900 window at 200 %
    await zoomed.goto(origin + "/");
    await zoomed.evaluate((t) => sessionStorage.setItem("fh_token", t), token);
    await zoomed.reload();
    await zoomed.locator('#tree .row[data-path="/"]').waitFor();
    const overflow = await zoomed.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, "page scrolls sideways by " + overflow + " px");
    await zoomed.screenshot({ path: path.join(artifacts, "main-zoom200-light.png"), fullPage: true });
    await zoomed.close();
  });

}

try {
  await main();
} catch (err) {
  results.push(["set-up", false]);
  console.log("FAIL set-up\n     " + (err && err.stack ? err.stack : err));
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const a of [agent, setupAgent, connectAgent]) {
    if (a && a.child.exitCode === null) {
      a.child.kill("SIGTERM");
      await new Promise((r) => a.child.once("exit", r));
    }
  }
  if (responder) await responder.close();
  if (peer && peer.child.exitCode === null) {
    const gone = new Promise((r) => peer.child.once("exit", r));
    peer.child.stdin.end();
    await gone;
  }
  if (!keep) rmSync(tmp, { recursive: true, force: true });
  else console.log("kept " + tmp);
}
const passed = results.filter((r) => r[1]).length;
console.log(passed + " passed, " + (results.length - passed) + " failed");
process.exit(results.length - passed === 0 && passed > 0 ? 0 : 1);
