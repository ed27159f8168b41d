#!/usr/bin/env bash
# Checks that every program and DLL in a Windows folder finds the DLLs it imports: each one is
# either shipped in the same folder or one of the Windows system DLLs below. Wine supplies
# DLLs a clean Windows machine lacks (zlib1.dll among them), so running under Wine proves
# nothing here; the import tables do.
#   scripts/check-dlls.sh FOLDER [REQUIRED-FILE...]
set -euo pipefail
dir=${1:?usage: scripts/check-dlls.sh FOLDER [REQUIRED-FILE...]}
shift
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

# Part of every Windows 10 and later installation.
system="advapi32 bcrypt bcryptprimitives crypt32 gdi32 iphlpapi kernel32 msvcrt mswsock ntdll ole32 oleaut32
  secur32 shell32 user32 userenv ws2_32"

status=0
declare -A shipped=()
for f in "$dir"/*; do
  shipped[$(basename "$f" | tr '[:upper:]' '[:lower:]')]=1
done
for want in "$@"; do
  if [ -z "${shipped[$(printf '%s' "$want" | tr '[:upper:]' '[:lower:]')]:-}" ]; then
    echo "FAIL $want is missing from $dir"; status=1
  fi
done
for f in "$dir"/*.exe "$dir"/*.dll; do
  [ -e "$f" ] || continue
  missing=()
  while read -r dll; do
    lower=$(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]')
    [ -n "${shipped[$lower]:-}" ] && continue
    base=${lower%.dll}
    case " $(echo $system) " in *" $base "*) continue ;; esac
    case "$base" in api-ms-win-*) continue ;; esac  # API sets resolve to system DLLs
    missing+=("$dll")
  done < <("$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
  if [ ${#missing[@]} -eq 0 ]; then
    echo "PASS $(basename "$f"): every imported DLL is shipped or part of Windows"
  else
    echo "FAIL $(basename "$f") imports DLLs that are not shipped: ${missing[*]}"; status=1
  fi
done
exit $status
