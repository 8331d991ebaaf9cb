#!/usr/bin/env bash
# Runs the messaging demo: the listener serves "Demo.Quotes" on every address,
# on a port the system picks; the client connects to it on 127.0.0.1,
# subscribes, inquires and submits, and both print the traffic. Ends by
# itself; exit 0 when the client saw everything it expected and the listener
# served it.
#
#     scripts/demo_run.sh [--bus] [directory of the demo programs [client program]]
#
# With --bus the same class is served over the bus instead: a temporary
# installation puts application 7's channel on a random multicast group of the
# loopback interface, and both programs run in their bus mode.
#
# The directory is build/release/examples by default (or the bin folder of an
# installed tree); the client is that directory's mirel_demo_client unless
# another program is named, which is started with the port as its argument.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=()
if [[ ${1:-} == --bus ]]; then
    mode=(--bus)
    shift
fi
bin=${1:-$top/build/release/examples}
client=${2:-$bin/mirel_demo_client}
work=$(mktemp -d)
listener_pid=
cleanup() {
    if [[ -n $listener_pid ]] && kill -0 "$listener_pid" 2>/dev/null; then
        kill "$listener_pid" 2>/dev/null || true
        wait "$listener_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

if ((${#mode[@]})); then
    mkdir -p "$work/commonfiles/config"
    port=$((20000 + RANDOM % 10000))
    cat >"$work/commonfiles/config/MirelApi.cfg" <<EOF
begin_common_configuration
udp_IP = 239.250.$((1 + RANDOM % 254)).$((1 + RANDOM % 254))
udp_port = $port
tcp_rerequest_port = $((port + 1))
tcp_interface = 127.0.0.1
udp_incoming_interface = 127.0.0.1
udp_outgoing_interface = 127.0.0.1
end_common_configuration
EOF
    export ORVANTA_INSTALLATION_PATH=$work
fi

timeout 20 "$bin/mirel_demo_listener" "${mode[@]}" "$work/port" &
listener_pid=$!

# The listener writes its port once it listens.
for _ in $(seq 100); do
    [[ -s $work/port ]] && break
    kill -0 "$listener_pid" 2>/dev/null || break
    sleep 0.05
done
if [[ ! -s $work/port ]]; then
    echo "demo: the listener did not start" >&2
    exit 1
fi

client_status=0
if ((${#mode[@]})); then
    timeout 15 "$client" --bus || client_status=$?
else
    timeout 15 "$client" "$(cat "$work/port")" || client_status=$?
fi
listener_status=0
wait "$listener_pid" || listener_status=$?
listener_pid=
if ((client_status != 0 || listener_status != 0)); then
    echo "demo: failed (client $client_status, listener $listener_status)" >&2
    exit 1
fi
echo "demo: done"
