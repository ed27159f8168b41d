#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux build (address and undefined-behaviour
# sanitizers) with all ctest labels, then the Windows cross-build's unit tests under Wine.
#   scripts/test.sh [--linux-only | --windows-only]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
linux=1; windows=1
case "${1:-}" in
  --linux-only) windows=0 ;;
  --windows-only) linux=0 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--linux-only | --windows-only]" >&2; exit 2 ;;
esac

if [ $windows -eq 1 ]; then scripts/setup.sh --windows; else scripts/setup.sh; fi
jobs=$(nproc)
status=0

if [ $linux -eq 1 ]; then
  echo "== Source format (.clang-format)"
  if ! git ls-files 'src/*.cpp' 'src/*.h' 'bench/*.cpp' 'bench/*.h' | xargs clang-format --dry-run -Werror; then
    echo "format check failed: run clang-format -i on the files above"; status=1
  fi
  echo "== Linux build and tests"
  cmake --preset debug >/dev/null
  cmake --build --preset debug -j "$jobs"
  echo "== Names (.clang-tidy naming rules, clang-tidy 16)"
  if [ $windows -eq 1 ]; then export FH_MINGW_PREFIX="${FH_MINGW_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/fernhollow/mingw}"; fi
  scripts/naming-check.sh || status=1
  ctest --preset debug -j "$jobs" || status=1
  echo "== Console page: pure functions (node --test) and the browser tests against a real agent"
  (cd tests/browser && node --test unit/) || status=1
  node tests/browser/run.mjs || status=1

  # Each target runs for FH_FUZZ_SECONDS (default 20 s): nine targets take about three minutes.
  fuzzsecs="${FH_FUZZ_SECONDS:-20}"
  echo "== Fuzz targets (clang 16, libFuzzer with sanitizers, $fuzzsecs s each)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  fuzzwork=$(mktemp -d)
  # New inputs go to a scratch folder; the seed corpus in the tree is only read.
  while read -r name corpus; do
    [ -n "$name" ] || continue
    mkdir -p "$fuzzwork/$name"
    if "build/fuzz/bin/$name" -max_total_time="$fuzzsecs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$fuzzwork/$name-" "$fuzzwork/$name" "$corpus" >"$fuzzwork/$name.log" 2>&1; then
      execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzzwork/$name.log" | tail -n1)
      echo "fuzz $name: ${execs:-?} executions in $fuzzsecs s"
    else
      echo "fuzz $name FAILED; the crashing input and the report:"; ls "$fuzzwork" | grep "^$name-" || true
      tail -n 40 "$fuzzwork/$name.log"; status=1
    fi
  done < build/fuzz/fuzz-targets.txt
  rm -rf "$fuzzwork"

  # The tests of the threaded parts run once more under ThreadSanitizer; only their targets are
  # built in the tsan preset. Each program is stopped after FH_TSAN_TIMEOUT seconds (default 600).
  echo "== ThreadSanitizer: agent, scheduler, orchestrator and console tests"
  tsantests=(fh_agent_test fh_agent_setup_test fh_scheduler_test fh_orchestrator_test fh_localapi_test)
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs" --target "${tsantests[@]}"
  for t in "${tsantests[@]}"; do
    if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp" \
        timeout "${FH_TSAN_TIMEOUT:-600}" "build/tsan/bin/$t" --gtest_brief=1 >"build/tsan/$t.log" 2>&1; then
      echo "tsan $t: passed"
    else
      echo "tsan $t FAILED (exit $?); the end of its output:"; tail -n 60 "build/tsan/$t.log"; status=1
    fi
  done
fi

if [ $windows -eq 1 ]; then
  echo "== Windows cross-build and its unit tests under Wine"
  export FH_MINGW_PREFIX="${FH_MINGW_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/fernhollow/mingw}"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  # Every DLL a program imports is shipped beside it or part of Windows (Wine would supply
  # missing ones silently), in the build folder and in the zip that ships.
  echo "== Windows DLL closure of the programs and of the zip"
  scripts/check-dlls.sh build/windows/bin fhagent.exe fhctl.exe fhui.exe || status=1
  zip=$(ls -t build/windows/fernhollow-*-windows-x64.zip 2>/dev/null | head -n1)
  if [ -n "$zip" ]; then
    unpacked=$(mktemp -d)
    unzip -q "$zip" -d "$unpacked"
    scripts/check-dlls.sh "$unpacked/Fernhollow" fhagent.exe fhctl.exe fhui.exe kopia.exe libstdc++-6.dll \
      libgcc_s_seh-1.dll libwinpthread-1.dll agent.example.json README.txt || status=1
    rm -rf "$unpacked"
  else
    echo "FAIL no Windows zip in build/windows"; status=1
  fi
  export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wine=/usr/lib/wine/wine64
  if [ ! -f "$WINEPREFIX/system.reg" ]; then "$wine" wineboot --init >/dev/null 2>&1 || true; fi
  passed=0; failed=0; broken=()
  # The programs themselves start under Wine: the version line is the smoke test.
  version=$("$wine" build/windows/bin/fhagent.exe -version 2>&1 | tr -d '\r') || true
  if printf '%s\n' "$version" | grep -Eq '^Fernhollow agent [0-9.]+( \(commit [0-9a-f]+(, modified)?\))?$'; then
    passed=$((passed + 1)); echo "wine fhagent.exe -version: $version"
  else
    failed=$((failed + 1)); broken+=("fhagent.exe -version"); echo "wine fhagent.exe -version printed: $version"
  fi
  # The tray is a windowed program (no console window) that carries its icon as a resource.
  # Read whole before matching: grep -q leaves a pipe early and pipefail would count objdump's SIGPIPE.
  fhui_headers=$(x86_64-w64-mingw32-objdump -p -h build/windows/bin/fhui.exe 2>&1 || true)
  if grep -q 'Subsystem.*(Windows GUI)' <<<"$fhui_headers" && grep -q '\.rsrc' <<<"$fhui_headers"; then
    passed=$((passed + 1)); echo "fhui.exe: windowed program with its icon resource"
  else
    failed=$((failed + 1)); broken+=("fhui.exe subsystem"); echo "fhui.exe is not a windowed program with an icon"
  fi
  while read -r t; do
    [ -n "$t" ] || continue
    exe="build/windows/bin/$t.exe"
    out=$(timeout 600 "$wine" "$exe" 2>&1) && rc=0 || rc=$?
    p=$(printf '%s\n' "$out" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' | tail -n1)
    f=$(printf '%s\n' "$out" | sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' | tail -n1)
    passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
    if [ $rc -ne 0 ]; then
      broken+=("$t")
      [ -n "$f" ] || failed=$((failed + 1))  # a crash before gtest's summary counts as one failure
      # Each failure with what gtest said about it, then the end of the output.
      # A crash leaves no failure lines: grep then finds nothing, which must not end the script.
      printf '%s\n' "$out" | grep -A 12 -E '^\[ RUN|Failure$|^unknown file' | grep -B 1 -A 12 -E 'Failure$|^unknown file' | head -n 200 || true
      printf '%s\n' "$out" | tail -n 15
    fi
    echo "wine $t: ${p:-0} passed, rc=$rc"
  done < build/windows/unit-tests.txt
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  [ ${#broken[@]} -eq 0 ] || { echo "Windows test executables that failed: ${broken[*]}"; status=1; }
  echo "wine: $passed passed, $failed failed"
  echo "== Windows end to end under Wine (real kopia.exe, the service, WebDAV over mutual TLS)"
  timeout 900 scripts/wine-e2e.sh || status=1
fi
exit $status
