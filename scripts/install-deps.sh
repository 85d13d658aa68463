#!/usr/bin/env bash
# Installs the Debian packages that building and testing tropfblick need. Quick when all are there.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

packages=(
  libpng-dev
  g++ cmake ninja-build make pkg-config
  libcurl4-openssl-dev libssl-dev openssl ca-certificates zlib1g-dev
  nlohmann-json3-dev rapidjson-dev libfast-float-dev libgtest-dev libjs-leaflet
  libhdf5-dev
  # Tests only: PROJ's cs2cs, against which the nowcast's Lambert projection is checked.
  proj-bin
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
