#!/usr/bin/env bash
# Builds the benchmark's two reference servers: the floor program (C) and the
# server on the official TypeScript SDK (exact versions from its lock file),
# and installs what the renderer's benches need. Needs cc, node and npm (and
# root for apt-get, when a package is missing); safe to run again.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p build
cc -O2 -Wall -Wextra -o build/floor floor.c
(cd sdk-server && npm ci --no-audit --no-fund --loglevel=error)

# The renderer's benches (render_speed.py, aac_bitrate.py) compare the app
# with the engines' own command lines and compute spectra with Debian's
# python3 and numpy. Installed only when missing.
missing=()
for package in espeak-ng flite python3-numpy; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
