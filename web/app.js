// The console page: access token, API calls, the folder tree and selection, suggestions, adding
// backups, the backups list with its polling and run buttons, the banner, and server connection.
"use strict";

const fmtSize = Fernhollow.fmtSize;
const fmtDuration = Fernhollow.fmtDuration;
const ROW_HEIGHT = 26;
const PAGE_SIZE = 500;
const ROW_MARGIN = 6;

// The token arrives once in the launch address; it is kept for this tab only and taken out of
// the address bar so that it does not end up in history, bookmarks or screenshots.
const TOKEN = (function () {
  if (typeof window === "undefined") return "";
  const params = new URLSearchParams(window.location.search);
  const fromUrl = params.get("token");
  if (fromUrl) {
    try {
      sessionStorage.setItem("fh_token", fromUrl);
    } catch (e) {
      /* storage refused: the token still works for this page */
    }
    history.replaceState(null, "", window.location.pathname);
    return fromUrl;
  }
  try {
    return sessionStorage.getItem("fh_token") || "";
  } catch (e) {
    return "";
  }
})();

function byId(id) {
  return document.getElementById(id);
}

function make(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Shown instead of the console when the agent does not accept the page's token: a missing
// token, or one from before the agent restarted.
function showLocked() {
  byId("app").hidden = true;
  byId("locked").hidden = false;
  stopPolling();
}

async function api(path, options) {
  options = Object.assign({}, options || {});
  const headers = Object.assign({}, options.headers || {}, { "X-Fernhollow-Token": TOKEN });
  if (options.body !== undefined && typeof options.body !== "string") {
    options.body = JSON.stringify(options.body);
    headers["Content-Type"] = "application/json";
  }
  options.headers = headers;
  const r = await fetch(path, options);
  if (!r.ok) {
    const body = (await r.text()).trim();
    if (r.status === 401) showLocked();
    throw new Error(path + " → " + r.status + " " + body);
  }
  return r.json();
}

// The agent's own sentence from an api() error: without the leading "path → status ".
function agentMessage(err) {
  const text = err && err.message ? err.message : String(err);
  const m = /^\S+ → \d{3} ([\s\S]*)$/.exec(text);
  return m ? m[1] : text;
}

// ---- banner ----

let noticeTimer = null;

function showError(message) {
  clearTimeout(noticeTimer);
  const b = byId("error-banner");
  b.classList.remove("notice");
  byId("error-text").textContent = message && message.message ? message.message : String(message);
  b.hidden = false;
}

function showNotice(message) {
  clearTimeout(noticeTimer);
  const b = byId("error-banner");
  b.classList.add("notice");
  byId("error-text").textContent = message;
  b.hidden = false;
  noticeTimer = setTimeout(() => {
    b.hidden = true;
  }, 6000);
}

function fmtTime(t) {
  const d = new Date(t);
  return isNaN(d.getTime()) ? String(t || "") : d.toLocaleString();
}

// ---- folder tree ----

const tree = {
  roots: [],
  flat: [],
  cursor: 0,
  el: null,
  spacer: null,
  shown: null, // [first, last) of the rows in the document
};

function node(entry, depth, parent) {
  return {
    kind: "entry",
    path: entry.path,
    name: entry.name,
    isDir: !!entry.isDir,
    size: entry.size || 0,
    symlink: !!entry.symlink,
    unreadable: !!entry.unreadable,
    depth,
    parent,
    expanded: false,
    loaded: false,
    hasMore: false,
    total: 0,
    state: entry.state || "unchecked",
    children: [],
  };
}

function flatten() {
  const out = [];
  const walk = (list) => {
    for (const n of list) {
      out.push(n);
      if (n.isDir && n.expanded) {
        walk(n.children);
        if (n.hasMore) out.push({ kind: "more", parent: n, depth: n.depth + 1, path: n.path + "\u0000more" });
      }
    }
  };
  walk(tree.roots);
  tree.flat = out;
  if (tree.cursor >= out.length) tree.cursor = Math.max(0, out.length - 1);
}

// Draws the rows in view plus a margin. A scroll that keeps the same rows in view (`onScroll`)
// leaves the document alone.
function renderTree(onScroll) {
  const el = tree.el;
  const flat = tree.flat;
  const view = el.clientHeight || 600;
  const first = Math.max(0, Math.floor(el.scrollTop / ROW_HEIGHT) - ROW_MARGIN);
  const last = Math.min(flat.length, Math.ceil((el.scrollTop + view) / ROW_HEIGHT) + ROW_MARGIN);
  if (onScroll === true && tree.shown && tree.shown[0] === first && tree.shown[1] === last) return;
  tree.shown = [first, last];
  tree.spacer.style.height = flat.length * ROW_HEIGHT + "px";
  const frag = document.createDocumentFragment();
  for (let i = first; i < last; i++) frag.appendChild(treeRow(flat[i], i));
  tree.spacer.replaceChildren(frag);
  if (flat.length > 0) el.setAttribute("aria-activedescendant", "tree-row-" + tree.cursor);
  else el.removeAttribute("aria-activedescendant");
}

function treeRow(n, i) {
  const row = make("div", "row");
  row.id = "tree-row-" + i;
  row.setAttribute("role", "treeitem");
  row.setAttribute("aria-level", String(n.depth + 1));
  row.style.top = i * ROW_HEIGHT + "px";
  row.style.paddingLeft = 8 + 16 * n.depth + "px";
  row.dataset.index = String(i);
  if (i === tree.cursor) row.classList.add("cursor");
  row.setAttribute("aria-selected", String(i === tree.cursor));
  if (n.kind === "more") {
    row.classList.add("more");
    row.textContent = "↓ load more…";
    return row;
  }
  row.dataset.path = n.path;
  row.setAttribute("aria-checked", n.state === "checked" ? "true" : n.state === "indeterminate" ? "mixed" : "false");
  if (n.isDir) row.setAttribute("aria-expanded", String(n.expanded));
  if (n.symlink) row.classList.add("symlink");
  if (n.unreadable) row.classList.add("unreadable");
  const chev = make("span", "chev", n.isDir ? (n.expanded ? "▾" : "▸") : "");
  chev.setAttribute("aria-hidden", "true");
  row.appendChild(chev);
  const box = make("input", "tick");
  box.type = "checkbox";
  box.tabIndex = -1;
  box.setAttribute("aria-hidden", "true");
  box.checked = n.state === "checked";
  box.indeterminate = n.state === "indeterminate";
  row.appendChild(box);
  const icon = make("span", "icon " + (n.isDir ? "dir" : "file"));
  icon.setAttribute("aria-hidden", "true");
  row.appendChild(icon);
  row.appendChild(make("span", "name", n.name));
  if (!n.isDir) row.appendChild(make("span", "size", fmtSize(n.size)));
  return row;
}

// Moves the cursor without rebuilding the rows, so that a click that began on a row ends on it.
function markCursor(i) {
  const old = byId("tree-row-" + tree.cursor);
  if (old) {
    old.classList.remove("cursor");
    old.setAttribute("aria-selected", "false");
  }
  tree.cursor = i;
  const row = byId("tree-row-" + i);
  if (row) {
    row.classList.add("cursor");
    row.setAttribute("aria-selected", "true");
  }
  tree.el.setAttribute("aria-activedescendant", "tree-row-" + i);
}

function setCursor(i) {
  if (tree.flat.length === 0) return;
  tree.cursor = Math.max(0, Math.min(tree.flat.length - 1, i));
  const top = tree.cursor * ROW_HEIGHT;
  const el = tree.el;
  const view = el.clientHeight || 600;
  if (top < el.scrollTop) el.scrollTop = top;
  else if (top + ROW_HEIGHT > el.scrollTop + view) el.scrollTop = top + ROW_HEIGHT - view;
  renderTree();
}

async function loadPage(n) {
  const q = new URLSearchParams({ path: n.path, offset: String(n.children.length), limit: String(PAGE_SIZE) });
  const r = await api("/api/fs/list?" + q);
  for (const e of r.entries || []) n.children.push(node(e, n.depth + 1, n));
  n.total = r.total || 0;
  n.hasMore = n.children.length < n.total;
  n.loaded = true;
}

async function toggleFolder(n) {
  if (!n.isDir) return;
  if (n.expanded) {
    n.expanded = false;
    flatten();
    renderTree();
    return;
  }
  n.expanded = true;
  if (!n.loaded) {
    try {
      await loadPage(n);
    } catch (err) {
      n.expanded = false;
      showError(err);
    }
  }
  flatten();
  renderTree();
}

async function loadMore(more) {
  try {
    await loadPage(more.parent);
  } catch (err) {
    showError(err);
  }
  flatten();
  renderTree();
}

function loadedNodes() {
  const out = [];
  const walk = (list) => {
    for (const n of list) {
      out.push(n);
      walk(n.children);
    }
  };
  walk(tree.roots);
  return out;
}

async function refreshStates() {
  const nodes = loadedNodes();
  if (nodes.length === 0) return;
  const r = await api("/api/fs/states", { method: "POST", body: { paths: nodes.map((n) => n.path) } });
  const states = r.states || {};
  for (const n of nodes) if (states[n.path]) n.state = states[n.path];
  renderTree();
}

async function tick(n) {
  if (!n || n.kind !== "entry") return;
  try {
    const sel = await api("/api/selection", {
      method: "POST",
      body: { action: n.state === "checked" ? "deselect" : "select", path: n.path },
    });
    renderSummary(sel);
    await refreshStates();
  } catch (err) {
    showError(err);
  }
}

function activate(n) {
  if (!n) return;
  if (n.kind === "more") loadMore(n);
  else if (n.isDir) toggleFolder(n);
}

function treeKey(e) {
  const flat = tree.flat;
  const n = flat[tree.cursor];
  switch (e.key) {
    case "ArrowDown":
      setCursor(tree.cursor + 1);
      break;
    case "ArrowUp":
      setCursor(tree.cursor - 1);
      break;
    case "PageDown":
      setCursor(tree.cursor + 10);
      break;
    case "PageUp":
      setCursor(tree.cursor - 10);
      break;
    case "Home":
      setCursor(0);
      break;
    case "End":
      setCursor(flat.length - 1);
      break;
    case " ":
      tick(n);
      break;
    case "Enter":
      activate(n);
      break;
    case "ArrowRight":
      if (n && n.kind === "entry" && n.isDir) {
        if (!n.expanded) toggleFolder(n);
        else if (flat[tree.cursor + 1] && flat[tree.cursor + 1].depth > n.depth) setCursor(tree.cursor + 1);
      }
      break;
    case "ArrowLeft":
      if (n && n.kind === "entry" && n.isDir && n.expanded) toggleFolder(n);
      else if (n) {
        for (let i = tree.cursor - 1; i >= 0; i--) {
          if (flat[i].depth < n.depth) {
            setCursor(i);
            break;
          }
        }
      }
      break;
    default:
      return;
  }
  e.preventDefault();
}

function initTree() {
  tree.el = byId("tree");
  tree.spacer = byId("tree-spacer");
  tree.el.addEventListener("scroll", () => renderTree(true), { passive: true });
  tree.el.addEventListener("keydown", treeKey);
  tree.el.addEventListener("mousedown", (e) => {
    const row = e.target.closest(".row");
    if (row) markCursor(parseInt(row.dataset.index, 10));
  });
  tree.el.addEventListener("click", (e) => {
    const row = e.target.closest(".row");
    if (!row) return;
    const n = tree.flat[parseInt(row.dataset.index, 10)];
    if (!n) return;
    if (n.kind === "more") loadMore(n);
    else if (e.target.classList.contains("chev")) toggleFolder(n);
    else if (e.target.classList.contains("tick")) {
      e.preventDefault(); // the agent decides the state; the box follows its answer
      tick(n);
    }
  });
  tree.el.addEventListener("dblclick", (e) => {
    const row = e.target.closest(".row");
    if (!row || e.target.classList.contains("tick") || e.target.classList.contains("chev")) return;
    const n = tree.flat[parseInt(row.dataset.index, 10)];
    if (n && n.kind === "entry" && n.isDir) toggleFolder(n);
  });
  if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => renderTree(true)).observe(tree.el);
}

// ---- selection summary and suggestions ----

function renderSummary(sel) {
  const box = byId("selection-summary");
  box.textContent = "";
  const sources = (sel && sel.sources) || [];
  if (sources.length === 0) {
    box.appendChild(make("p", "muted", "Nothing selected yet."));
    return;
  }
  for (const s of sources) {
    const item = make("div", "sel-root");
    item.appendChild(make("div", "sel-path", s.root));
    if (s.excludes && s.excludes.length) item.appendChild(make("div", "sel-excl", "excluding " + s.excludes.join(", ")));
    box.appendChild(item);
  }
}

function joinNames(names) {
  if (names.length <= 1) return names.join("");
  return names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
}

// Buttons offered for the suggestion reply: one per user with folders not yet ticked.
function suggestionOffers(suggested) {
  const groups = new Map();
  for (const s of suggested || []) {
    if (!groups.has(s.user)) groups.set(s.user, []);
    groups.get(s.user).push(s);
  }
  const several = groups.size > 1;
  const offers = [];
  for (const [user, all] of groups) {
    const list = all.filter((s) => s.state !== "checked");
    if (list.length === 0) continue;
    const label = "Add " + (several ? user + "'s " : "my ") + joinNames(list.map((s) => s.name));
    const notes = list.filter((s) => s.note).map((s) => s.name + " is " + s.note);
    offers.push({ label, hint: notes.join("; "), paths: list.map((s) => s.path) });
  }
  return offers;
}

async function loadSuggestions() {
  const bar = byId("suggest-bar");
  let reply;
  try {
    reply = await api("/api/fs/suggested");
  } catch (err) {
    bar.hidden = true;
    return;
  }
  const offers = suggestionOffers(reply.suggested);
  bar.textContent = "";
  for (const o of offers) {
    const b = make("button", "suggest", o.label);
    b.type = "button";
    b.addEventListener("click", () => addSuggested(o.paths));
    bar.appendChild(b);
    if (o.hint) bar.appendChild(make("span", "hint", o.hint));
  }
  bar.hidden = offers.length === 0;
}

async function addSuggested(paths) {
  try {
    const sel = await api("/api/selection", { method: "POST", body: { action: "select", paths } });
    renderSummary(sel);
    await refreshStates();
    await loadSuggestions();
    const n = paths.length;
    showNotice(
      "Added " +
        n +
        (n === 1 ? " folder" : " folders") +
        ' to the selection. Set a schedule, then press "Add to backups" to start protecting them.'
    );
  } catch (err) {
    showError(err);
  }
}

async function clearSelection() {
  try {
    const sel = await api("/api/selection", { method: "POST", body: { action: "clear" } });
    renderSummary(sel);
    await refreshStates();
  } catch (err) {
    showError(err);
  }
}

// ---- adding backups ----

let mainSchedule = null;

async function addBackups() {
  const btn = byId("add-backups");
  const cron = mainSchedule.expression();
  if (!cron) {
    showError("Enter a schedule before saving.");
    return;
  }
  try {
    await api("/api/sources", { method: "POST", body: { cron, catchup: byId("catchup").checked } });
    await refreshBackups();
    btn.textContent = "Added ✓";
    setTimeout(() => {
      btn.textContent = "Add to backups";
    }, 1800);
  } catch (err) {
    showError(err);
  }
}

// ---- backups list ----

let lastStatuses = [];
let pollTimer = null;

function skippedLabel(n) {
  return n === 1 ? "1 file skipped" : n + " files skipped";
}

const BADGES = {
  SUCCEEDED: ["ok", "backed up"],
  FAILED: ["fail", "failed"],
  RUNNING: ["run", "running"],
  PREPARING: ["run", "starting"],
  FINALIZING: ["run", "finishing"],
  VERIFYING: ["run", "verifying"],
  QUEUED: ["run", "queued"],
  RETRY_WAIT: ["run", "retrying"],
};

function badgeOf(s) {
  if (!s.hasRun) return ["none", "never run"];
  if (s.state === "SUCCEEDED" && s.filesSkipped > 0) return ["warn", "backed up, " + skippedLabel(s.filesSkipped)];
  return BADGES[s.state] || ["none", s.state];
}

function statusBadge(s) {
  const [style, label] = badgeOf(s);
  return make("span", "badge " + style, label);
}

function progressText(p) {
  const parts = [];
  parts.push(p.percent > 0 ? Number(p.percent).toFixed(1) + "%" : "scanning…");
  if (p.bytesTotal > 0) parts.push(fmtSize(p.bytesDone) + " of " + fmtSize(p.bytesTotal));
  else if (p.bytesDone > 0) parts.push(fmtSize(p.bytesDone) + " read");
  if (p.bytesUploaded > 0) parts.push(fmtSize(p.bytesUploaded) + " uploaded");
  if (p.remainingSec > 0) parts.push(fmtDuration(p.remainingSec) + " left");
  else if (p.percent > 0 && p.percent < 100) parts.push("estimating…");
  return parts.join(" · ");
}

// Backup rate in bytes a second since the run started, or 0 when unknown.
function progressRate(p) {
  const started = Date.parse(p.startedAt);
  if (!(p.bytesDone > 0) || isNaN(started)) return 0;
  const secs = (Date.now() - started) / 1000;
  return secs >= 1 ? p.bytesDone / secs : 0;
}

function progressEl(percent, text) {
  const wrap = make("div", "progress");
  const bar = make("div", "bar");
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "100");
  bar.setAttribute("aria-label", "Progress");
  const fill = make("div", "fill");
  if (percent > 0) {
    const v = Math.min(100, percent);
    fill.style.width = v + "%";
    bar.setAttribute("aria-valuenow", v.toFixed(1));
  } else {
    bar.classList.add("indeterminate");
  }
  bar.appendChild(fill);
  wrap.appendChild(bar);
  wrap.appendChild(make("div", "progress-text", text));
  return wrap;
}

const ORIGIN_NOTES = {
  file: "Managed in the agent's configuration file",
  policy: "Managed by the backup server's policy",
};

function metaLine(s) {
  const parts = [s.root, describeCron(s.cron), retentionLabel(s.retention)];
  const ex = (s.excludes || []).length;
  if (ex) parts.push(ex + (ex === 1 ? " exclusion" : " exclusions"));
  if (s.hasRun && s.finishedAt && !String(s.finishedAt).startsWith("0001")) parts.push("last " + fmtTime(s.finishedAt));
  if (s.nextRun && !String(s.nextRun).startsWith("0001")) parts.push("next " + fmtTime(s.nextRun));
  if (s.error) parts.push("error: " + s.error);
  if (s.state === "SUCCEEDED" && s.filesSkipped > 0)
    parts.push(skippedLabel(s.filesSkipped) + " because they could not be read — see History");
  return parts.join(" · ");
}

function renderBackups(list) {
  const box = byId("backups");
  // The list is rebuilt on every poll: keep the keyboard focus on the same button.
  const focused = box.contains(document.activeElement) ? document.activeElement.getAttribute("aria-label") : null;
  renderBackupCards(box, list);
  if (focused) {
    const again = Array.from(box.querySelectorAll("button")).find((b) => b.getAttribute("aria-label") === focused);
    if (again) again.focus();
  }
}

function renderBackupCards(box, list) {
  box.textContent = "";
  if (!list || list.length === 0) {
    box.appendChild(make("p", "muted", "No backups saved yet — select folders and Save."));
    return;
  }
  for (const s of list) {
    const card = make("div", "backup");
    card.dataset.id = s.id;
    const head = make("div", "backup-head");
    head.appendChild(make("h3", "backup-name", s.name || s.root));
    head.appendChild(statusBadge(s));
    card.appendChild(head);
    const origin = s.origin || "console";
    if (ORIGIN_NOTES[origin]) card.appendChild(make("div", "origin", ORIGIN_NOTES[origin]));
    if (s.progress) {
      let text = progressText(s.progress);
      const rate = progressRate(s.progress);
      if (rate > 0) text += " · " + fmtSize(rate) + "/s";
      card.appendChild(progressEl(s.progress.percent, text));
    }
    card.appendChild(make("div", "meta", metaLine(s)));
    const buttons = make("div", "buttons");
    const add = (label, fn, disabled) => {
      const b = make("button", "", label);
      b.type = "button";
      b.disabled = !!disabled;
      b.setAttribute("aria-label", label + " — " + (s.name || s.root));
      b.addEventListener("click", fn);
      buttons.appendChild(b);
      return b;
    };
    add("Run now", () => runNow(s));
    add("Restore", () => openRestore(s), !s.hasRun);
    add("History", () => openHistory(s));
    if (origin === "console") add("Edit", () => openEdit(s));
    card.appendChild(buttons);
    box.appendChild(card);
  }
}

async function refreshBackups() {
  clearTimeout(pollTimer);
  try {
    const r = await api("/api/status");
    lastStatuses = r.sources || [];
    renderBackups(lastStatuses);
    renderPause(r.pausedUntil);
  } catch (err) {
    /* the list stays as it was; the next poll tries again */
  }
  if (byId("locked").hidden) {
    pollTimer = setTimeout(refreshBackups, lastStatuses.some((s) => s.progress) ? 1000 : 5000);
  }
}

function stopPolling() {
  clearTimeout(pollTimer);
  pollTimer = null;
}

// The pause line and which of its buttons shows: "Pause" with its length, or "Resume backups".
function renderPause(until) {
  const line = byId("pause-state");
  const paused = !!until;
  const text = paused ? "Scheduled backups are paused until " + fmtTime(until) + ". Back up now still works." : "";
  if (line.textContent !== text) line.textContent = text; // unchanged text is not announced again
  line.hidden = !paused;
  const hadFocus = document.activeElement;
  byId("pause-pick").hidden = paused;
  byId("pause").hidden = paused;
  byId("resume").hidden = !paused;
  // The button pressed disappears: keep the keyboard on its counterpart.
  if (hadFocus === byId("pause") && paused) byId("resume").focus();
  if (hadFocus === byId("resume") && !paused) byId("pause").focus();
}

async function pauseBackups() {
  try {
    const r = await api("/api/pause", { method: "POST", body: { hours: Number(byId("pause-hours").value) } });
    renderPause(r.pausedUntil);
  } catch (err) {
    showError(err);
  }
  refreshBackups();
}

async function resumeBackups() {
  try {
    await api("/api/pause", { method: "DELETE" });
    renderPause(null);
  } catch (err) {
    showError(err);
  }
  refreshBackups();
}

async function runNow(s) {
  try {
    const r = await api("/api/run", { method: "POST", body: { id: s.id } });
    await refreshBackups();
    if (r.outcome === "already-queued") {
      showNotice(
        (s.name ? '"' + s.name + '" is ' : "That backup is ") +
          "already waiting its turn — it will start when the running backup finishes."
      );
    } else if (r.pausedUntil) {
      showNotice(
        "Backups are paused until " + fmtTime(r.pausedUntil) + "; this backup runs anyway because you asked for it."
      );
    }
  } catch (err) {
    showError(err);
  }
}

async function runAll() {
  const btn = byId("run-all");
  btn.disabled = true;
  btn.textContent = "Starting…";
  try {
    const r = await api("/api/run-all", { method: "POST", body: {} });
    const n = (r.started || []).length;
    btn.textContent = n + " started";
    const failed = Object.entries(r.failed || {});
    if (failed.length) showError("Could not start: " + failed.map(([name, e]) => name + " (" + e + ")").join("; "));
  } catch (err) {
    showError(err);
  }
  refreshBackups();
  setTimeout(() => {
    btn.disabled = false;
    btn.textContent = "Back up all now";
  }, 2500);
}

// ---- backup servers: scan and connect ----

const connectState = { hostname: "" };

async function scanServers() {
  const status = byId("scan-status");
  const list = byId("server-list");
  list.textContent = "";
  status.textContent = "Scanning…";
  try {
    const r = await api("/api/discover");
    const servers = r.servers || [];
    if (servers.length === 0) {
      status.textContent = "No servers found on the network.";
      return;
    }
    status.textContent = "";
    for (const s of servers) {
      const li = make("li");
      const b = make("button", "linkish", s.name + " — " + s.address);
      b.type = "button";
      b.title = "Click to connect";
      b.addEventListener("click", () => openConnect(s));
      li.appendChild(b);
      list.appendChild(li);
    }
  } catch (err) {
    status.textContent = "";
    showError(err);
  }
}

function openConnect(server) {
  byId("cn-status").textContent = "";
  byId("cn-status").className = "status";
  if (server) {
    byId("cn-control").value = "https://" + server.address;
    byId("cn-storage").value = "https://" + server.address.split(":")[0] + ":8443";
    connectState.hostname = server.hostname || "";
  } else {
    byId("cn-control").value = "";
    byId("cn-storage").value = "";
    connectState.hostname = "";
  }
  byId("connect-dialog").hidden = false;
}

// The request body for the connect form; null with the reason when it cannot be sent.
function connectBody(v, hostname) {
  const t = {};
  for (const k of Object.keys(v)) t[k] = String(v[k] || "").trim();
  if (t.code) return { body: { code: t.code, clientId: t.clientId, passphrase: t.passphrase } };
  if (!t.controlUrl || !t.caPath || !t.clientId) {
    return {
      error:
        "Paste the enrolment code from the server. To connect without one, fill in the Control URL, the CA file and a name for this computer.",
      openManual: !!(t.controlUrl || t.caPath),
    };
  }
  return {
    body: {
      controlUrl: t.controlUrl,
      storageUrl: t.storageUrl,
      caPath: t.caPath,
      enrollToken: t.enrollToken,
      clientId: t.clientId,
      passphrase: t.passphrase,
      serverHostname: hostname || "",
    },
  };
}

async function connect() {
  const status = byId("cn-status");
  const plan = connectBody(
    {
      code: byId("cn-code").value,
      clientId: byId("cn-name").value,
      passphrase: byId("cn-pass").value,
      controlUrl: byId("cn-control").value,
      storageUrl: byId("cn-storage").value,
      caPath: byId("cn-ca").value,
      enrollToken: byId("cn-token").value,
    },
    connectState.hostname
  );
  if (plan.error) {
    status.className = "status fail";
    status.textContent = plan.error;
    byId("cn-manual").open = plan.openManual;
    return;
  }
  status.className = "status";
  status.textContent = "Connecting…";
  const btn = byId("cn-connect");
  btn.disabled = true;
  try {
    const r = await api("/api/setup", { method: "POST", body: plan.body });
    let text = r.needsRestart
      ? "Connected. Restart the agent to start backing up to this server."
      : "Connected. This machine is now set up — reload the page to choose folders to back up.";
    if (r.managedKeys)
      text +=
        " This server manages the encryption key: your organisation can recover these backups without you, and can read them.";
    status.className = "status ok";
    status.textContent = text;
  } catch (err) {
    status.className = "status fail";
    status.textContent = "Could not connect: " + agentMessage(err);
  } finally {
    btn.disabled = false;
  }
}

// ---- start-up ----

async function start() {
  initTree();
  mainSchedule = scheduleBuilder("sch");
  byId("error-dismiss").addEventListener("click", () => {
    clearTimeout(noticeTimer);
    byId("error-banner").hidden = true;
  });
  byId("add-backups").addEventListener("click", addBackups);
  byId("clear-selection").addEventListener("click", clearSelection);
  byId("run-all").addEventListener("click", runAll);
  byId("pause").addEventListener("click", pauseBackups);
  byId("resume").addEventListener("click", resumeBackups);
  byId("scan").addEventListener("click", scanServers);
  byId("connect-open").addEventListener("click", () => {
    const server = byId("connect-open").dataset.server;
    if (
      server &&
      !window.confirm(
        "This machine is already connected to " +
          server +
          ".\n\nConnect it to a different server? Its backups will go to the new server from then on. To connect to the same server again you do not need to do anything."
      )
    )
      return;
    openConnect(null);
  });
  byId("cn-connect").addEventListener("click", connect);
  byId("cn-close").addEventListener("click", () => {
    byId("connect-dialog").hidden = true;
  });

  try {
    const r = await api("/api/fs/roots");
    tree.roots = (r.roots || []).map((x) => node(Object.assign({ isDir: true }, x), 0, null));
  } catch (err) {
    if (byId("locked").hidden) showError(err);
    return;
  }
  flatten();
  renderTree();
  try {
    renderSummary(await api("/api/selection"));
  } catch (err) {
    /* background loading stays silent */
  }
  await loadSuggestions();
  await refreshBackups();
}

if (typeof document !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}

