// The console page: reads the access token from the launch address and shows the agent's build.
"use strict";
(function () {
  const token = new URLSearchParams(window.location.search).get("token") || "";
  const out = document.getElementById("about");
  fetch("/api/about", { headers: { "X-Fernhollow-Token": token } })
    .then((r) => (r.ok ? r.json() : r.text().then((t) => Promise.reject(new Error(t.trim())))))
    .then((a) => { out.textContent = "Fernhollow " + a.version + (a.problem ? " — " + a.problem : ""); })
    .catch((e) => { out.textContent = "The console could not reach the agent: " + e.message; });
})();
