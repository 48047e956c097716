#!/usr/bin/env bash
# Installs the Debian 12 packages Ferrowind builds, runs and tests with, when any is missing.
# Quiet when everything is there; safe to run again.
set -euo pipefail

packages=(
  build-essential clang cmake ninja-build pkg-config curl mold ccache
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libfmt-dev libicu-dev
  qt6-base-dev libqt6sql6-sqlite qt6-pdf-dev libgl-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth fonts-dejavu-core
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  apt=(apt-get)
else
  apt=(sudo apt-get)
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"; then
  "${apt[@]}" update -q
  "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi
