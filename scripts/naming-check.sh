#!/usr/bin/env bash
# Checks the names in our C++ sources against the rules in .clang-tidy (clang-tidy's
# readability-identifier-naming and nothing else). Prints each finding once as file:line: message
# and exits non-zero when there is any.
#   scripts/naming-check.sh               every source file (after the debug build)
#   scripts/naming-check.sh --fix         renames with clang-tidy's fix-its, then clang-format
#   scripts/naming-check.sh --fix FILE... the same for these files (after merging a branch: the
#                                         .cpp files it changed), then build and check again
#   scripts/naming-check.sh FILE...       only these files and the headers they include
#
# After --fix, build both presets and read the diff: clang-tidy 16 leaves a type's old name in
# class template argument deduction (`onExit guard(...)`) and in a cast inside a lambda, may put
# a class's new name over `this` or a captured name in a lambda inside that class, does not see
# a new name clash with one already in scope (a nested class named like its base, a field named
# like its type), and cannot rename a use whose declaration was renamed before (code merged in
# after the renames): the compiler's "did you mean" lines name those.
#   FH_NAMING_JOBS=3 scripts/naming-check.sh
#
# What is covered: every C++ file under src/ and bench/ in the compile databases of the debug,
# fuzz and bench presets (the fuzz targets and benchmarks are only in theirs) and the Windows
# preset (the *_win32.cpp files), with the headers under src/ and bench/ they include. A missing
# fuzz or bench database is made by configuring that preset; the Windows one only when
# FH_MINGW_PREFIX names the cross-build's dependencies (as scripts/test.sh sets it), otherwise
# the Windows-only files are left out and the script says so. Generated files under build/ are
# not checked.
#
# clang-tidy 16, not 14: libstdc++ 12's std::expected gives its destructor a requires-clause,
# which clang 14 cannot compile, so every file using fh::Result fails to parse there. Clang 16
# takes the GCC command lines with three adjustments: it spells C++23 as c++2b, it needs the
# concepts level libstdc++ asks before offering <expected>, and compiler warnings are silenced
# (the build reports those). For the Windows files clang is told the mingw-w64 target and given
# the cross-compiler's C++ header folders, which it does not find on its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tidy="${FH_CLANG_TIDY:-clang-tidy-16}"
apply="${FH_CLANG_APPLY_REPLACEMENTS:-clang-apply-replacements-16}"
jobs="${FH_NAMING_JOBS:-$(nproc)}"
fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi

if ! command -v "$tidy" >/dev/null; then
  echo "naming check: $tidy is not installed; install the Debian package clang-tidy-16 (or set FH_CLANG_TIDY)." >&2
  exit 2
fi
if [ $fix -eq 1 ] && ! command -v "$apply" >/dev/null; then
  echo "naming check: $apply is not installed; install the Debian package clang-tools-16 (or set FH_CLANG_APPLY_REPLACEMENTS)." >&2
  exit 2
fi
if [ ! -f build/debug/compile_commands.json ]; then
  echo "naming check: build/debug/compile_commands.json is missing; configure the debug preset first (cmake --preset debug)." >&2
  exit 2
fi

# The source files a compile database lists, one a line, relative to the root. CMake writes one
# `"file": "…"` line per entry; an entry whose file is gone (a stale database) is skipped.
listed() {
  sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$1/compile_commands.json" |
    sed -n "s|^$root/||p" | grep -E '^(src|bench)/.*\.cpp$' | sort -u |
    while read -r f; do [ -f "$f" ] && echo "$f"; done || true
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
common=(--quiet --config-file=.clang-tidy "--header-filter=^$root/(src|bench)/"
  --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L --extra-arg=-w)

# One pass per compile database: "build-folder file-list extra-args…" written to $out/passes/N.
mkdir -p "$out/passes"
pass=0
addpass() { # addpass BUILD FILELIST [EXTRA-ARG…]
  local dir=$1 list=$2
  shift 2
  [ -s "$list" ] || return 0
  pass=$((pass + 1))
  { echo "$dir"; printf '%s\n' "$@"; } >"$out/passes/$pass.args"
  cp "$list" "$out/passes/$pass.files"
}

if [ $# -gt 0 ]; then
  # Each file is read with the first compile database that lists it.
  for f in "$@"; do realpath --relative-to="$root" "$f"; done | sort -u >"$out/left"
  for preset in debug fuzz bench windows; do
    : >"$out/$preset"
    [ -f "build/$preset/compile_commands.json" ] || continue
    listed "build/$preset" | comm -12 - "$out/left" >"$out/$preset"
    comm -23 "$out/left" "$out/$preset" >"$out/rest" && mv "$out/rest" "$out/left"
    [ "$preset" = windows ] || addpass "build/$preset" "$out/$preset"
  done
  if [ -s "$out/left" ]; then
    echo "naming check: no compile database lists these files; configure the preset that builds them:" >&2
    sed 's/^/  /' "$out/left" >&2
    exit 2
  fi
else
  listed build/debug >"$out/seen"
  cp "$out/seen" "$out/debug"
  addpass build/debug "$out/debug"
  for preset in fuzz bench; do
    if [ ! -f "build/$preset/compile_commands.json" ]; then
      cmake --preset "$preset" >"$out/$preset-configure.log" 2>&1 || {
        cat "$out/$preset-configure.log" >&2
        echo "naming check: configuring the $preset preset failed (above); run scripts/setup.sh, then this script again." >&2
        exit 2
      }
    fi
    listed "build/$preset" | comm -23 - "$out/seen" >"$out/$preset"
    sort -u "$out/seen" "$out/$preset" -o "$out/seen"
    addpass "build/$preset" "$out/$preset"
  done
  if [ ! -f build/windows/compile_commands.json ] && [ -d "${FH_MINGW_PREFIX:-/nonexistent}" ]; then
    cmake --preset windows >"$out/windows-configure.log" 2>&1 || {
      cat "$out/windows-configure.log" >&2
      echo "naming check: configuring the windows preset failed (above); run scripts/setup.sh --windows, then this script again." >&2
      exit 2
    }
  fi
  if [ -f build/windows/compile_commands.json ]; then
    listed build/windows | comm -23 - "$out/seen" >"$out/windows"
  else
    : >"$out/windows"
    echo "naming check: build/windows is not configured and FH_MINGW_PREFIX names no folder: the *_win32.cpp files are not checked." >&2
  fi
fi
if [ -s "$out/windows" ]; then
  if [ ! -f build/windows/compile_commands.json ]; then
    echo "naming check: build/windows/compile_commands.json is missing; configure the windows preset first (cmake --preset windows)." >&2
    exit 2
  fi
  cxx=$(sed -n 's/^ *"command": "\([^ ]*\) .*/\1/p;T;q' build/windows/compile_commands.json)
  # The cross-compiler's own C++ header folders, in its search order.
  incs=$(echo | "$cxx" -std=c++23 -E -x c++ - -v 2>&1 |
    sed -n '/^#include <...> search starts here:/,/^End of search list/p' | sed -n 's|^ \(.*/c++.*\)$|\1|p')
  args=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++)
  for d in $incs; do args+=("--extra-arg=-isystem$d"); done
  addpass build/windows "$out/windows" "${args[@]}"
fi

# Each file's report goes to its own log so parallel runs do not interleave lines.
mkdir -p "$out/logs" "$out/fixes"
for p in "$out"/passes/*.args; do
  mapfile -t extra <"$p"
  dir=${extra[0]}
  extra=("${extra[@]:1}")
  xargs -P "$jobs" -I{} sh -c '
    out=$1; tidy=$2; dir=$3; fix=$4; f=$5; shift 5
    name=$(printf "%s" "$f" | tr "/" "_")
    set -- "$@" "-p" "$dir"
    [ "$fix" -eq 1 ] && set -- "$@" "--export-fixes=$out/fixes/$name.yaml"
    "$tidy" "$@" "$f" >"$out/logs/$name.log" 2>&1
    rc=$?
    # 0: clean; 1: findings or errors, read from the log; more: clang-tidy itself stopped.
    [ $rc -le 1 ] || echo "$f (exit $rc)" >>"$out/stopped"
    exit 0' sh "$out" "$tidy" "$dir" "$fix" {} "${common[@]}" "${extra[@]}" <"${p%.args}.files"
done

if [ -f "$out/stopped" ]; then
  echo "naming check: clang-tidy stopped before finishing these files; run the script on one of them to see why:" >&2
  sed 's/^/  /' "$out/stopped" >&2
  exit 1
fi
nfiles=$(cat "$out"/passes/*.files | wc -l)

# clang-tidy reports a header's finding from every file that includes it: print each once.
cat "$out"/logs/*.log |
  sed -n "s|^$root/\([^ ]*\): [a-z]*: \(.*\) \[readability-identifier-naming[^]]*\]$|\1: \2|p" |
  sort -u -t: -k1,1 -k2,2n -k3,3n -k4 >"$out/findings"
cat "$out"/logs/*.log | grep -E '^[^ ]*: (fatal )?error: ' | grep -v 'readability-identifier-naming' |
  sort -u >"$out/errors" || true
if [ -s "$out/errors" ]; then
  # Not a naming finding: GCC builds these files, clang reads them only to see the names.
  echo "naming check: clang 16 could not read all of these files (errors below); their names were checked as far as it read them:" >&2
  head -n 20 "$out/errors" >&2
fi

if [ $fix -eq 1 ]; then
  before=$(git status --porcelain --untracked-files=no)
  if ls "$out"/fixes/*.yaml >/dev/null 2>&1; then
    "$apply" "$out/fixes"
  fi
  changed=$(git diff --name-only -- 'src/*.cpp' 'src/*.h' 'bench/*.cpp' 'bench/*.h')
  [ -z "$changed" ] || printf '%s\n' $changed | xargs clang-format -i
  echo "naming check: renamed $(wc -l <"$out/findings") name(s) over $nfiles files; build and run the tests next."
  [ -z "$before" ] || echo "naming check: the tree had uncommitted changes before the renames; review git diff with that in mind."
  exit 0
fi

if [ -s "$out/findings" ]; then
  cat "$out/findings"
  echo "naming check failed: $(wc -l <"$out/findings") name(s) break the rules in .clang-tidy; rename them (scripts/naming-check.sh --fix does it, then build)." >&2
  exit 1
fi
echo "naming check: $nfiles files, no findings"
