#!/usr/bin/env bash
# Runs the built kestrune-mcp under the reference MCP client.
# Usage: Tests/interop/run.sh <path to kestrune-mcp>
set -euo pipefail
binary=$(realpath "$1")
cd "$(dirname "$0")"
# Installs exactly the locked versions, and only when node_modules is missing
# or older than the lock, so that a prepared tree runs without the network.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --silent --no-audit --no-fund --prefer-offline
fi
node client.mjs "$binary"
