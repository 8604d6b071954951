#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test of both programs
# three times: a plain build, AddressSanitizer + UndefinedBehaviorSanitizer,
# and ThreadSanitizer, each with a short soak run; the plain build is also
# packaged, installed, run and purged again (as root only); then a short
# fuzzing run, the benchmark's smoke run and the real-client interop test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

run_suite() {
  local name=$1; shift
  echo "== $name build ($(date +%T))" >&2
  cmake -S . -B "build/$name" -G Ninja -DKESTRUNE_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  echo "== $name tests" >&2
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs"
  echo "== $name soak" >&2
  "build/$name/Tests/KestruneSoak" 5000
}

# Every build has both programs and all their tests.
run_suite plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== Debian package of the plain build ($(date +%T))" >&2
bash scripts/package_test.sh build/plain
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=address
run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=thread

echo "== fuzzing, a short run of every target ($(date +%T))" >&2
bash scripts/fuzz.sh 15 8

echo "== benchmark build and smoke run ($(date +%T))" >&2
bash bench/setup.sh
python3 bench/bench.py build/plain/kestrune-mcp --smoke --only kestrune,floor >/dev/null

if [ -f Tests/interop/run.sh ]; then
  echo "== client interop ($(date +%T))" >&2
  bash Tests/interop/run.sh build/plain/kestrune-mcp
fi
