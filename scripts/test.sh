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
  ctest --preset debug -j "$jobs" || status=1
fi

if [ $windows -eq 1 ]; then
  echo "== Windows cross-build and its unit tests under Wine"
  export FH_MINGW_PREFIX="${FH_MINGW_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/fernhollow/mingw}"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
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
      printf '%s\n' "$out" | grep -A 12 -E '^\[ RUN|Failure$|^unknown file' | grep -B 1 -A 12 -E 'Failure$|^unknown file' | head -n 200
      printf '%s\n' "$out" | tail -n 15
    fi
    echo "wine $t: ${p:-0} passed, rc=$rc"
  done < build/windows/unit-tests.txt
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  [ ${#broken[@]} -eq 0 ] || { echo "Windows test executables that failed: ${broken[*]}"; status=1; }
  echo "wine: $passed passed, $failed failed"
fi
exit $status
