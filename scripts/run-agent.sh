#!/usr/bin/env bash
# Sets up, builds and runs the agent in a console on a demo configuration kept in demo/:
# a local folder repository, an SQLite state database and the web console on 127.0.0.1:7420,
# published for the tray in the default endpoint file.
# The configuration and a random repository passphrase are written once and then reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target fhagent fhctl fhui

demo="$root/demo"
mkdir -p "$demo"
chmod 700 "$demo"
if [ ! -f "$demo/agent.json" ]; then
  mkdir -p "$demo/files"
  printf 'Fernhollow backs up this folder every 15 minutes.\n' > "$demo/files/readme.txt"
  printf 'shopping list: bread, coffee\n' > "$demo/files/notes.txt"
  cat > "$demo/agent.json" <<JSON
{
  "repoBaseDir": "$demo/repo",
  "stateDB": "$demo/state/state.db",
  "sources": [
    {
      "id": "demo-files",
      "name": "Demo files",
      "paths": ["$demo/files"],
      "exclude": ["*.tmp"],
      "schedule": { "cron": "*/15 * * * *", "catchup": true, "jitterSec": 0 },
      "retention": { "latest": 10, "hourly": 24, "daily": 7, "weekly": 4, "monthly": 6, "yearly": 1 }
    }
  ],
  "console": { "addr": "127.0.0.1:7420" }
}
JSON
fi
if [ ! -f "$demo/passphrase" ]; then
  (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$demo/passphrase")
fi
chmod 600 "$demo/passphrase"
export PATH="$root/tools/bin:$PATH"  # the Kopia the set-up built
FERNHOLLOW_PASSPHRASE=$(cat "$demo/passphrase")
export FERNHOLLOW_PASSPHRASE
exec "$root/build/release/bin/fhagent" -config "$demo/agent.json"
