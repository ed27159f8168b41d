// The edit dialog of one saved backup, and the confirmation before it stops being backed up.
"use strict";

const edit = { source: null, schedule: null };

function retentionField(v) {
  const n = parseInt(String(v).trim(), 10);
  return n > 0 ? n : 0;
}

// The PATCH body for the dialog's values.
function editBody(cron, catchup, fields, excludesText) {
  return {
    cron,
    catchup,
    retention: {
      hourly: retentionField(fields.hourly),
      daily: retentionField(fields.daily),
      weekly: retentionField(fields.weekly),
      monthly: retentionField(fields.monthly),
    },
    excludes: String(excludesText || "")
      .split("\n")
      .map((l) => l.trim())
      .filter(Boolean),
  };
}

function editRetention() {
  return {
    hourly: retentionField(byId("ed-hourly").value),
    daily: retentionField(byId("ed-daily").value),
    weekly: retentionField(byId("ed-weekly").value),
    monthly: retentionField(byId("ed-monthly").value),
  };
}

function editStatus(id, text, style) {
  const st = byId(id);
  st.className = "status" + (style ? " " + style : "");
  st.textContent = text;
}

function openEdit(s) {
  edit.source = s;
  byId("ed-title").textContent = "Edit " + (s.name || s.root);
  edit.schedule.set(s.cron);
  byId("ed-catchup").checked = true;
  const r = s.retention || {};
  for (const k of ["hourly", "daily", "weekly", "monthly"]) byId("ed-" + k).value = String(r[k] || 0);
  byId("ed-retention").textContent = describeRetention(editRetention());
  byId("ed-excludes").value = (s.excludes || []).join("\n");
  editStatus("ed-status", "");
  byId("edit-dialog").hidden = false;
}

async function saveEdit() {
  const cron = edit.schedule.expression();
  if (!cron) return editStatus("ed-status", "Enter a schedule.", "fail");
  const body = editBody(
    cron,
    byId("ed-catchup").checked,
    {
      hourly: byId("ed-hourly").value,
      daily: byId("ed-daily").value,
      weekly: byId("ed-weekly").value,
      monthly: byId("ed-monthly").value,
    },
    byId("ed-excludes").value
  );
  editStatus("ed-status", "Saving…");
  try {
    await api("/api/source/" + encodeURIComponent(edit.source.id), { method: "PATCH", body });
    editStatus("ed-status", "Saved.", "ok");
    refreshBackups();
    setTimeout(() => {
      byId("edit-dialog").hidden = true;
    }, 700);
  } catch (err) {
    editStatus("ed-status", "Could not save: " + err.message, "fail");
  }
}

function askStop() {
  const s = edit.source;
  byId("st-title").textContent = "Stop backing up " + (s.name || s.root) + "?";
  editStatus("st-status", "");
  byId("st-confirm").disabled = false;
  byId("stop-dialog").hidden = false;
}

async function confirmStop() {
  editStatus("st-status", "Deleting…");
  byId("st-confirm").disabled = true;
  try {
    await api("/api/source/" + encodeURIComponent(edit.source.id), { method: "DELETE" });
    await refreshBackups();
    byId("stop-dialog").hidden = true;
    byId("edit-dialog").hidden = true;
  } catch (err) {
    editStatus("st-status", "Could not delete: " + err.message, "fail");
    byId("st-confirm").disabled = false;
  }
}

document.addEventListener("DOMContentLoaded", () => {
  edit.schedule = scheduleBuilder("ed");
  for (const k of ["hourly", "daily", "weekly", "monthly"]) {
    byId("ed-" + k).addEventListener("input", () => {
      byId("ed-retention").textContent = describeRetention(editRetention());
    });
  }
  byId("ed-save").addEventListener("click", saveEdit);
  byId("ed-delete").addEventListener("click", askStop);
  byId("ed-close").addEventListener("click", () => {
    byId("edit-dialog").hidden = true;
  });
  byId("st-close").addEventListener("click", () => {
    byId("stop-dialog").hidden = true;
  });
  byId("st-confirm").addEventListener("click", confirmStop);
});
