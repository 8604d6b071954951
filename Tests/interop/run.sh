#!/usr/bin/env bash
# Runs the built kestrune-mcp under the reference MCP clients: the 1.x client
# package here and the 2.x client package in v2/.
# Usage: Tests/interop/run.sh <path to kestrune-mcp>
set -euo pipefail
binary=$(realpath "$1")
cd "$(dirname "$0")"
# Installs exactly the locked versions, and only when node_modules is missing
# or older than the lock, so that a prepared tree runs without the network.
for package in . v2; do
  if [ ! -f "$package/node_modules/.package-lock.json" ] ||
     [ "$package/package-lock.json" -nt "$package/node_modules/.package-lock.json" ]; then
    (cd "$package" && npm ci --silent --no-audit --no-fund --prefer-offline)
  fi
done
node run.mjs "$binary"
