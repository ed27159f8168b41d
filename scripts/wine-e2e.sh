#!/usr/bin/env bash
# The Windows build end to end under Wine, with the Windows build of Kopia: the engine's and
# the bridge's integration tests, the agent in a console (C:\ and non-ASCII paths, a local
# repository, catch-up, restore through the console, the sealed passphrase, Ctrl+C), the
# agent as a service under Wine's service control manager, and a WebDAV repository behind
# mutual TLS on the host's rclone. Every step is bounded in time and prints PASS or FAIL.
#   scripts/wine-e2e.sh            (after the windows preset is built and scripts/setup.sh --windows)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/windows/bin"
kopia="$root/tools/bin/kopia.exe"
zip=$(ls -t "$root"/build/windows/fernhollow-*-windows-x64.zip 2>/dev/null | head -n1)
export WINEPREFIX="${WINEPREFIX:-$root/build/windows/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
work=$(mktemp -d /tmp/fh-wine-e2e.XXXXXX)
drive="$WINEPREFIX/drive_c"
passed=0; failed=0; failures=()

pass() { passed=$((passed + 1)); echo "PASS $*"; }
fail() { failed=$((failed + 1)); failures+=("$1"); echo "FAIL $*"; }
# The Windows name of a host path (Wine's Z: drive).
zpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
# until_true SECONDS COMMAND...: polls every half second; false when time ran out.
until_true() {
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.5; done
  return 1
}
agents=()
# start_agent NAME CONFIG [VAR=value...]: the installed fhagent.exe in a console; its pid in $agent.
start_agent() {
  local name=$1 cfg=$2; shift 2
  (cd "$work" && exec env "$@" "$wine" "$installed/fhagent.exe" -config "$cfg" >"$work/$name.out" 2>"$work/$name.err") &
  agent=$!
  agents+=("$agent")
}
# stop_agent PID SECONDS: Ctrl+C (Wine turns SIGINT into CTRL_C_EVENT); true when it ended in time.
stop_agent() {
  kill -INT "$1" 2>/dev/null
  until_true "$2" bash -c "! kill -0 $1 2>/dev/null"
}
cleanup() {
  for p in "${agents[@]}"; do kill -9 "$p" 2>/dev/null; done
  [ -n "${rclone_pid:-}" ] && kill "$rclone_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM  # a run stopped from outside (the test script's time limit) still cleans up
sql() { sqlite3 -cmd '.timeout 2000' "$@" 2>/dev/null; }
# has_success DB: the state database records a SUCCEEDED run.
has_success() { [ "$(sql "$1" "SELECT count(*) FROM run WHERE state='SUCCEEDED'")" -ge 1 ] 2>/dev/null; }
# api TOKEN-FILE METHOD PATH [BODY]: the console API with the token of an agent's output.
api() {
  local out=$1 method=$2 path=$3 body=${4:-}
  local url token
  url=$(sed -n 's/^Fernhollow console: \(http:[^?]*\)?token=\([^[:space:]]*\).*/\1/p' "$out" | tail -n1 | tr -d '\r')
  token=$(sed -n 's/^Fernhollow console: http:[^?]*?token=\([^[:space:]]*\).*/\1/p' "$out" | tail -n1 | tr -d '\r')
  curl -sS -m 20 -X "$method" -H "X-Fernhollow-Token: $token" -H 'Content-Type: application/json' \
    ${body:+--data-binary "$body"} "${url%/}$path"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "== Wine prefix $WINEPREFIX"
# Nothing from an earlier run: a state database that already recorded a success would let
# the catch-up checks pass without a backup.
rm -rf "$drive/fh-e2e" "$drive/fh-svc" "$drive/fh-dav" "$drive/ProgramData/Fernhollow" "$drive/users/Public/Fernhollow"
[ -f "$WINEPREFIX/system.reg" ] || timeout 120 "$wine" wineboot --init >/dev/null 2>&1
# One persistent wineserver for the whole run: the service control manager lives in it.
# Wine's own background processes start here, away from any pipe a later step reads: they
# would hold it open and its reader would never see the end. Steps write to files anyway.
"$wineserver" -p
timeout 120 "$wine" wineboot >/dev/null 2>&1 </dev/null
# Go's runtime in kopia.exe needs bcryptprimitives.dll, which Wine 8 lacks: a stand-in in
# this test prefix only.
if x86_64-w64-mingw32-gcc -shared -O2 -o "$work/bcryptprimitives.dll" "$root/scripts/wine/bcryptprimitives.c" -lbcrypt &&
  cp "$work/bcryptprimitives.dll" "$drive/windows/system32/"; then
  pass "bcryptprimitives.dll stand-in placed in the test prefix"
else
  fail "bcryptprimitives stand-in" "could not be built"
fi
if [ ! -f "$kopia" ]; then
  fail "kopia.exe" "missing: $kopia (scripts/setup.sh --windows builds it)"
  echo "wine e2e: $passed passed, $failed failed"; exit 1
fi
timeout 60 "$wine" "$kopia" --version >"$work/kopia-version.txt" 2>&1
v=$(tr -d '\r' <"$work/kopia-version.txt" | head -n1)
case "$v" in 0.23.1*) pass "kopia.exe --version: $v" ;; *) fail "kopia.exe --version" "printed: $v" ;; esac

echo "== Integration tests under Wine (real kopia.exe, rclone on the host)"
# Every test executable labelled "integration" (the build lists them), the Kopia engine's and
# the bridge's among them.
while read -r t; do
  [ -n "$t" ] || continue
  (cd "$work" && FH_KOPIA=$(zpath "$kopia") timeout 420 "$wine" "$bin/$t.exe" >"$work/$t.txt" 2>&1 </dev/null) && rc=0 || rc=$?
  out=$(tr -d '\r' <"$work/$t.txt")
  n=$(printf '%s\n' "$out" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' | tail -n1)
  skipped=$(printf '%s\n' "$out" | sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' | tail -n1)
  if [ $rc -eq 0 ] && [ -n "$n" ]; then
    pass "$t: ${n} passed (${skipped:-0} skipped)"
    # gtest prints "<file>:<line>: Skipped" and then the reason.
    printf '%s\n' "$out" | grep -A1 ': Skipped$' | grep -v ': Skipped$\|^--' | sed 's/^/    skipped: /' | sort -u
  else
    fail "$t" "rc=$rc"
    printf '%s\n' "$out" | grep -B2 -A12 'Failure$' | head -n 80
    printf '%s\n' "$out" | tail -n 15
  fi
done <"$root/build/windows/integration-tests.txt"

echo "== The zip installed into C:\\Program Files\\Fernhollow"
installed="$drive/Program Files/Fernhollow"
rm -rf "$installed"
mkdir -p "$drive/Program Files"
if [ -n "$zip" ] && unzip -q "$zip" -d "$drive/Program Files" && [ -f "$installed/fhagent.exe" ] && [ -f "$installed/kopia.exe" ]; then
  pass "the zip unpacks with fhagent.exe and kopia.exe side by side"
else
  fail "zip" "no usable zip in build/windows (${zip:-none})"
fi
dead() { ! kill -0 "$agent" 2>/dev/null; }

echo "== Console mode: C:\\ and non-ASCII paths, local repository"
data="$drive/fh-e2e"
src="$data/Données à sauver"
mkdir -p "$src/sous-dossier"
printf 'résumé des comptes\n' >"$src/résumé.txt"
printf 'über\n' >"$src/sous-dossier/Übersicht ✓.txt"
head -c 3000000 /dev/urandom >"$src/sous-dossier/données.bin"
port=$(free_port)
cat >"$data/agent.json" <<JSON
{
  "repoBaseDir": "C:\\\\fh-e2e\\\\dépôt",
  "stateDB": "C:\\\\fh-e2e\\\\état\\\\state.db",
  "sources": [
    {"id": "docs", "name": "Documents", "paths": ["C:\\\\fh-e2e\\\\Données à sauver"], "exclude": null,
     "schedule": {"cron": "0 3 * * *", "catchup": true, "jitterSec": 0},
     "retention": {"latest": 5, "hourly": 0, "daily": 0, "weekly": 0, "monthly": 0, "yearly": 0}}
  ],
  "console": {"addr": "127.0.0.1:$port"}
}
JSON
db="$data/état/state.db"
succeeded() { [ "$(sql "$db" "SELECT count(*) FROM run WHERE source_id='$1' AND state='SUCCEEDED'")" -ge "${2:-1}" ] 2>/dev/null; }
start_agent console1 'C:\fh-e2e\agent.json' FERNHOLLOW_PASSPHRASE=wine-e2e-passphrase
docs_done() { succeeded docs || dead; }
until_true 180 docs_done
if succeeded docs; then
  pass "console: the catch-up backup SUCCEEDED in the state database"
else
  fail "console catch-up" "no SUCCEEDED run; state: $(sql "$db" 'SELECT state, error_detail FROM run' | tr '\n' ' ')"
  tail -n 20 "$work/console1.err"
fi
snap=$(api "$work/console1.out" GET '/api/snapshots?source=docs' | python3 -c 'import json,sys; print(json.load(sys.stdin)["snapshots"][0]["id"])' 2>/dev/null)
job=$(api "$work/console1.out" POST /api/restore \
  "{\"snapshotId\":\"$snap\",\"target\":\"C:\\\\fh-e2e\\\\restauré\",\"select\":[],\"conflict\":\"overwrite\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' 2>/dev/null)
restore_done() { [ "$(api "$work/console1.out" GET "/api/restore/status?id=$job" | python3 -c 'import json,sys; print(json.load(sys.stdin)["state"])' 2>/dev/null)" != running ]; }
if [ -n "$job" ] && until_true 120 restore_done && diff -r "$src" "$data/restauré" >/dev/null; then
  pass "console: a restore through the console API equals the source byte for byte"
else
  fail "console restore" "snapshot=$snap job=$job: $(diff -r "$src" "$data/restauré" 2>&1 | head -n 5)"
fi
log="$data/état/logs/agent.log"
# One line format in the console and under the service: zoned time, process id, text.
stamped='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} [+-][0-9]{2}:[0-9]{2} \[[0-9]+\] '
if grep -Eq "${stamped}Fernhollow agent .* starting" "$log" && ! grep -Evq "$stamped|^    " "$log"; then
  pass "console: agent.log lines carry the zoned time and the process id"
else
  fail "console log format" "$(head -n 2 "$log" 2>&1)"
fi
stop_agent "$agent" 30 && pass "console: Ctrl+C stops the agent" || fail "console stop" "still running after 30 s"

# A restart without the passphrase opens the repository with the sealed one (DPAPI).
start_agent console2 'C:\fh-e2e\agent.json'
listed() { api "$work/console2.out" GET '/api/snapshots?source=docs' 2>/dev/null | grep -q "\"$snap\""; }
if [ -f "$data/dépôt/passphrase.seal" ] && ! grep -q wine-e2e-passphrase "$data/dépôt/passphrase.seal" && until_true 90 listed; then
  pass "console: a restart without the passphrase unseals it and lists the snapshot"
else
  fail "console unseal" "$(tail -n 5 "$work/console2.err")"
fi
# Ctrl+C while a backup runs: a large new file, a manual run, the stop once it is RUNNING.
head -c 300000000 /dev/urandom >"$src/gros fichier.bin"
api "$work/console2.out" POST /api/run '{"id":"docs"}' >/dev/null
running() { [ "$(sql "$db" "SELECT count(*) FROM run WHERE state='RUNNING'")" -ge 1 ] 2>/dev/null; }
if until_true 60 running; then
  t0=$SECONDS
  if stop_agent "$agent" 20; then
    open=$(sql "$db" "SELECT count(*) FROM run WHERE state IN ('QUEUED','PREPARING','RUNNING','FINALIZING')")
    last=$(sql "$db" "SELECT state || ': ' || error_detail FROM run ORDER BY started_at DESC LIMIT 1")
    if [ "$open" = 0 ]; then
      pass "console: Ctrl+C during a backup stopped the agent in $((SECONDS - t0)) s with the run closed ($last)"
    else
      fail "console Ctrl+C" "$open run(s) left open: $last"
    fi
  else
    fail "console Ctrl+C" "the agent did not stop within 20 s"
  fi
else
  fail "console Ctrl+C" "the backup never reached RUNNING"
  stop_agent "$agent" 20
fi
rm -f "$src/gros fichier.bin"

# A corrupt seal: status 1 with the Data Protection API's reason.
cp "$data/dépôt/passphrase.seal" "$work/seal.good"
head -c 200 /dev/urandom >"$data/dépôt/passphrase.seal"
start_agent console3 'C:\fh-e2e\agent.json'
if until_true 60 bash -c "! kill -0 $agent 2>/dev/null"; then
  wait "$agent"; rc=$?
  if [ $rc -eq 1 ] && grep -q 'CryptUnprotectData' "$work/console3.err"; then
    pass "console: a corrupt seal ends with status 1 and the DPAPI message"
  else
    fail "console corrupt seal" "status $rc: $(tail -n 3 "$work/console3.err")"
  fi
else
  fail "console corrupt seal" "the agent kept running"
  kill -9 "$agent"
fi
cp "$work/seal.good" "$data/dépôt/passphrase.seal"

echo "== fhctl.exe from the zip: usage, mistakes and a restore from the console's repository"
# ctl NAME [VAR=value...] -- ARGS...: the installed fhctl.exe; its status in $ctl_rc, output in $work/NAME.*.
ctl() {
  local name=$1; shift
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  (cd "$work" && timeout 300 env -u FERNHOLLOW_PASSPHRASE "${envs[@]}" "$wine" "$installed/fhctl.exe" "$@" >"$work/$name.out" 2>"$work/$name.err")
  ctl_rc=$?
}
ctl ctl-usage --
if [ $ctl_rc -eq 2 ] && grep -q '^Usage:' "$work/ctl-usage.err"; then
  pass "fhctl: no command prints the usage with status 2"
else
  fail "fhctl usage" "status $ctl_rc: $(head -n 3 "$work/ctl-usage.err")"
fi
ctl ctl-typo -- snapshot -config 'C:\fh-e2e\agent.json'
if [ $ctl_rc -eq 2 ] && grep -q '^fhctl: unknown command "snapshot"' "$work/ctl-typo.err"; then
  pass "fhctl: a mistyped command is named, status 2"
else
  fail "fhctl typo" "status $ctl_rc: $(head -n 3 "$work/ctl-typo.err")"
fi
ctl ctl-nopass -- snapshots -config 'C:\fh-e2e\agent.json'
if [ $ctl_rc -eq 1 ] && [ "$(wc -l <"$work/ctl-nopass.err")" -eq 1 ] && grep -q FERNHOLLOW_PASSPHRASE "$work/ctl-nopass.err"; then
  pass "fhctl: without the passphrase one line says where it is read from, status 1"
else
  fail "fhctl no passphrase" "status $ctl_rc: $(head -n 3 "$work/ctl-nopass.err")"
fi
ctl ctl-list FERNHOLLOW_PASSPHRASE=wine-e2e-passphrase -- snapshots -config 'C:\fh-e2e\agent.json'
if [ $ctl_rc -eq 0 ] && [ -n "$snap" ] && grep -q "$snap" "$work/ctl-list.out"; then
  pass "fhctl: snapshots lists the console's snapshot through kopia.exe"
else
  fail "fhctl snapshots" "status $ctl_rc: $(head -n 3 "$work/ctl-list.err") $(head -n 3 "$work/ctl-list.out")"
fi
ctl ctl-restore FERNHOLLOW_PASSPHRASE=wine-e2e-passphrase -- restore -config 'C:\fh-e2e\agent.json' \
  -snapshot "$snap" -target 'C:\fh-e2e\restauré par fhctl'
if [ $ctl_rc -eq 0 ] && diff -r "$src" "$data/restauré par fhctl" >/dev/null; then
  pass "fhctl: restore writes the snapshot byte for byte into a non-ASCII folder"
else
  fail "fhctl restore" "status $ctl_rc: $(tail -n 3 "$work/ctl-restore.err") $(diff -r "$src" "$data/restauré par fhctl" 2>&1 | head -n 3)"
fi

echo "== Service mode under the service control manager"
sc() {
  timeout 30 "$wine" sc "$@" >"$work/sc.txt" 2>&1
  tr -d '\r' <"$work/sc.txt"
}
state_is() { sc query Fernhollow | grep -q "STATE.*$1"; }
svc="$drive/fh-svc"
mkdir -p "$svc/à sauver"
printf 'service\n' >"$svc/à sauver/fichier.txt"
# The same repository folder: its sealed passphrase opens it for the service too.
cat >"$svc/agent.json" <<JSON
{
  "repoBaseDir": "C:\\\\fh-e2e\\\\dépôt",
  "stateDB": "C:\\\\fh-svc\\\\state.db",
  "sources": [
    {"id": "svc", "name": "Service", "paths": ["C:\\\\fh-svc\\\\à sauver"], "exclude": null,
     "schedule": {"cron": "0 3 * * *", "catchup": true, "jitterSec": 0},
     "retention": {"latest": 5, "hourly": 0, "daily": 0, "weekly": 0, "monthly": 0, "yearly": 0}}
  ]
}
JSON
svcdb="$svc/state.db"
sc delete Fernhollow >/dev/null
sc create Fernhollow binPath= "\"C:\\Program Files\\Fernhollow\\fhagent.exe\" -config C:\\fh-svc\\agent.json" start= demand >/dev/null
# Wine's sc prints nothing on success and nothing for qc: the service's registry key tells.
timeout 30 "$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Fernhollow' /v ImagePath >"$work/reg.txt" 2>&1
if grep -q 'Program Files\\Fernhollow\\fhagent.exe" -config C:\\fh-svc\\agent.json' "$work/reg.txt"; then
  pass "service: sc create registered the installed fhagent.exe"
else
  fail "sc create" "$(tr -d '\r' <"$work/reg.txt")"
fi
sc start Fernhollow >/dev/null
if until_true 15 state_is RUNNING; then pass "service: sc start → RUNNING"; else fail "sc start" "$(sc query Fernhollow)"; fi
if until_true 120 has_success "$svcdb"; then
  pass "service: a backup under the service SUCCEEDED"
  if grep -Eq "${stamped}Fernhollow agent .* starting" "$svc/logs/agent.log" && ! grep -Evq "$stamped|^    " "$svc/logs/agent.log"; then
    pass "service: agent.log has the console's line format, every line stamped or an indented continuation"
  else
    fail "service log format" "$(grep -Ev "$stamped|^    " "$svc/logs/agent.log" | head -n 3)"
  fi
else
  fail "service backup" "$(sql "$svcdb" 'SELECT state, error_detail FROM run' | tr '\n' ' ') $(tail -n 5 "$svc/logs/agent.log" 2>&1)"
fi
# Wine's service manager has been seen to leave a stop unanswered on a loaded machine (the
# service stayed RUNNING, never STOP_PENDING): what sc said and the agent's last lines are
# printed, and the stop is asked once more before the step counts as failed.
stopped_once() {
  sc stop Fernhollow >"$work/scstop.txt"
  until_true "$1" state_is STOPPED
}
if stopped_once 30 || {
  echo "note: the service was still running 30 s after sc stop; sc stop said: $(tr '\n' ' ' <"$work/scstop.txt")"
  tail -n 5 "$svc/logs/agent.log" | sed 's/^/note:   /'
  stopped_once 60
}; then
  q=$(sc query Fernhollow)
  if printf '%s\n' "$q" | grep -Eq 'WIN32_EXIT_CODE *: *0 '; then
    pass "service: sc stop → STOPPED with exit code 0"
  else
    fail "sc stop exit code" "$q"
  fi
else
  fail "sc stop" "$(sc query Fernhollow)"
fi
# An agent that fails after the start (its configuration cannot be read): the reason reaches
# the log file of the default data folder, and the service stops with its own exit code 1.
printf '{ not json' >"$svc/agent.json"
sc start Fernhollow >/dev/null
if until_true 20 state_is STOPPED; then
  q=$(sc query Fernhollow)
  # The default data folder is %ProgramData%\Fernhollow; Wine gives services C:\users\Public.
  deflog=$(ls "$drive/ProgramData/Fernhollow/logs/agent.log" "$drive/users/Public/Fernhollow/logs/agent.log" 2>/dev/null | head -n1)
  if printf '%s\n' "$q" | grep -Eq 'WIN32_EXIT_CODE *: *1066 ' && printf '%s\n' "$q" | grep -Eq 'SERVICE_EXIT_CODE *: *1 ' &&
    grep -q 'cannot start: .*see configs/agent.example.json' "$deflog" 2>/dev/null; then
    pass "service: a broken configuration stops the service with exit code 1066/1 and the reason in agent.log"
  else
    fail "service agent error" "$q $(tail -n 3 "$deflog" 2>&1)"
  fi
else
  fail "service agent error" "did not stop: $(sc query Fernhollow)"
fi
sc delete Fernhollow >/dev/null

echo "== WebDAV over mutual TLS: the Windows agent through its bridge to rclone on the host"
pki="$work/pki"; mkdir -p "$pki" "$work/dav/fh"
(
  cd "$pki" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Fernhollow e2e CA' &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout client.key -out client.csr -subj '/CN=pc-e2e' &&
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 -extfile <(printf 'extendedKeyUsage=clientAuth\n')
) >/dev/null 2>&1
davport=$(free_port)
rclone serve webdav "$work/dav" --addr "127.0.0.1:$davport" --cert "$pki/server.pem" --key "$pki/server.key" \
  --client-ca "$pki/ca.pem" --config /dev/null >"$work/rclone.log" 2>&1 &
rclone_pid=$!
dav="$drive/fh-dav"
mkdir -p "$dav/base/control" "$dav/src"
cp "$pki/ca.pem" "$dav/server-ca.pem"
cp "$pki/client.pem" "$dav/base/control/client-cert.pem"
cp "$pki/client.key" "$dav/base/control/client-key.pem"
head -c 2000000 /dev/urandom >"$dav/src/über.bin"
cat >"$dav/agent.json" <<JSON
{
  "repoBaseDir": "C:\\\\fh-dav\\\\base",
  "stateDB": "C:\\\\fh-dav\\\\state.db",
  "server": {"url": "https://127.0.0.1:$davport/fh", "caCertFile": "C:\\\\fh-dav\\\\server-ca.pem"},
  "sources": [
    {"id": "dav", "name": "WebDAV", "paths": ["C:\\\\fh-dav\\\\src"], "exclude": null,
     "schedule": {"cron": "0 3 * * *", "catchup": true, "jitterSec": 0},
     "retention": {"latest": 5, "hourly": 0, "daily": 0, "weekly": 0, "monthly": 0, "yearly": 0}}
  ]
}
JSON
if until_true 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$davport" 2>/dev/null; then
  start_agent dav 'C:\fh-dav\agent.json' FERNHOLLOW_PASSPHRASE=wine-e2e-dav
  dav_done() { has_success "$dav/state.db" || dead; }
  until_true 180 dav_done
  if has_success "$dav/state.db" &&
    [ -f "$work/dav/fh/kopia.repository.f" ] && [ -n "$(find "$work/dav/fh" -path '*/p*' -type f | head -n1)" ]; then
    pass "webdav: the catch-up backup went through the bridge to rclone over mutual TLS"
  else
    fail "webdav backup" "$(sql "$dav/state.db" 'SELECT state, error_detail FROM run' | tr '\n' ' ') $(tail -n 5 "$work/dav.err")"
  fi
  stop_agent "$agent" 30 || fail "webdav stop" "still running after 30 s"
else
  fail "webdav" "rclone did not listen: $(tail -n 3 "$work/rclone.log")"
fi

echo "wine e2e: $passed passed, $failed failed"
[ $failed -eq 0 ] || { echo "wine e2e failures: ${failures[*]}"; exit 1; }
