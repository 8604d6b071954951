#!/usr/bin/env bash
# Installs what is missing and builds both programs: kestrune-mcp and the
# Kestrune app with its window program (written beside it in build/release).
# Then starts
#   - kestrune-mcp on stdin/stdout (no argument), as an MCP client would, or
#   - the Kestrune app's Local speech server (argument "app"), in the
#     foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF >/dev/null
cmake --build build/release --target kestrune-mcp Kestrune kestrune-windows >&2
case "${1:-}" in
  "") exec build/release/kestrune-mcp ;;
  app) exec build/release/Kestrune ;;
  *) echo "usage: bash scripts/run.sh [app]" >&2; exit 2 ;;
esac
