#!/usr/bin/env bash
# Builds the benchmark suite (Release, in build/bench) and runs it: this
# project's request/response, streaming and bus scenarios beside ZeroMQ and
# the raw socket floors, and the Java bridge beside MirelApi from C++,
# everything on 127.0.0.1 and the loopback interface, and the spreadsheet
# listener's program log and post manager under load, and its engine's
# block reads, write-to-cache time and write-to-last-datum time on LibreOffice
# Calc and the stand-in host.
# Prints one table and writes every figure to build/bench/results.csv
# (scenario,variant,implementation,metric,value,note); each program's
# progress and errors go to build/bench/logs/.
#
# The TCP programs (this project, then ZeroMQ and the floors) alternate in
# BENCH_ROUNDS rounds (5 unless set); the table gives each figure's median and
# the median and spread of the rounds' ratios.
#
#     scripts/bench.sh                  the whole suite, about 25 minutes
#     BENCH_SCALE=0.2 scripts/bench.sh  every count scaled, for a quick look
#     BENCH_ROUNDS=1 scripts/bench.sh   one round of the TCP programs
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/build/bench
programs=$dir/bench
results=$dir/results.csv
logs=$dir/logs

echo "building the suite (Release) in $dir"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREL_BUILD_TESTS=OFF >/dev/null
# Only the suite's programs (and what they link): those this tree can build.
suite="bench_table mirel_tcp_bench halvex_bus_bench mirel_bus_client_bench mirel_bus_listener_bench peers_tcp_bench peers_bus_bench mirel_sm_bench mirel_submit_bench mirel_jni_bench tabrix_bench tabrix_host_bench tabrix_engine_bench tabrix_calc_engine_bench"
available=$(cmake --build "$dir" --target help | sed -n 's/^\([a-z_]*\): phony$/\1/p')
targets=()
for t in $suite; do
  if grep -qx "$t" <<<"$available"; then targets+=("$t"); else rm -f "$programs/$t"; fi
done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}" >"$dir/build.log" 2>&1 || {
  tail -40 "$dir/build.log"
  exit 1
}

mkdir -p "$logs"
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

# A program that is not built leaves its scenarios (tcp or bus) with this note.
not_built() {
  "$programs/bench_table" --scenarios "$1" | while IFS= read -r scenario; do
    echo "$scenario,,project,,,not built yet" >>"$rows"
  done
}

# Each program stops by itself; the time-out only guards against a hang.
run() {
  local name=$1
  if [ ! -x "$programs/$name" ]; then
    echo "  $name: not built"
    return 1
  fi
  echo "  $name"
  if ! env -u ORVANTA_INSTALLATION_PATH timeout 900 "$programs/$name" >>"$rows" 2>>"$logs/$name.log"; then
    echo "  $name failed; see $logs/$name.log"
  fi
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
rounds=${BENCH_ROUNDS:-5}
started=$(date +%s)
rm -f "$logs"/*.log
echo "running (logs in $logs)"
for round in $(seq "$rounds"); do
  echo " round $round of $rounds"
  if ! run mirel_tcp_bench; then
    not_built tcp
    break
  fi
  run peers_tcp_bench || echo "  (the ZeroMQ peers need libzmq3-dev: scripts/setup.sh)"
done
run halvex_bus_bench || not_built bus
run peers_bus_bench || true
run mirel_jni_bench || echo "  (the Java bridge's figures need the JDK: scripts/setup.sh)"
run tabrix_bench || true
run tabrix_host_bench || echo "  (the Calc figures need libreoffice-calc and libreoffice-dev: scripts/setup.sh)"
run tabrix_engine_bench || true
run tabrix_calc_engine_bench || echo "  (the Calc update figures need libreoffice-calc and libreoffice-dev: scripts/setup.sh)"
run mirel_sm_bench || true
run mirel_bus_client_bench || true
run mirel_bus_listener_bench || true
run mirel_submit_bench || true

{
  echo "scenario,variant,implementation,metric,value,note"
  cat "$rows"
} >"$results"

echo
echo "$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), Linux $(uname -r)," \
  "ZeroMQ $(pkg-config --modversion libzmq 2>/dev/null || echo 'not installed'), BENCH_SCALE=${BENCH_SCALE:-1}," \
  "$rounds TCP rounds, load average at the start $load, $(($(date +%s) - started)) s"
"$programs/bench_table" "$results"
echo
echo "figures: $results"
