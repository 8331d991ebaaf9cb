#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release"
ctest --test-dir "$top/build/release" --output-on-failure -j "$(nproc)" --timeout 300
