#!/usr/bin/env bash
# Sets up, builds and runs the end-to-end demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release"
"$top/build/release/examples/kordo_worker_timer"
