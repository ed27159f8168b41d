// Loads the console's scripts into one sandbox the way the page does (one shared global scope)
// and hands back the named functions.
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../../", import.meta.url));
const files = ["assets/picker.js", "web/schedule.js", "web/app.js", "web/history.js", "web/edit.js"];

export function loadConsole(names) {
  const noop = () => {};
  const context = vm.createContext({
    document: { readyState: "loading", addEventListener: noop },
    setTimeout,
    clearTimeout,
    URLSearchParams,
    Intl,
  });
  const src = files.map((f) => readFileSync(root + f, "utf8")).join("\n;\n");
  return vm.runInContext(src + "\n;({" + names.join(",") + "})", context, { filename: "console.js" });
}
