// The restore dialog: restore point, what to restore, destination, conflicts, and the job watch.
"use strict";

const restore = {
  source: null,
  snapshotId: "",
  tree: null,
  dest: null,
  jobId: "",
  timer: null,
};

function restoreStatus(text, style) {
  const st = byId("rs-status");
  st.className = "status" + (style ? " " + style : "");
  st.textContent = text || "";
  return st;
}

function restoreRunningLook(running) {
  byId("rs-start").disabled = running;
  byId("rs-stop").hidden = !running;
}

function newRestoreTree() {
  const snap = byId("rs-point").value;
  restore.snapshotId = snap;
  restore.tree = Fernhollow.snapshotTree({
    container: byId("rs-tree"),
    listDir: (path) =>
      api("/api/browse?" + new URLSearchParams({ snapshot: snap, path })).then((r) => r.entries || []),
    search: (q, signal) => api("/api/search?" + new URLSearchParams({ snapshot: snap, q }), { signal }),
    onChange: (paths) => {
      byId("rs-picked").textContent = Fernhollow.describePicked(paths);
    },
  });
  if (!byId("rs-tree").hidden) restore.tree.load();
}

function showRestoreJob(job) {
  const target = job.target || "";
  if (job.state === "running") {
    const st = restoreStatus("Restoring to " + target + "… started " + fmtTime(job.startedAt));
    const p = job.progress || {};
    st.appendChild(progressEl(p.percent || 0, Fernhollow.restoreProgressText(p)));
    restoreRunningLook(true);
    return;
  }
  if (job.state === "succeeded") restoreStatus("Restored to " + target + ".", "ok");
  else if (job.state === "cancelled") restoreStatus("Restore stopped. Files already written to " + target + " were kept.", "fail");
  else restoreStatus("Restore failed: " + (job.error || "unknown error"), "fail");
  restoreRunningLook(false);
}

function stopRestoreWatch() {
  clearInterval(restore.timer);
  restore.timer = null;
}

function watchRestore(id) {
  stopRestoreWatch();
  restore.jobId = id;
  restore.timer = setInterval(async () => {
    try {
      const job = await api("/api/restore/status?" + new URLSearchParams({ id }));
      if (restore.jobId !== id) return;
      showRestoreJob(job);
      if (job.state !== "running") stopRestoreWatch();
    } catch (err) {
      stopRestoreWatch();
      restoreRunningLook(false);
      restoreStatus("Lost track of this restore: " + err.message, "fail");
    }
  }, 1000);
}

async function openRestore(s) {
  restore.source = s;
  byId("rs-title").textContent = "Restore " + (s.name || s.root);
  restoreStatus("");
  restoreRunningLook(false);
  byId("rs-tree").hidden = true;
  byId("rs-picked").hidden = true;
  byId("rs-dest").hidden = true;
  byId("rs-all").checked = true;
  let snaps;
  try {
    snaps = (await api("/api/snapshots?" + new URLSearchParams({ source: s.id }))).snapshots || [];
  } catch (err) {
    showError(err);
    return;
  }
  Fernhollow.fillSnapshotPicker(byId("rs-point"), snaps);
  newRestoreTree();
  stopRestoreWatch();
  restore.jobId = "";
  try {
    const ids = new Set(snaps.map((x) => x.id));
    const jobs = (await api("/api/restore/status")).jobs || [];
    const running = jobs.find((j) => j.state === "running" && ids.has(j.snapshotId));
    if (running) {
      showRestoreJob(running);
      watchRestore(running.id);
    }
  } catch (err) {
    /* nothing to adopt */
  }
  byId("restore-dialog").hidden = false;
}

async function startRestore() {
  const snap = byId("rs-point").value;
  const target = byId("rs-target").value.trim();
  const choosing = byId("rs-choose").checked;
  if (!snap) return restoreStatus("No restore point selected.", "fail");
  if (!target) return restoreStatus("Choose a folder to restore into.", "fail");
  const select = choosing ? restore.tree.selection() : [];
  if (choosing && select.length === 0)
    return restoreStatus('Tick at least one file or folder, or choose "Everything".', "fail");
  const conflict = byId("rs-conflict").value;
  if (
    conflict === "overwrite" &&
    !window.confirm(
      "Overwrite will replace existing files in " + target + " with the backed-up versions. This cannot be undone. Continue?"
    )
  )
    return;
  restoreStatus("Starting…");
  restoreRunningLook(true);
  try {
    const job = await api("/api/restore", { method: "POST", body: { snapshotId: snap, target, conflict, select } });
    showRestoreJob(job);
    watchRestore(job.id);
  } catch (err) {
    restoreRunningLook(false);
    restoreStatus("Could not start the restore: " + err.message, "fail");
  }
}

async function stopRestore() {
  if (!restore.jobId) return;
  try {
    await api("/api/restore/cancel?" + new URLSearchParams({ id: restore.jobId }), { method: "POST" });
  } catch (err) {
    restoreStatus("Could not stop the restore: " + err.message, "fail");
  }
}

function initRestore() {
  byId("rs-point").addEventListener("change", newRestoreTree);
  const what = () => {
    const choosing = byId("rs-choose").checked;
    byId("rs-tree").hidden = !choosing;
    byId("rs-picked").hidden = !choosing;
    if (choosing) restore.tree.load();
  };
  byId("rs-all").addEventListener("change", what);
  byId("rs-choose").addEventListener("change", what);
  byId("rs-browse").addEventListener("click", () => {
    const dest = byId("rs-dest");
    dest.hidden = !dest.hidden;
    if (!restore.dest) {
      restore.dest = Fernhollow.folderTree({
        container: dest,
        roots: () => api("/api/fs/roots").then((r) => r.roots || []),
        listDir: (path) =>
          api("/api/fs/list?" + new URLSearchParams({ path, offset: "0", limit: "500" })).then((r) => r.entries || []),
        onUse: (path) => {
          byId("rs-target").value = path;
          dest.hidden = true;
        },
      });
    }
    if (!dest.hidden) restore.dest.load();
  });
  byId("rs-start").addEventListener("click", startRestore);
  byId("rs-stop").addEventListener("click", stopRestore);
  byId("rs-close").addEventListener("click", () => {
    byId("restore-dialog").hidden = true;
  });
}

document.addEventListener("DOMContentLoaded", initRestore);
