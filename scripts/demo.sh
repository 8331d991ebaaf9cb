#!/usr/bin/env bash
# Sets up, builds and runs the end-to-end demos: a listener and a client of the
# messaging library talking on 127.0.0.1, then Tabrix serving a workbook of
# prices from a headless LibreOffice Calc.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release"
"$top/scripts/demo_run.sh" "$top/build/release/examples"
"$top/scripts/tabrix_demo_run.sh" "$top/build/release"
