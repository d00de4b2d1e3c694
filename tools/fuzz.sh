#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   tools/fuzz.sh [SECONDS]     (default 60 per target)
#   FUZZ_TARGETS="model_reader file_reader" tools/fuzz.sh 3600   (only these)
#   FUZZ_RUNS=10000000 tools/fuzz.sh 7200   (each target stops after that many
#                                            executions, or the time, whichever
#                                            comes first)
# Each target starts from its checked-in seed corpus (fuzz/seeds/TARGET) and
# the corpus earlier runs grew in the build tree; the WAV and model targets
# use the token dictionaries in fuzz/*.dict.
# Exits non-zero if any target finds a crash, a leak, undefined behaviour or
# a broken invariant; the input that did it is left in build/fuzz/findings/.
# Needs Debian's clang and libclang-rt-14-dev (libFuzzer and the sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: tools/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac
runs=()
if [ -n "${FUZZ_RUNS:-}" ]; then
  case "$FUZZ_RUNS" in
    *[!0-9]*) echo "tools/fuzz.sh: FUZZ_RUNS must be a number of executions" >&2; exit 2 ;;
  esac
  runs=(-runs="$FUZZ_RUNS")
fi

build=build/fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" >/dev/null
cmake --build "$build"

# The corpus the fuzzer grows stays in the build tree between runs, so later
# runs start where earlier ones stopped; the seeds are never written to.
mkdir -p "$build/findings"
targets="${FUZZ_TARGETS:-wav_reader size_line model_file model_reader file_reader}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for target in $targets; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  max_len=4096
  dict=()
  case "$target" in
    size_line) max_len=78 ;;
    wav_reader) dict=(-dict=fuzz/wav.dict) ;;
    model_reader) dict=(-dict=fuzz/model.dict) ;;
    file_reader) dict=(-dict=fuzz/file.dict) ;;
  esac
  echo "== fuzz_$target for ${seconds}s${FUZZ_RUNS:+ or $FUZZ_RUNS executions}"
  # -jobs would take more than the one core a CI machine can spare.
  if ! "$build/fuzz_$target" "$corpus" "fuzz/seeds/$target" "${dict[@]}" \
      -max_total_time="$seconds" "${runs[@]}" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/${target}-" \
      2> "$build/fuzz_$target.log"; then
    failed+=("$target")
    tail -n 60 "$build/fuzz_$target.log" >&2
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$build/fuzz_$target.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
echo "fuzz: no findings"
