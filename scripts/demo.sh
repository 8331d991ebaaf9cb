#!/usr/bin/env bash
# Sets up, builds and runs the end-to-end demo: a listener and a client of the
# messaging library talking on 127.0.0.1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release"
"$top/scripts/demo_run.sh" "$top/build/release/examples"
