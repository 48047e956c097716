#!/usr/bin/env bash
# Sets up, builds (AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors) and runs every test.
# The tests meet a real Secret Service: an unlocked gnome-keyring in a private D-Bus session, with HOME and the
# XDG folders in a temporary folder so no person's keyring or settings are touched.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

build=build/test
# ccache keeps the compiled objects between runs in ~/.cache/ccache, shared by every clone on this machine:
# paths are taken relative to the clone, so a fresh clone of a tree built before compiles only what changed.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Clang builds this configuration in about two thirds of GCC's time, and its sanitizers leave test programs a
# fraction of the start-up relocations; the application itself is still built with GCC (scripts/run.sh).
compiler=()
if command -v clang++ >/dev/null; then
  compiler=(-DCMAKE_CXX_COMPILER=clang++)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${compiler[@]}" "${launcher[@]}" \
  -DFERROWIND_SANITIZE=ON -DFERROWIND_WERROR=ON -DFERROWIND_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"

sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox"/{home,config,data,cache,runtime}
chmod 700 "$sandbox"/runtime
export HOME="$sandbox/home" XDG_CONFIG_HOME="$sandbox/config" XDG_DATA_HOME="$sandbox/data" \
  XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/runtime"
export QT_QPA_PLATFORM=offscreen
# Leak reports from Qt, GLib and fontconfig globals are not ours to fix; every other finding fails the test.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

jobs=$(nproc)
dbus-run-session -- bash -c '
  echo -n ferrowind-tests | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  ctest --test-dir "$0" --output-on-failure --no-tests=error -j "$1"
' "$build" "$jobs"
