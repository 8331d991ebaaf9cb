#!/usr/bin/env bash
# Runs the Tabrix demo: a headless LibreOffice Calc opens a copy of
# examples/tabrix/prices.ods on a pipe and with a profile of its own; the
# demo configuration server logs Tabrix in and answers its loading; Tabrix
# runs headless from a temporary installation whose "Tabrix.cfg" names the
# office's pipe and both servers on 127.0.0.1; it binds the workbook and
# connects to the demo service server, which subscribes to ACME and prints
# the row and each update while the demo writer moves ACME's Bid every
# second. Stops everything once the service server has printed the row and
# three updates (or after 180 s) and removes its temporary folder; exit 0
# only if they were printed and the programs then ended cleanly.
#
#     scripts/tabrix_demo_run.sh [build directory]
#
# The build directory is build/release by default.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
bin=$build/examples/tabrix
updates=3
work=$(mktemp -d)
office_pid= config_pid= service_pid= follow_pid= tabrix_pid= writer_pid=

# Ends one program (a process group when asked): SIGTERM, up to 20 s, then
# SIGKILL; its exit status is left in stopped_status.
stop() {
    local pid=$1 target=$1
    [[ -n $pid ]] || return 0
    [[ ${2:-} == group ]] && target=-$pid
    kill -TERM -- "$target" 2>/dev/null || true
    for _ in $(seq 200); do
        kill -0 -- "$target" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "$target" 2>/dev/null || true
    stopped_status=0
    wait "$pid" 2>/dev/null || stopped_status=$?
}
cleanup() {
    stop "$writer_pid"
    stop "$tabrix_pid"
    stop "$service_pid"
    stop "$follow_pid"
    stop "$config_pid"
    stop "$office_pid" group
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits up to 60 s for a program's port file: its port, or failure.
port_of() {
    local file=$1 pid=$2
    for _ in $(seq 600); do
        [[ -s $file ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    [[ -s $file ]] && cat "$file"
}
# What to look at when the demo fails.
report() {
    echo "tabrix demo: $1" >&2
    for file in "$work/install/log/Tabrix.log" "$work/install/screen.txt" "$work/office.log"; do
        [[ -s $file ]] && { echo "--- last lines of ${file#"$work"/}" >&2; tail -n 30 "$file" >&2; }
    done
    exit 1
}

# The office: its own session (so its process group ends with it), a fresh
# profile, the pipe, and the workbook.
mkdir -p "$work/book" "$work/profile"
cp "$top/examples/tabrix/prices.ods" "$work/book/prices.ods"
pipe=tabrix-demo-$$-$RANDOM
setsid soffice --headless --invisible --norestore --nologo "-env:UserInstallation=file://$work/profile" \
    "--accept=pipe,name=$pipe;urp;" "$work/book/prices.ods" </dev/null >"$work/office.log" 2>&1 &
office_pid=$!

# The service server's lines are kept for the check and shown as they come.
"$bin/tabrix_demo_service_server" "$work/service.port" "$updates" </dev/null >"$work/service.out" 2>&1 &
service_pid=$!
tail -n +1 -f --pid="$service_pid" "$work/service.out" &
follow_pid=$!
service_port=$(port_of "$work/service.port" "$service_pid") || report "the service server did not start"

"$bin/tabrix_demo_config_server" "$work/config.port" "$service_port" </dev/null &
config_pid=$!
config_port=$(port_of "$work/config.port" "$config_pid") || report "the configuration server did not start"

"$bin/tabrix_demo_writer" "$pipe" "$work/book/prices.ods" </dev/null &
writer_pid=$!

# The login's cipher key and IV: this run's alone (the demo's
# configuration server accepts any login).
random_hex() { od -An -tx1 -N8 /dev/urandom | tr -d ' \n'; }

# Tabrix's installation: the program, its configuration and log folders, and
# a home and runtime folder of its own. QUOTES is the section that the
# configuration server's answer names for the service server.
install=$work/install
mkdir -p "$install"/{bin,config,log,home,run}
chmod 700 "$install/run"
cp "$build/tabrix/tabrix" "$install/bin/tabrix"
cat >"$install/config/Tabrix.cfg" <<CFG
[GENERIC_SETTINGS]
TCP_PORT_LSNR=7000
SERVER_LIST=CONFIG;QUOTES
SERVICE_ID=120
[LOG_SETTINGS]
LOG_FILE=Tabrix.log
LOG_LEVEL=INFO
[CONFIG]
TCP_IP=127.0.0.1
CFG_TCP_PORT=$config_port
[QUOTES]
TCP_IP=127.0.0.1
CFG_TCP_PORT=$service_port
[CONNECTION_SETTINGS]
[LOGIN_CIPHER]
CIPHER=DES-CBC
KEY=$(random_hex)
IV=$(random_hex)
[SPREADSHEET_SETTINGS]
CALC_PIPE_NAME=$pipe
CFG
(cd "$install" && exec env -i HOME="$install/home" XDG_RUNTIME_DIR="$install/run" \
    XDG_CONFIG_HOME="$install/home/.config" TABRIX_EVENT_LOG_FILE="$install/events.log" \
    ORVANTA_INSTALLATION_PATH="$install" PATH=/usr/bin:/bin TABRIX_HEADLESS=1 \
    ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} ${LSAN_OPTIONS:+LSAN_OPTIONS=$LSAN_OPTIONS} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} ${TSAN_OPTIONS:+TSAN_OPTIONS=$TSAN_OPTIONS} \
    "$install/bin/tabrix" "USER=demo;" "PASSWORD=demo-Pass1;" "MEMBER=demo;") \
    </dev/null >"$install/screen.txt" 2>&1 &
tabrix_pid=$!

# The service server ends by itself: served, or its own time-out; Tabrix
# runs until it is stopped.
for _ in $(seq 1800); do
    kill -0 "$service_pid" 2>/dev/null || break
    kill -0 "$tabrix_pid" 2>/dev/null || report "Tabrix ended early"
    sleep 0.1
done
service_status=0
if kill -0 "$service_pid" 2>/dev/null; then
    stop "$service_pid"
    service_status=124
else
    wait "$service_pid" || service_status=$?
fi
service_pid=
wait "$follow_pid" || true
follow_pid=
rows=$(grep -c '^\[service\]  row ' "$work/service.out" || true)
seen=$(grep -c '^\[service\]  update ' "$work/service.out" || true)
if ((service_status != 0 || rows < 1 || seen < updates)); then
    report "failed (service server $service_status, $rows row, $seen updates)"
fi
# The others end cleanly on SIGTERM, Tabrix first (it logs out).
stop "$tabrix_pid"
tabrix_pid=
((stopped_status == 0)) || report "Tabrix ended with $stopped_status on SIGTERM"
stop "$writer_pid"
writer_pid=
((stopped_status == 0)) || report "the writer ended with $stopped_status on SIGTERM"
stop "$config_pid"
config_pid=
((stopped_status == 0)) || report "the configuration server ended with $stopped_status on SIGTERM"
cleanup
trap - EXIT
echo "tabrix demo: done (the row and $seen updates)"
