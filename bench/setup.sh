#!/usr/bin/env bash
# Builds the benchmark's two reference servers: the floor program (C) and the
# server on the official TypeScript SDK (exact versions from its lock file).
# Needs cc, node and npm; safe to run again.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p build
cc -O2 -Wall -Wextra -o build/floor floor.c
(cd sdk-server && npm ci --no-audit --no-fund --loglevel=error)
