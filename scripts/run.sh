#!/usr/bin/env bash
# Installs what is missing, builds kestrune-mcp and starts it on stdin/stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF >/dev/null
cmake --build build/release --target kestrune-mcp >&2
exec build/release/kestrune-mcp
