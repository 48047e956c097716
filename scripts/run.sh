#!/usr/bin/env bash
# Sets up, builds and starts Ferrowind. Arguments go to the application (for example: -appearance dark).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWIND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target ferrowind
exec "$build/Ferrowind/ferrowind" "$@"
