#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine.
# Safe to run again: every step checks whether its result is already there.
#   scripts/setup.sh            Linux build, Kopia, rclone
#   scripts/setup.sh --windows  also the mingw-w64 cross toolchain, Wine and the Windows libraries
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tools="$root/tools"
cache="${FH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fernhollow}"
windows=0
for a in "$@"; do
  case "$a" in
    --windows) windows=1 ;;
    *) echo "setup: unknown option $a" >&2; exit 2 ;;
  esac
done

log() { printf 'setup: %s\n' "$*"; }
sudo_if() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

linux_pkgs=(build-essential cmake ninja-build pkg-config git ca-certificates curl
  libfmt-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libssl-dev libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev libzip-dev zlib1g-dev rclone openssl unzip clang-format ccache
  clang-16 libclang-rt-16-dev clang-tidy-16 chromium libdbus-1-dev)
# The tray on Linux desktops (fhui is built without its icon when these are missing) and its
# test: a private X server, a session bus and a font for the console page.
tray_pkgs=(libgtk-3-dev libayatana-appindicator3-dev libwebkit2gtk-4.1-dev libnotify-dev xvfb xauth dbus-x11
  fonts-dejavu-core)
# python3: the Wine end-to-end run reads the console's JSON and picks free ports with it.
win_pkgs=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev wine64 tcl dpkg-dev python3)

apt_updated=0
apt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  if [ $apt_updated -eq 0 ]; then sudo_if apt-get update -qq; apt_updated=1; fi
  sudo_if env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

apt_install "${linux_pkgs[@]}" "${tray_pkgs[@]}"
# Node.js for the console's tests; a machine that already has it (from any source) keeps its own.
command -v npm >/dev/null || apt_install nodejs npm

# Kopia, pinned, built from its Go module into the checkout's tools folder. `go install pkg@version`
# asks the proxy for the module's version list, which the proxy here refuses, so the module is
# downloaded and built in place instead.
kopia_version=v0.23.1
# build_kopia OUTPUT [GOOS GOARCH]: builds the pinned module (downloaded once into Go's module cache).
build_kopia() {
  command -v go >/dev/null || { echo "setup: Go is needed to build Kopia" >&2; exit 1; }
  mkdir -p "$tools/bin"
  local moddir
  moddir=$(cd "$(mktemp -d)" && go mod download -json "github.com/kopia/kopia@$kopia_version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
  [ -d "$moddir" ] || { echo "setup: could not download the kopia module" >&2; exit 1; }
  (cd "$moddir" && env ${2:+GOOS=$2 GOARCH=$3} go build -trimpath \
    -ldflags "-X github.com/kopia/kopia/repo.BuildVersion=${kopia_version#v}" -o "$1.tmp" . && mv "$1.tmp" "$1")
}
if [ "$(cat "$tools/bin/kopia.version" 2>/dev/null)" != "$kopia_version" ] || [ ! -x "$tools/bin/kopia" ]; then
  log "building kopia $kopia_version (first time only)"
  build_kopia "$tools/bin/kopia"
  echo "$kopia_version" > "$tools/bin/kopia.version"
fi

# The console's browser tests: Playwright's library and axe-core, pinned in the lock file, driving
# Debian's Chromium (no browser download).
if ! (cd "$root/tests/browser" && [ -d node_modules/playwright-core ] && [ -d node_modules/axe-core ] &&
  cmp -s package-lock.json node_modules/.package-lock.json.ci 2>/dev/null); then
  log "installing the browser tests' npm packages"
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
    cp package-lock.json node_modules/.package-lock.json.ci)
fi

if [ $windows -eq 1 ]; then
  apt_install "${win_pkgs[@]}"
  # Kopia for Windows from the same module: shipped in the Windows zip and run by the tests
  # under Wine (about 1.6 minutes once; fetches three Windows-only modules).
  if [ "$(cat "$tools/bin/kopia.exe.version" 2>/dev/null)" != "$kopia_version" ] || [ ! -f "$tools/bin/kopia.exe" ]; then
    log "building kopia.exe $kopia_version for Windows (first time only)"
    build_kopia "$tools/bin/kopia.exe" windows amd64
    echo "$kopia_version" > "$tools/bin/kopia.exe.version"
  fi
  mingw="$cache/mingw"
  mkdir -p "$mingw/src"
  need_sqlite=1; need_openssl=1
  [ -f "$mingw/lib/libsqlite3.a" ] && need_sqlite=0
  [ -f "$mingw/lib/libssl.a" ] && need_openssl=0
  if [ $need_sqlite -eq 1 ] || [ $need_openssl -eq 1 ]; then
    # apt-get source needs a deb-src entry; add one for this run only when the machine has none.
    srclist=""
    if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
      srclist=/etc/apt/sources.list.d/fernhollow-src.sources
      log "adding a temporary deb-src entry"
      key=/usr/share/keyrings/debian-archive-keyring.gpg
      printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: %s\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\nSigned-By: %s\n' "$key" "$key" | sudo_if tee "$srclist" >/dev/null
      trap 'sudo_if rm -f "$srclist"' EXIT
      sudo_if apt-get update -qq
    fi
    if [ $need_sqlite -eq 1 ]; then
      log "building SQLite for Windows"
      (cd "$mingw/src" && rm -rf sqlite3-* && apt-get source -qq sqlite3 >/dev/null 2>&1)
      d=$(find "$mingw/src" -maxdepth 1 -type d -name 'sqlite3-*' | head -n1)
      (cd "$d" && ./configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
      mkdir -p "$mingw/include" "$mingw/lib"
      x86_64-w64-mingw32-gcc -O2 -c "$d/sqlite3.c" -o "$mingw/src/sqlite3.o" \
        -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_DQS=0
      x86_64-w64-mingw32-ar rcs "$mingw/lib/libsqlite3.a" "$mingw/src/sqlite3.o"
      cp "$d/sqlite3.h" "$d/sqlite3ext.h" "$mingw/include/"
    fi
    if [ $need_openssl -eq 1 ]; then
      log "building OpenSSL for Windows"
      (cd "$mingw/src" && rm -rf openssl-*)
      # The security update's source can be missing from the mirror; fall back to the release one.
      (cd "$mingw/src" && { apt-get source -qq openssl >/dev/null 2>&1 || apt-get source -qq openssl=3.0.17-1~deb12u2 >/dev/null 2>&1; })
      d=$(find "$mingw/src" -maxdepth 1 -type d -name 'openssl-*' | head -n1)
      (cd "$d" && ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
          --prefix="$mingw" --libdir=lib >/dev/null && make -s -j"$(nproc)" build_libs >/dev/null 2>&1 && make -s install_dev >/dev/null 2>&1)
    fi
  fi
  # Debian's header-only libraries, seen through a private folder so MinGW does not pick up the rest of /usr/include.
  mkdir -p "$mingw/include"
  for h in boost nlohmann fmt; do ln -sfn "/usr/include/$h" "$mingw/include/$h"; done
  if [ ! -f "$mingw/lib/libgtest.a" ]; then
    log "building GoogleTest for Windows"
    rm -rf "$mingw/src/gtest-build"
    cmake -S /usr/src/googletest -B "$mingw/src/gtest-build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$mingw" -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$mingw/src/gtest-build" >/dev/null
    cmake --install "$mingw/src/gtest-build" >/dev/null
  fi
fi
log "ready"
