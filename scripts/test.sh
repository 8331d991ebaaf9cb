#!/usr/bin/env bash
# Sets up, builds and runs every test (CTEST_PARALLEL_LEVEL=N runs N at once;
# as many as there are cores otherwise).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release"
ctest --test-dir "$top/build/release" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 300
