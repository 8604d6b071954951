#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan + UBSan) and runs each one for
# a while on a scratch copy of its seed corpus, so the repository is never
# written to. Fails on any crash, hang, leak or sanitizer report; the inputs
# that caused it are kept under build/fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target [seconds-per-book-target]]
#   (defaults 30 and the same; the book readers' targets are slower to build
#   and to run, so the test command gives them less)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
book_seconds=${2:-$seconds}
for value in "$seconds" "$book_seconds"; do
  case $value in '' | *[!0-9]*) echo "usage: $0 [seconds-per-target [seconds-per-book-target]]" >&2; exit 2 ;; esac
done

bash scripts/setup.sh

build=build/fuzz
echo "== fuzz build" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DKESTRUNE_APP=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON -DKESTRUNE_TESTS=OFF -DKESTRUNE_SANITIZE= >/dev/null
cmake --build "$build" --target fuzz -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

rm -rf "$build/findings"  # only this run's findings are kept
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# target:dictionary
targets=(
  fuzz_input_line:mcp.dict
  fuzz_arguments:mcp.dict
  fuzz_discovery_file:json.dict
  fuzz_server_message:json.dict
  fuzz_progress_line:progress.dict
  fuzz_line_splitter:progress.dict
  fuzz_json:json.dict
  fuzz_book_epub:xml.dict
  fuzz_book_pdf:pdf.dict
  fuzz_book_docx:xml.dict
  fuzz_book_rtf:rtf.dict
  fuzz_book_markdown:markdown.dict
  fuzz_book_text:text.dict
  fuzz_http_head:http.dict
  fuzz_http_reply:http.dict
  fuzz_speech_text:speech.dict
)

failed=()
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  dictionary=Fuzz/dictionaries/${entry#*:}
  work=$scratch/$target
  mkdir -p "$work/corpus" "$work/regressions" "$work/artifacts"
  cp -R "Fuzz/corpus/$target/." "$work/corpus/"
  # Inputs that once failed are run first, from a copy as well.
  if [ -d "Fuzz/regressions/$target" ]; then cp -R "Fuzz/regressions/$target/." "$work/regressions/"; fi

  run_seconds=$seconds
  case $target in fuzz_book_*) run_seconds=$book_seconds ;; esac
  echo "== $target (${run_seconds}s)" >&2
  status=0
  # The targets' own scratch files go under $work too, so an abort leaves nothing behind.
  TMPDIR=$work "$build/Fuzz/$target" -max_total_time="$run_seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
    -print_final_stats=1 -dict="$dictionary" -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "$work/regressions" >"$work/log" 2>&1 || status=$?

  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1 || true)
  executions=$(sed -n 's/^stat::number_of_executed_units:[[:space:]]*//p' "$work/log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$work/log" | tail -n 1)
  files=$(find "$work/corpus" -type f | wc -l)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  printf '%-20s %10s executions %7s/s  corpus %5s files  cov %5s  ft %6s\n' \
    "$target" "${executions:-?}" "${speed:-?}" "$files" "${cov:-?}" "${ft:-?}"

  # libFuzzer exits non-zero on crashes, time-outs, leaks and OOM; a report
  # from a sanitizer that let the run go on still counts.
  if [ "$status" -ne 0 ] || [ -z "$done_line" ] ||
    grep -qE '^SUMMARY: |runtime error:|fuzz check failed' "$work/log"; then
    failed+=("$target")
    kept=$build/findings/$target
    mkdir -p "$kept"
    cp "$work/log" "$kept/log"
    cp -R "$work/artifacts/." "$kept/" 2>/dev/null || true
    echo "$target FAILED (exit $status); log and inputs in $kept" >&2
    grep -E -A 30 'ERROR: |fuzz check failed|runtime error:' "$work/log" | head -n 60 >&2 || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: no findings" >&2
