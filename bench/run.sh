#!/usr/bin/env bash
# Builds the reference servers, then runs the benchmark. Arguments go to
# bench.py: the first, if given, is the command that starts kestrune-mcp
# (default build/release/kestrune-mcp in the repo); see bench.py --help.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/setup.sh"
exec python3 "$here/bench.py" "$@"
