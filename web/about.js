// The footer: version, diagnostics export, update notice, problem banner and connection line.
// Its requests bypass api() so that a failure leaves the footer empty without an error.
"use strict";

const DIAG_TIP =
  "Saves a zip to send to support. It contains the version, the log, the settings and the names of the folders you back up. It does not contain passwords, encryption keys, or the contents of any file.";

function downloadName(disposition) {
  const m = /filename="?([^";]+)"?/i.exec(disposition || "");
  return m ? m[1] : "fernhollow-diagnostics.zip";
}

async function exportDiagnostics(btn) {
  btn.disabled = true;
  btn.textContent = "Collecting…";
  try {
    // A plain link cannot carry the header, and the token must not go into an address.
    const r = await fetch("/api/diagnostics", { headers: { "X-Fernhollow-Token": TOKEN } });
    if (!r.ok) {
      const body = (await r.text()).trim();
      throw new Error(body || "status " + r.status);
    }
    const blob = await r.blob();
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = downloadName(r.headers.get("Content-Disposition"));
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (err) {
    showError("Could not export diagnostics: " + (err.message || err));
  } finally {
    btn.disabled = false;
    btn.textContent = "Export diagnostics";
  }
}

function renderAbout(a) {
  const problem = byId("problem-banner");
  problem.textContent = "";
  if (a.problem) {
    problem.appendChild(make("strong", "", "Backups are not running. "));
    problem.appendChild(document.createTextNode(a.problem));
    problem.appendChild(
      make(
        "p",
        "",
        "This machine checks again every few minutes and resumes by itself once that is fixed. To connect it to a server again — for example after the server was reinstalled — use Connect… under Backup servers."
      )
    );
  }
  problem.hidden = !a.problem;

  const footer = byId("footer");
  footer.textContent = "";
  footer.appendChild(make("span", "version", "Fernhollow " + a.version + (a.commit ? " (" + a.commit + ")" : "")));
  if (a.diagnostics) {
    footer.appendChild(document.createTextNode(" · "));
    const b = make("button", "linkish", "Export diagnostics");
    b.type = "button";
    b.id = "export-diagnostics";
    b.title = DIAG_TIP;
    b.addEventListener("click", () => exportDiagnostics(b));
    footer.appendChild(b);
  }

  const update = byId("update-banner");
  update.textContent = "";
  if (a.update && a.update.message) {
    update.appendChild(document.createTextNode(a.update.message));
    if (/^https:\/\//i.test(a.update.url || "")) {
      update.appendChild(document.createTextNode(" "));
      const link = make("a", "", "Get the installers");
      link.href = a.update.url;
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      update.appendChild(link);
    }
    update.hidden = false;
  } else {
    update.hidden = true;
  }

  const line = byId("connected-line");
  const btn = byId("connect-open");
  if (a.connection && a.connection.server) {
    const c = a.connection;
    line.textContent = "Connected to " + c.server + (c.clientId ? " as " + c.clientId : "") + ".";
    line.hidden = false;
    btn.textContent = "Connect to a different server…";
    btn.dataset.server = c.server;
  } else {
    line.hidden = true;
    btn.textContent = "Connect…";
    delete btn.dataset.server;
  }
}

async function loadAbout() {
  try {
    const r = await fetch("/api/about", { headers: { "X-Fernhollow-Token": TOKEN } });
    if (!r.ok) return;
    renderAbout(await r.json());
  } catch (err) {
    /* the footer stays empty */
  }
}

document.addEventListener("DOMContentLoaded", loadAbout);
