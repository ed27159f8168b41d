// Schedules and retention in words, and the schedule builder shared by the main page and the
// edit dialog. The functions at the top are pure so that they can be checked outside a browser.
"use strict";

const SCHEDULE_STEPS = [2, 3, 4, 6, 8, 12];
const DAY_NAMES = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

function isPlainNumber(s) {
  return /^[0-9]+$/.test(s);
}

function localClock(hour, minute) {
  return new Date(2000, 0, 1, hour, minute).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
}

// The day-of-week field as words, or "" when it is not a plain list of day numbers.
function dayPhrase(field) {
  const days = new Set();
  for (const item of field.split(",")) {
    if (!isPlainNumber(item)) return "";
    let d = parseInt(item, 10);
    if (d === 7) d = 0;
    if (d > 6) return "";
    days.add(d);
  }
  const list = Array.from(days).sort((a, b) => a - b);
  if (list.length === 7) return "every day";
  if (list.join(",") === "1,2,3,4,5") return "weekdays";
  if (list.join(",") === "0,6") return "weekends";
  return list.map((d) => DAY_NAMES[d]).join(", ");
}

function describeCron(expression) {
  const text = String(expression || "").trim();
  const f = text.split(/\s+/).filter(Boolean);
  if (f.length !== 5) return text === "" ? "no schedule" : String(expression);
  const [min, hour, dom, mon, dow] = f;
  if (dom !== "*" || mon !== "*") return text;
  let m;
  if ((m = /^\*\/([0-9]+)$/.exec(hour)) && isPlainNumber(min) && dow === "*") return "every " + m[1] + " hours";
  if (hour === "*" && dow === "*") {
    if ((m = /^\*\/([0-9]+)$/.exec(min))) return "every " + m[1] + " minutes";
    if (isPlainNumber(min)) return "every hour";
  }
  if (isPlainNumber(hour) && isPlainNumber(min)) {
    const time = localClock(parseInt(hour, 10), parseInt(min, 10));
    if (dow === "*") return "every day at " + time;
    const phrase = dayPhrase(dow);
    if (phrase) return phrase + " at " + time;
  }
  return text;
}

// Reads "HH:MM" from a time input: a blank input means 02:00, the nightly default; a part that is not a number counts as 0.
function parseTimeField(value) {
  const v = String(value || "").trim();
  if (v === "") return { hour: 2, minute: 0 };
  const [h, m] = v.split(":");
  const hour = parseInt(h, 10);
  const minute = parseInt(m, 10);
  return { hour: isNaN(hour) ? 0 : hour, minute: isNaN(minute) ? 0 : minute };
}

// The expression the builder's controls stand for. `s` holds mode, time, step, days (numbers)
// and cron; `noDays` tells that weekly mode fell back to every day.
function buildSchedule(s) {
  switch (s.mode) {
    case "cron":
      return { expr: String(s.cron || "").trim(), noDays: false };
    case "hourly":
      return { expr: "0 * * * *", noDays: false };
    case "hours":
      return { expr: "0 */" + s.step + " * * *", noDays: false };
    case "weekly":
    case "daily": {
      const t = parseTimeField(s.time);
      const daily = t.minute + " " + t.hour + " * * *";
      if (s.mode === "daily") return { expr: daily, noDays: false };
      const days = s.days || [];
      if (days.length === 0) return { expr: daily, noDays: true };
      return { expr: t.minute + " " + t.hour + " * * " + days.join(","), noDays: false };
    }
    default:
      return { expr: "", noDays: false };
  }
}

function scheduleSummary(built) {
  if (!built.expr) return "Enter a cron expression.";
  return (
    (built.noDays ? "No days ticked, so: " : "Backs up ") +
    describeCron(built.expr) +
    " (this computer’s local time) · " +
    built.expr
  );
}

// The builder's controls for a saved expression. Fields left out keep what the controls hold.
function scheduleFromCron(expression) {
  const text = String(expression || "").trim();
  const f = text.split(/\s+/).filter(Boolean);
  const advanced = { mode: "cron", cron: text };
  if (f.length !== 5 || f[2] !== "*" || f[3] !== "*") return advanced;
  const [min, hour, , , dow] = f;
  let m;
  if ((m = /^\*\/([0-9]+)$/.exec(hour)) && isPlainNumber(min) && dow === "*") {
    const step = parseInt(m[1], 10);
    return SCHEDULE_STEPS.includes(step) ? { mode: "hours", step } : { mode: "hours" };
  }
  if (hour === "*" && dow === "*") return { mode: "hourly" };
  if (isPlainNumber(hour) && isPlainNumber(min)) {
    const time = hour.padStart(2, "0") + ":" + min.padStart(2, "0");
    if (dow === "*") return { mode: "daily", time };
    if (/^[0-9]+(,[0-9]+)*$/.test(dow)) {
      const days = Array.from(new Set(dow.split(",").map((d) => (d === "7" ? 0 : parseInt(d, 10)))));
      return { mode: "weekly", time, days };
    }
  }
  return advanced;
}

function retentionCounts(r) {
  r = r || {};
  return [
    ["hourly", r.hourly],
    ["daily", r.daily],
    ["weekly", r.weekly],
    ["monthly", r.monthly],
  ].filter(([, n]) => Number(n) > 0);
}

// The short form of a backup's meta line: "keeps 24h/45d/8w/12m".
function retentionLabel(r) {
  const kept = retentionCounts(r);
  if (kept.length === 0) return "keeps everything";
  return "keeps " + kept.map(([k, n]) => n + k[0]).join("/");
}

function describeRetention(r) {
  const kept = retentionCounts(r);
  if (kept.length === 0) return "Keeping every backup forever — storage will grow without limit.";
  return "Keeping the most recent " + kept.map(([k, n]) => n + " " + k).join(", ") + " backups. Older ones are deleted.";
}

// Fills the fieldset marked data-schedule=`prefix` from the page's one schedule builder template,
// naming each part `prefix`-part (mode, time, step, days, cron, summary and the rows).
function placeScheduleBuilder(prefix) {
  const box = document.querySelector(`[data-schedule="${prefix}"]`);
  if (!box || box.childElementCount > 0) return;
  box.append(document.getElementById("schedule-builder").content.cloneNode(true));
  for (const part of box.querySelectorAll("[data-part]")) part.id = prefix + "-" + part.dataset.part;
}

// Binds the builder whose controls carry ids beginning with `prefix` (mode, time, step, the day
// boxes in prefix-days, cron, summary). Returns expression() and set(cron).
function scheduleBuilder(prefix) {
  placeScheduleBuilder(prefix);
  const $ = (id) => document.getElementById(prefix + "-" + id);
  const mode = $("mode");
  const time = $("time");
  const step = $("step");
  const daysBox = $("days");
  const cron = $("cron");
  const summary = $("summary");
  const dayBoxes = () => Array.from(daysBox.querySelectorAll("input[type=checkbox]"));
  function state() {
    return {
      mode: mode.value,
      time: time.value,
      step: step.value,
      days: dayBoxes()
        .filter((b) => b.checked)
        .map((b) => b.value),
      cron: cron.value,
    };
  }
  function update() {
    const m = mode.value;
    $("time-row").hidden = !(m === "daily" || m === "weekly");
    $("step-row").hidden = m !== "hours";
    daysBox.hidden = m !== "weekly";
    $("cron-row").hidden = m !== "cron";
    summary.textContent = scheduleSummary(buildSchedule(state()));
  }
  for (const c of [mode, time, step, cron]) {
    c.addEventListener("input", update);
    c.addEventListener("change", update);
  }
  daysBox.addEventListener("change", update);
  update();
  return {
    expression() {
      return buildSchedule(state()).expr;
    },
    set(expression) {
      const s = scheduleFromCron(expression);
      mode.value = s.mode;
      if (s.time !== undefined) time.value = s.time;
      if (s.step !== undefined) step.value = String(s.step);
      if (s.days !== undefined) for (const b of dayBoxes()) b.checked = s.days.includes(parseInt(b.value, 10));
      if (s.cron !== undefined) cron.value = s.cron;
      update();
    },
    update,
  };
}

