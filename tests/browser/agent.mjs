// What the browser tests and the page benchmark share: starting the real agent on a configuration
// file, writing the smallest configuration of a fresh machine, and launching Chromium.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = fileURLToPath(new URL("../../", import.meta.url));
const { chromium } = createRequire(import.meta.url)("playwright-core");

// Starts the agent on `configFile` with Kopia from tools/bin and its keys and home beside the
// file. Without a passphrase the agent starts in set-up mode, waiting to be connected to a server.
// `url` resolves to the console address the agent prints.
export function startAgent(agentBin, configFile, passphrase) {
  const env = Object.assign({}, process.env, {
    PATH: path.join(root, "tools/bin") + ":" + process.env.PATH,
    FERNHOLLOW_KEY_DIR: path.join(path.dirname(configFile), "keys"),
    HOME: path.dirname(configFile),
  });
  delete env.FERNHOLLOW_PASSPHRASE;
  if (passphrase) env.FERNHOLLOW_PASSPHRASE = passphrase;
  const child = spawn(agentBin, ["-config", configFile], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  const url = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /Fernhollow console: (\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error("agent exited with " + code + ":\n" + log)));
    setTimeout(() => reject(new Error("agent printed no console address in 60 s:\n" + log)), 60000);
  });
  return { child, url, log: () => log };
}

// agent.json in `dir` for a machine with nothing set up: a local repository and the state
// database in `dir`, the console on a free loopback port. Returns the file's path.
export function writeFreshConfig(dir) {
  const file = path.join(dir, "agent.json");
  writeFileSync(
    file,
    JSON.stringify({
      repoBaseDir: path.join(dir, "repo"),
      stateDB: path.join(dir, "state", "state.db"),
      console: { addr: "127.0.0.1:0", endpointFile: path.join(dir, "console.json") },
    })
  );
  return file;
}

// Chromium without its background traffic; every launch gets a fresh profile folder of its own.
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.FH_CHROMIUM || "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}
