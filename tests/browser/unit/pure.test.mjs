// The console's pure functions: formats, schedules, retention, suggestions, connect and edit bodies.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadConsole } from "./load.mjs";

const c = loadConsole([
  "Fernhollow",
  "describeCron",
  "buildSchedule",
  "scheduleSummary",
  "scheduleFromCron",
  "retentionLabel",
  "describeRetention",
  "suggestionOffers",
  "connectBody",
  "agentMessage",
  "progressText",
  "progressRate",
  "badgeOf",
  "metaLine",
  "historySummary",
  "runMeta",
  "editBody",
]);
const F = c.Fernhollow;
const at = (h, m) => new Date(2000, 0, 1, h, m).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
const plain = (v) => JSON.parse(JSON.stringify(v)); // values from the sandbox compare as plain data

test("fmtSize writes decimal units with one decimal", () => {
  const cases = [
    [undefined, "0 B"],
    [0, "0 B"],
    [-5, "0 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [178485298, "178.5 MB"],
    [1e15, "1000.0 TB"],
  ];
  for (const [n, want] of cases) assert.equal(F.fmtSize(n), want, String(n));
});

test("fmtDuration rounds to seconds and grows units", () => {
  const cases = [
    [-3, "0s"],
    [45, "45s"],
    [59.6, "1m"],
    [200, "3m 20s"],
    [3600, "1h 00m"],
    [3900, "1h 05m"],
  ];
  for (const [s, want] of cases) assert.equal(F.fmtDuration(s), want, String(s));
});

test("describeCron puts common schedules in words and leaves the rest as written", () => {
  const cases = [
    ["", "no schedule"],
    ["0 2 * *", "0 2 * *"],
    ["30 1 * * 1,2,3,4,5", "weekdays at " + at(1, 30)],
    ["0 */6 * * *", "every 6 hours"],
    ["0 0 1 * *", "0 0 1 * *"],
    ["*/15 * * * *", "every 15 minutes"],
    ["5 * * * *", "every hour"],
    ["0 2 * * *", "every day at " + at(2, 0)],
    ["0 9 * * 6,7", "weekends at " + at(9, 0)],
    ["0 9 * * 0,1,2,3,4,5,6", "every day at " + at(9, 0)],
    ["0 9 * * 5,1,3,1", "Mon, Wed, Fri at " + at(9, 0)],
    ["0 9 * * 1-5", "0 9 * * 1-5"],
    ["0 9-17 * * *", "0 9-17 * * *"],
  ];
  for (const [expr, want] of cases) assert.equal(c.describeCron(expr), want, expr);
});

test("the builder's expression follows its mode", () => {
  const cases = [
    [{ mode: "cron", cron: "  15 3 1 * *  " }, "15 3 1 * *", false],
    [{ mode: "hourly" }, "0 * * * *", false],
    [{ mode: "hours", step: "8" }, "0 */8 * * *", false],
    [{ mode: "daily", time: "07:45" }, "45 7 * * *", false],
    [{ mode: "daily", time: "" }, "0 2 * * *", false],
    [{ mode: "daily", time: "xx:30" }, "30 0 * * *", false],
    [{ mode: "weekly", time: "22:05", days: ["1", "3", "0"] }, "5 22 * * 1,3,0", false],
    [{ mode: "weekly", time: "22:05", days: [] }, "5 22 * * *", true],
  ];
  for (const [state, expr, noDays] of cases) {
    assert.deepEqual(plain(c.buildSchedule(state)), { expr, noDays }, JSON.stringify(state));
  }
});

test("the summary line under the builder", () => {
  assert.equal(c.scheduleSummary({ expr: "", noDays: false }), "Enter a cron expression.");
  assert.equal(
    c.scheduleSummary({ expr: "0 */6 * * *", noDays: false }),
    "Backs up every 6 hours (this computer’s local time) · 0 */6 * * *"
  );
  assert.match(c.scheduleSummary({ expr: "0 2 * * *", noDays: true }), /^No days ticked, so: every day at /);
});

test("a saved expression opens the builder in the mode that rebuilds it", () => {
  const cases = [
    ["30 */6 * * *", { mode: "hours", step: 6 }, "0 */6 * * *"],
    ["0 */5 * * *", { mode: "hours" }, null],
    ["*/10 * * * *", { mode: "hourly" }, "0 * * * *"],
    ["5 7 * * *", { mode: "daily", time: "07:05" }, "5 7 * * *"],
    ["0 9 * * 1,7", { mode: "weekly", time: "09:00", days: [1, 0] }, "0 9 * * 1,0"],
    ["15 3 1 * *", { mode: "cron", cron: "15 3 1 * *" }, "15 3 1 * *"],
    ["0 9 * * 1-5", { mode: "cron", cron: "0 9 * * 1-5" }, "0 9 * * 1-5"],
    ["@daily", { mode: "cron", cron: "@daily" }, "@daily"],
  ];
  for (const [expr, want, rebuilt] of cases) {
    const got = plain(c.scheduleFromCron(expr));
    assert.deepEqual(got, want, expr);
    if (rebuilt) assert.equal(c.buildSchedule(Object.assign({ step: "6", days: [] }, got, { days: (got.days || []).map(String) })).expr, rebuilt, expr);
  }
});

test("retention in words and in the short label", () => {
  const cases = [
    [{}, "keeps everything", "Keeping every backup forever — storage will grow without limit."],
    [{ hourly: 0, daily: -1, weekly: 0, monthly: 0 }, "keeps everything", "Keeping every backup forever — storage will grow without limit."],
    [
      { hourly: 24, daily: 45, weekly: 8, monthly: 12 },
      "keeps 24h/45d/8w/12m",
      "Keeping the most recent 24 hourly, 45 daily, 8 weekly, 12 monthly backups. Older ones are deleted.",
    ],
    [{ daily: 7 }, "keeps 7d", "Keeping the most recent 7 daily backups. Older ones are deleted."],
  ];
  for (const [r, label, words] of cases) {
    assert.equal(c.retentionLabel(r), label);
    assert.equal(c.describeRetention(r), words);
  }
});

test("suggestions group by user and drop folders already ticked", () => {
  const one = c.suggestionOffers([
    { user: "ann", name: "Desktop", path: "/h/ann/Desktop", state: "unchecked" },
    { user: "ann", name: "Documents", path: "/h/ann/OneDrive/Documents", state: "indeterminate", note: "redirected to OneDrive — already syncing to the cloud" },
    { user: "ann", name: "Downloads", path: "/h/ann/Downloads", state: "unchecked" },
  ]);
  assert.deepEqual(plain(one), [
    {
      label: "Add my Desktop, Documents and Downloads",
      hint: "Documents is redirected to OneDrive — already syncing to the cloud",
      paths: ["/h/ann/Desktop", "/h/ann/OneDrive/Documents", "/h/ann/Downloads"],
    },
  ]);
  const two = c.suggestionOffers([
    { user: "ann", name: "Desktop", path: "a", state: "checked" },
    { user: "bob", name: "Desktop", path: "b", state: "unchecked" },
    { user: "ann", name: "Documents", path: "c", state: "unchecked" },
    { user: "cy", name: "Desktop", path: "d", state: "checked" },
  ]);
  assert.deepEqual(plain(two).map((o) => [o.label, o.paths]), [
    ["Add ann's Documents", ["c"]],
    ["Add bob's Desktop", ["b"]],
  ]);
  assert.deepEqual(plain(c.suggestionOffers([])), []);
});

test("the connect body keeps a code apart from manual fields and checks the manual form", () => {
  const full = {
    code: " FH1-ABC ",
    clientId: " pc-1 ",
    passphrase: "pw",
    controlUrl: "https://cp:8443",
    storageUrl: "https://st:8443",
    caPath: "/ca.pem",
    enrollToken: "t",
  };
  assert.deepEqual(plain(c.connectBody(full, "srv.local")), { body: { code: "FH1-ABC", clientId: "pc-1", passphrase: "pw" } });
  assert.deepEqual(plain(c.connectBody(Object.assign({}, full, { code: "" }), "srv.local")).body, {
    controlUrl: "https://cp:8443",
    storageUrl: "https://st:8443",
    caPath: "/ca.pem",
    enrollToken: "t",
    clientId: "pc-1",
    passphrase: "pw",
    serverHostname: "srv.local",
  });
  const cases = [
    [{ controlUrl: "https://cp" }, true],
    [{ caPath: "/ca.pem", clientId: "pc" }, true],
    [{ clientId: "pc" }, false],
    [{ controlUrl: "https://cp", caPath: "/ca.pem", clientId: "  " }, true],
  ];
  for (const [v, openManual] of cases) {
    const r = plain(c.connectBody(v, ""));
    assert.equal(r.body, undefined, JSON.stringify(v));
    assert.match(r.error, /^Paste the enrolment code from the server\./);
    assert.equal(r.openManual, openManual, JSON.stringify(v));
  }
});

test("agent errors lose their path and status prefix", () => {
  assert.equal(c.agentMessage(new Error("/api/setup → 400 the enrolment code has expired")), "the enrolment code has expired");
  assert.equal(c.agentMessage(new Error("Failed to fetch")), "Failed to fetch");
});

test("badges by run state", () => {
  const cases = [
    [{ hasRun: false, state: "" }, ["none", "never run"]],
    [{ hasRun: true, state: "SUCCEEDED" }, ["ok", "backed up"]],
    [{ hasRun: true, state: "SUCCEEDED", filesSkipped: 1 }, ["warn", "backed up, 1 file skipped"]],
    [{ hasRun: true, state: "SUCCEEDED", filesSkipped: 3 }, ["warn", "backed up, 3 files skipped"]],
    [{ hasRun: true, state: "FAILED" }, ["fail", "failed"]],
    [{ hasRun: true, state: "RETRY_WAIT" }, ["run", "retrying"]],
    [{ hasRun: true, state: "ODD" }, ["none", "ODD"]],
  ];
  for (const [s, want] of cases) assert.deepEqual(plain(c.badgeOf(s)), want, JSON.stringify(s));
});

test("the backup rate is the bytes read since the start, once a second has passed", () => {
  const ago = (ms) => new Date(Date.now() - ms).toISOString();
  const cases = [
    ["ten seconds, 5 MB", { bytesDone: 5e6, startedAt: ago(10000) }, [450e3, 500e3]],
    ["nothing read yet", { bytesDone: 0, startedAt: ago(10000) }, [0, 0]],
    ["under a second: no rate yet", { bytesDone: 5e6, startedAt: ago(200) }, [0, 0]],
    ["no start time", { bytesDone: 5e6, startedAt: "" }, [0, 0]],
    ["an unreadable start time", { bytesDone: 5e6, startedAt: "soon" }, [0, 0]],
  ];
  for (const [name, p, [lo, hi]] of cases) {
    const r = c.progressRate(p);
    assert.ok(r >= lo && r <= hi, name + ": " + r);
  }
});

test("backup progress and meta lines", () => {
  const cases = [
    [{ percent: 0 }, "scanning…"],
    [{ percent: 0, bytesDone: 5000 }, "scanning… · 5.0 KB read"],
    [{ percent: 42.25, bytesDone: 2e6, bytesTotal: 4e6, bytesUploaded: 1e6 }, "42.3% · 2.0 MB of 4.0 MB · 1.0 MB uploaded · estimating…"],
    [{ percent: 50, bytesDone: 1, bytesTotal: 2, remainingSec: 200 }, "50.0% · 1 B of 2 B · 3m 20s left"],
  ];
  for (const [p, want] of cases) assert.equal(c.progressText(p), want);
  const base = { root: "/data", cron: "0 */6 * * *", retention: {}, hasRun: true, finishedAt: "0001-01-01T00:00:00Z" };
  assert.equal(c.metaLine(base), "/data · every 6 hours · keeps everything");
  assert.equal(
    c.metaLine(Object.assign({}, base, { excludes: ["/tmp"], state: "SUCCEEDED", filesSkipped: 2, error: "" })),
    "/data · every 6 hours · keeps everything · 1 exclusion · 2 files skipped because they could not be read — see History"
  );
  assert.match(c.metaLine(Object.assign({}, base, { error: "disk full", excludes: ["/a", "/b"] })), / · 2 exclusions · error: disk full$/);
});

test("history summary counts failed and partial runs", () => {
  const runs = (n, failed, partial) =>
    Array.from({ length: n }, (_, i) =>
      i < failed ? { state: "FAILED" } : i < failed + partial ? { state: "SUCCEEDED", filesSkipped: 1 } : { state: "SUCCEEDED" }
    );
  const cases = [
    [runs(4, 0, 0), "Last 4 runs: all succeeded.", false],
    [runs(4, 0, 2), "Last 4 runs: all succeeded, 2 with files that could not be read.", true],
    [runs(25, 3, 1), "Last 25 runs: 3 failed, 22 succeeded.", true],
  ];
  for (const [list, text, warn] of cases) assert.deepEqual(plain(c.historySummary(list)), { text, warn });
  assert.equal(
    c.runMeta({ startedAt: "2026-01-01T10:00:00Z", finishedAt: "2026-01-01T10:03:20Z", filesNew: 1, bytesUploaded: 2500, trigger: "manual", attempt: 2 }),
    "took 3m 20s · 1 new file · 2.5 KB uploaded · manual · attempt 2"
  );
  assert.equal(c.runMeta({ startedAt: "x", finishedAt: "0001-01-01T00:00:00Z", filesNew: 0, trigger: "schedule", attempt: 1 }), "schedule");
});

test("the edit body sends retention as non-negative integers and trimmed exclusions", () => {
  const body = plain(c.editBody("0 2 * * *", false, { hourly: "-1", daily: "abc", weekly: " 8 ", monthly: "12" }, " *.tmp \n\n/cache\n  "));
  assert.deepEqual(body, {
    cron: "0 2 * * *",
    catchup: false,
    retention: { hourly: 0, daily: 0, weekly: 8, monthly: 12 },
    excludes: ["*.tmp", "/cache"],
  });
});

test("restore points group by day and only the first says Latest", () => {
  // fillSnapshotPicker needs a DOM; its grouping and labels rest on dayLabel and the texts below.
  const now = new Date(2026, 5, 10, 12, 0);
  const key = (d) => d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
  assert.equal(F.dayLabel(key(now), now), "Today");
  assert.equal(F.dayLabel(key(new Date(2026, 5, 9)), now), "Yesterday");
  assert.equal(F.dayLabel("2026-06-01", now), "2026-06-01");
});

test("picking in a snapshot never sends a folder and its contents twice", () => {
  const cases = [
    [[["tick", "a"], ["tick", "a/b.txt"]], ["a"], { "a/b.txt": true }],
    [[["tick", "a/b.txt"], ["tick", "a"]], ["a"], { "a/b.txt": true }],
    [[["tick", "a"], ["untick", "a/b.txt"]], ["a"], { "a/b.txt": true }],
    [[["tick", "ab"], ["tick", "a"]], ["ab", "a"], { "ab/x": true }],
    [[["tick", "a/b"], ["untick", "a/b"]], [], { "a/b": false }],
  ];
  for (const [ops, want, has] of cases) {
    const s = F.pickSet();
    for (const [op, p] of ops) s[op](p);
    assert.deepEqual(plain(s.list()), want, JSON.stringify(ops));
    for (const [p, v] of Object.entries(has)) assert.equal(s.has(p), v, p);
  }
  assert.equal(F.describePicked([]), "Nothing picked yet — tick the files and folders to restore.");
  assert.equal(F.describePicked(["x"]), "1 item picked: x");
  assert.equal(F.describePicked(["1", "2", "3", "4", "5", "6", "7", "8"]), "8 items picked: 1, 2, 3, 4, 5, 6 and 2 more");
});

test("restore progress in one line", () => {
  const cases = [
    [{}, "working…"],
    [{ percent: 12.34, filesDone: 1200, filesTotal: 5000, bytesDone: 1e6, bytesTotal: 4e6, remainingSec: 65 }, "12.3% · " + (1200).toLocaleString() + " of " + (5000).toLocaleString() + " items · 1.0 MB of 4.0 MB · about 1m 5s left"],
    [{ filesDone: 3, bytesDone: 2000 }, "working… · 3 items · 2.0 KB"],
  ];
  for (const [p, want] of cases) assert.equal(F.restoreProgressText(p), want);
});
