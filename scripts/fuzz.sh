#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan + UBSan) and runs them, always on
# scratch copies of the committed inputs, so the repository is never written to.
# Fails on any crash, hang, leak, sanitizer report or failed check; the inputs
# that caused it are kept under build/fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [--only <name>[,<name>...]] [seconds-per-target [seconds-per-book-target]]
#     The test command's step, reproducible: each target first replays its
#     committed corpus and regressions one input at a time, then explores from
#     a fixed seed (printed; the same on every run) for a fixed number of runs,
#     about the time budget (defaults 30 and the same) on a quiet machine. The
#     same command on the same commit makes the same inputs, so a red run is
#     red again and a green one stays green until the code changes. A time cap
#     of three budgets ends a run on a much slower machine, after a prefix of
#     the same inputs.
#
#   scripts/fuzz.sh --campaign [--only ...] [seconds-per-target [seconds-per-book-target]]
#     Exploration from a random seed (printed, so a finding can be replayed
#     with -seed) for the time given (defaults 180 and the same). The inputs
#     it adds to each corpus are kept in build/fuzz/campaign/<target>/ to be
#     looked at; a finding becomes a fix plus a file in Fuzz/regressions/.
#
# A saved input replays with: build/fuzz/Fuzz/<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--campaign] [--only <target>[,<target>...]] [seconds-per-target [seconds-per-book-target]]" >&2
  exit 2
}

campaign=0
only=""
numbers=()
while [ $# -gt 0 ]; do
  case $1 in
    --campaign) campaign=1 ;;
    --only) [ $# -ge 2 ] || usage; only=$2; shift ;;
    --only=*) only=${1#--only=} ;;
    '' | *[!0-9]*) usage ;;
    *) numbers+=("$1") ;;
  esac
  shift
done
[ ${#numbers[@]} -le 2 ] || usage
default_seconds=30
[ "$campaign" -eq 1 ] && default_seconds=180
seconds=${numbers[0]:-$default_seconds}
book_seconds=${numbers[1]:-$seconds}

bash scripts/setup.sh

build=build/fuzz
echo "== fuzz build" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DKESTRUNE_APP=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON -DKESTRUNE_TESTS=OFF -DKESTRUNE_SANITIZE= >/dev/null
cmake --build "$build" --target fuzz -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

rm -rf "$build/findings"  # only this run's findings are kept
# A fixed scratch path, made afresh: paths reach what the targets compare.
scratch=$PWD/$build/run
rm -rf "$scratch" && mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

# target:dictionary:runs per second of budget. The rates are about what each
# target manages on one core of this two-core machine while the other core
# builds, so a budget's runs take about that long, less on a quiet machine.
targets=(
  fuzz_input_line:mcp.dict:1000
  fuzz_arguments:mcp.dict:6000
  fuzz_discovery_file:json.dict:10000
  fuzz_server_message:json.dict:2500
  fuzz_progress_line:progress.dict:1200
  fuzz_line_splitter:progress.dict:8000
  fuzz_json:json.dict:8000
  fuzz_book_epub:xml.dict:600
  fuzz_book_pdf:pdf.dict:70
  fuzz_book_docx:xml.dict:450
  fuzz_book_rtf:rtf.dict:400
  fuzz_book_markdown:markdown.dict:500
  fuzz_book_text:text.dict:400
  fuzz_http_head:http.dict:15000
  fuzz_http_reply:http.dict:8000
  fuzz_speech_text:speech.dict:300
)

# The same seed and runs make the same inputs only where nothing else varies:
# libFuzzer must not reread its corpus folder on a timer (-reload=0), and the
# addresses it sees in comparisons must not move, so address space layout
# randomisation is turned off for the targets (setarch -R).
fixed_layout=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed_layout=(setarch "$(uname -m)" -R)
elif [ "$campaign" -eq 0 ]; then
  echo "warning: setarch -R is refused here; runs may differ from one to the next" >&2
fi

# A seed of its own for each target, the same on every run: the checksum of its name.
fixedSeed() { printf '%s' "$1" | cksum | cut -d ' ' -f 1; }
randomSeed() { od -An -N4 -tu4 /dev/urandom | tr -d ' '; }

selected() {
  [ -z "$only" ] && return 0
  local name
  for name in ${only//,/ }; do [ "$name" = "$1" ] && return 0; done
  return 1
}

failed=()
ran=0
for entry in "${targets[@]}"; do
  IFS=: read -r target dictionary rate <<<"$entry"
  selected "$target" || continue
  ran=$((ran + 1))
  dictionary=Fuzz/dictionaries/$dictionary
  work=$scratch/$target
  mkdir -p "$work/corpus" "$work/regressions" "$work/artifacts"
  cp -R "Fuzz/corpus/$target/." "$work/corpus/"
  if [ -d "Fuzz/regressions/$target" ]; then cp -R "Fuzz/regressions/$target/." "$work/regressions/"; fi

  run_seconds=$seconds
  case $target in fuzz_book_*) run_seconds=$book_seconds ;; esac
  if [ "$campaign" -eq 1 ]; then
    seed=$(randomSeed)
    launch=()
    limits=(-max_total_time="$run_seconds")
    plan="${run_seconds}s from random seed $seed"
  else
    seed=$(fixedSeed "$target")
    launch=("${fixed_layout[@]}")
    runs=$((run_seconds * rate))
    limits=(-runs="$runs" -max_total_time="$((3 * run_seconds + 10))" -reload=0)
    plan="$runs runs from seed $seed"
  fi
  echo "== $target: replay, then $plan" >&2
  status=0
  # The targets' own scratch files go under $work too, so an abort leaves nothing behind.
  {
    # Every committed input on its own first: a regression fails here, whatever the exploration does.
    find "$work/regressions" "$work/corpus" -type f -print0 | sort -z |
      TMPDIR=$work xargs -0 -r "${fixed_layout[@]}" "$build/Fuzz/$target" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
        -artifact_prefix="$work/artifacts/" &&
      TMPDIR=$work "${launch[@]}" "$build/Fuzz/$target" -seed="$seed" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 \
        -detect_leaks=1 -print_final_stats=1 -dict="$dictionary" -artifact_prefix="$work/artifacts/" \
        "$work/corpus" "$work/regressions"
  } >"$work/log" 2>&1 || status=$?

  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1 || true)
  executions=$(sed -n 's/^stat::number_of_executed_units:[[:space:]]*//p' "$work/log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$work/log" | tail -n 1)
  files=$(find "$work/corpus" -type f | wc -l)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  printf '%-20s seed %10s %10s executions %7s/s  corpus %5s files  cov %5s  ft %6s\n' \
    "$target" "$seed" "${executions:-?}" "${speed:-?}" "$files" "${cov:-?}" "${ft:-?}"

  if [ "$campaign" -eq 1 ]; then
    kept=$build/campaign/$target
    rm -rf "$kept" && mkdir -p "$kept"
    # What this campaign added to the committed seeds.
    for file in "$work/corpus"/*; do
      [ -e "Fuzz/corpus/$target/$(basename "$file")" ] || cp "$file" "$kept/"
    done
  fi

  # libFuzzer exits non-zero on crashes, time-outs, leaks and OOM; a report
  # from a sanitizer that let the run go on still counts.
  if [ "$status" -ne 0 ] || [ -z "$done_line" ] ||
    grep -qE '^SUMMARY: |runtime error:|fuzz check failed' "$work/log"; then
    failed+=("$target")
    kept=$build/findings/$target
    mkdir -p "$kept"
    cp "$work/log" "$kept/log"
    cp -R "$work/artifacts/." "$kept/" 2>/dev/null || true
    echo "$target FAILED (exit $status, seed $seed); log and inputs in $kept" >&2
    grep -E -A 30 'ERROR: |fuzz check failed|runtime error:' "$work/log" | head -n 60 >&2 || true
  fi
done

if [ "$ran" -eq 0 ]; then
  echo "no fuzz target named $only" >&2
  exit 2
fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: no findings" >&2
