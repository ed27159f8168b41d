// The history dialog: the last 25 runs of one backup with a summary line.
"use strict";

function historySummary(runs) {
  const n = runs.length;
  const failed = runs.filter((r) => r.state === "FAILED").length;
  const partial = runs.filter((r) => r.state === "SUCCEEDED" && r.filesSkipped > 0).length;
  if (failed === 0 && partial === 0) return { text: "Last " + n + " runs: all succeeded.", warn: false };
  if (failed === 0)
    return { text: "Last " + n + " runs: all succeeded, " + partial + " with files that could not be read.", warn: true };
  return { text: "Last " + n + " runs: " + failed + " failed, " + (n - failed) + " succeeded.", warn: true };
}

function runMeta(r) {
  const parts = [];
  const start = Date.parse(r.startedAt);
  const end = Date.parse(r.finishedAt);
  if (!isNaN(start) && !isNaN(end) && end > start) parts.push("took " + fmtDuration((end - start) / 1000));
  if (r.filesNew > 0) parts.push(r.filesNew + (r.filesNew === 1 ? " new file" : " new files"));
  if (r.bytesUploaded > 0) parts.push(fmtSize(r.bytesUploaded) + " uploaded");
  if (r.trigger) parts.push(r.trigger);
  if (r.attempt > 1) parts.push("attempt " + r.attempt);
  return parts.join(" · ");
}

async function openHistory(s) {
  const body = byId("hi-body");
  byId("hi-title").textContent = "History — " + (s.name || s.root);
  body.textContent = "Loading…";
  byId("history-dialog").hidden = false;
  let runs;
  try {
    runs = (await api("/api/runs?" + new URLSearchParams({ source: s.id, limit: "25" }))).runs || [];
  } catch (err) {
    body.textContent = "Could not read the history: " + err.message;
    return;
  }
  body.textContent = "";
  if (runs.length === 0) {
    body.textContent = "This backup has not run yet.";
    return;
  }
  const sum = historySummary(runs);
  body.appendChild(make("p", "history-summary" + (sum.warn ? " warn" : ""), sum.text));
  const list = make("ul", "runs");
  for (const r of runs) {
    const li = make("li", "run");
    const head = make("div", "run-head");
    head.appendChild(statusBadge(Object.assign({ hasRun: true }, r)));
    head.appendChild(make("span", "run-time", fmtTime(r.startedAt)));
    li.appendChild(head);
    const meta = runMeta(r);
    if (meta) li.appendChild(make("div", "meta", meta));
    if (r.error) li.appendChild(make("div", "run-error", (r.errorClass ? r.errorClass + ": " : "") + r.error));
    if (r.state === "SUCCEEDED" && r.filesSkipped > 0) {
      const sk = make("div", "run-skipped");
      sk.appendChild(document.createTextNode("Not backed up, because they could not be read:"));
      sk.appendChild(document.createElement("br"));
      sk.appendChild(document.createTextNode(r.skipped || skippedLabel(r.filesSkipped)));
      li.appendChild(sk);
    }
    list.appendChild(li);
  }
  body.appendChild(list);
}

document.addEventListener("DOMContentLoaded", () => {
  byId("hi-close").addEventListener("click", () => {
    byId("history-dialog").hidden = true;
  });
});
