#!/usr/bin/env bash
# Builds the fuzz targets with clang-14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each one for a bounded time:
#     scripts/fuzz.sh [seconds per target] [target...]
# (default 30 s, every target that has a corpus in fuzz/corpus). Each run
# starts from the target's seed corpus and keeps what it finds in a work
# corpus under the build folder. Any crash, leak, time-out or sanitizer
# report fails the run; the input that caused it is left in
# build/fuzz-libfuzzer/artifacts/<target>/, ready to be added to the corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target] [target...]" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for corpus in "$top"/fuzz/corpus/*/; do
    targets+=("$(basename "$corpus")")
  done
fi

build=$top/build/fuzz-libfuzzer
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DMIREL_FUZZ=ON -DSANITIZE=asan \
  -DMIREL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers

# Stop at the first report of any kind; leaks are looked for after every input.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for target in "${targets[@]}"; do
  exe=$build/fuzz/fuzz_$target
  seeds=$top/fuzz/corpus/$target
  work=$build/work/$target
  artifacts=$build/artifacts/$target
  if [ ! -x "$exe" ] || [ ! -d "$seeds" ]; then
    echo "fuzz target $target: no executable or no corpus" >&2
    failed+=("$target")
    continue
  fi
  mkdir -p "$work" "$artifacts"
  echo "== fuzzing $target for $seconds s"
  # -timeout: one input that runs this long is a hang; the targets wait at
  # most 20 s for a report themselves.
  if ! "$exe" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$seeds" >"$build/$target.log" 2>&1; then
    tail -n 60 "$build/$target.log" >&2
    echo "fuzz target $target FAILED; the input is in $artifacts, the log in $build/$target.log" >&2
    failed+=("$target")
  else
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$build/$target.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
