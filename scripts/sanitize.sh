#!/usr/bin/env bash
# Builds the tests with a sanitizer and runs them: scripts/sanitize.sh asan|tsan
# Any sanitizer report fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-asan}
"$top/scripts/build.sh" "$top/build/$kind" -DSANITIZE="$kind" -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$top/build/$kind" --output-on-failure -j "$(nproc)" --timeout 600
