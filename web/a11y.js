// Keyboard handling of the page's modal dialogs: focus in on open and back on close, Escape,
// and Tab kept inside the open dialog.
"use strict";

const makeActivatable = Fernhollow.activatable;

const FOCUSABLE = "a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex='-1'])";

function openDialog() {
  const all = Array.from(document.querySelectorAll(".modal[role=dialog]")).filter((d) => !d.hidden);
  return all.length ? all[all.length - 1] : null;
}

function focusables(dialog) {
  return Array.from(dialog.querySelectorAll(FOCUSABLE)).filter(
    (e) => !e.disabled && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden"
  );
}

function watchDialog(dialog) {
  let returnTo = null;
  new MutationObserver(() => {
    if (!dialog.hidden) {
      returnTo = document.activeElement;
      const first = focusables(dialog)[0];
      if (first) first.focus();
    } else if (returnTo) {
      // Lists redrawn while the dialog was open replace their buttons: find the same one again.
      let target = returnTo;
      const label = returnTo.getAttribute && returnTo.getAttribute("aria-label");
      if (!target.isConnected && label) {
        target = Array.from(document.querySelectorAll("button[aria-label]")).find(
          (b) => b.getAttribute("aria-label") === label
        );
      }
      if (target && target.isConnected) target.focus();
      returnTo = null;
    }
  }).observe(dialog, { attributes: true, attributeFilter: ["hidden"] });
}

document.addEventListener("DOMContentLoaded", () => {
  for (const d of document.querySelectorAll(".modal[role=dialog]")) watchDialog(d);
  document.addEventListener("keydown", (e) => {
    const dialog = openDialog();
    if (!dialog) return;
    if (e.key === "Escape") {
      e.preventDefault();
      const close = dialog.querySelector("[id$='-close']");
      if (close) close.click();
      else dialog.hidden = true;
      return;
    }
    if (e.key !== "Tab") return;
    const list = focusables(dialog);
    if (list.length === 0) return;
    const i = list.indexOf(document.activeElement);
    let next;
    if (e.shiftKey) next = i <= 0 ? list[list.length - 1] : list[i - 1];
    else next = i === -1 || i === list.length - 1 ? list[0] : list[i + 1];
    e.preventDefault();
    next.focus();
  });
});
