#!/usr/bin/env bash
# Starts the local B2 emulator with a small demo account and runs Ferrowind against it, so the application can be
# tried without a Backblaze account. Nothing leaves this machine. Add the key it prints in the application.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWIND_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target ferrowind b2emu

port=${B2EMU_PORT:-8787}
"$build/b2emu/b2emu" --port "$port" --seed scripts/demo-seed.json >/dev/null &
emulator=$!
trap 'kill $emulator 2>/dev/null' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

cat <<TEXT
The emulator listens on http://127.0.0.1:$port with two demo accounts. Add this key in Ferrowind:
  key ID:          demo00000001
  application key: K004demoMasterKeyNotASecret0001
Its bucket demo-photos replicates to demo-archive in the second account: a new upload shows "pending", then
"completed" a few seconds later. To look at the copies, add the second account's key too:
  key ID:          demo00000002
  application key: K004demoMasterKeyNotASecret0002
TEXT
FERROWIND_AUTH_URL="http://127.0.0.1:$port" "$build/Ferrowind/ferrowind" "$@"
