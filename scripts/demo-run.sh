#!/bin/bash
# Runs the demo in a built x86_64 tree: starts the gateway simulator on
# loopback (ident 1A2B at 127.0.0.1, a small loop on module 1, channel 0),
# configures device number 0 as that gateway's channel in the tree's Wine
# prefix, polls the loop through modemlink.dll and checks the devices found
# against those the simulator announced.
#   demo-run.sh <build-dir> [--clean]   (--clean removes the configuration again)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
clean=${2:-}
# Under netns-run.sh the prefix is the namespace's own copy, served by the
# namespace's own wine server.
export WINEPREFIX="${MODEMLINK_NETNS_PREFIX:-$build/wineprefix}"
run="$root/cmake/wine-run.sh"

# The prefix's server: started (and stopped at the end) here unless it
# already runs, as under CTest, where other tests' programs share it.
started_server=0
if ! "$root/cmake/wine-prefix.sh" pid "$WINEPREFIX" >/dev/null; then
    "$root/cmake/wine-prefix.sh" up "$WINEPREFIX" 2>/dev/null
    started_server=1
fi

work=$(mktemp -d)
sim_pid=""
finish() {
    if [ -n "$sim_pid" ]; then
        # The simulator runs as a child of its wine-run.sh wrapper: stop both.
        pkill -TERM -P "$sim_pid" 2>/dev/null || true
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    if [ "$clean" = "--clean" ]; then
        "$run" reg delete 'HKLM\SYSTEM\CurrentControlSet\Services\viDUDUdevices\0' /f >/dev/null 2>&1 || true
        "$run" reg delete 'HKLM\Software\Quellin system\qxVKT devices\Gateway' /f /reg:32 >/dev/null 2>&1 || true
    fi
    if [ "$started_server" = 1 ]; then "$root/cmake/wine-prefix.sh" down "$WINEPREFIX"; fi
    rm -rf "$work"
}
trap finish EXIT

"$run" "$build/bin/gateway_sim.exe" --address 127.0.0.1 --ident 1A2B --ident-address 127.255.255.255 \
    --seconds 120 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    grep -q ' ready' "$work/sim.log" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log"; echo "demo: the gateway simulator did not start"; exit 1; }
    sleep 0.2
done
grep -q ' ready' "$work/sim.log" || { echo "demo: the gateway simulator is not ready"; exit 1; }
grep -v '^expect ' "$work/sim.log"

# Ident searches go to loopback's broadcast address, never to the network.
"$run" "$build/bin/modem_poll.exe" --broadcast 127.255.255.255 --configure 0 "1A2B 1 0" --device 0 --last 15 \
    | tr -d '\r' | tee "$work/poll.log"

grep '^expect ' "$work/sim.log" | tr -d '\r' | sed 's/^expect //' | sort >"$work/expected"
grep '^address ' "$work/poll.log" | sort >"$work/found"
if diff -u "$work/expected" "$work/found"; then
    echo "demo: all $(wc -l <"$work/expected") devices of the simulated loop answered"
else
    echo "demo: the devices found differ from the simulated loop"
    exit 1
fi
