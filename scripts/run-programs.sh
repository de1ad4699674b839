#!/bin/bash
# Opens the configuration program and the test program of a built x86_64
# tree on the user's X display, against the gateway simulator on loopback
# (ident 1A2B at 127.0.0.1, a small loop on module 1, channel 0), configured
# as device number 0. Runs in a Wine prefix of its own with the X11 display
# driver (build/x86_64/wineprefix-x11; the tests' prefix draws no windows)
# and the tests' stand-in msports.dll, whose COM port database Wine lacks.
# Ends when both programs are closed.
#   run-programs.sh [build-dir]   (default build/x86_64)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/x86_64}" && pwd)
if [ -z "${DISPLAY:-}" ]; then
    echo "run-programs: no X display (set DISPLAY)" >&2
    exit 1
fi
for f in bin/modemsetup.exe bin/modemprobe.exe bin/modemlink.dll bin/gateway_sim.exe standins/msports.dll; do
    [ -f "$build/$f" ] || { echo "run-programs: $build/$f is not built" >&2; exit 1; }
done
export WINEPREFIX="$build/wineprefix-x11"
export WINEDEBUG=-all
"$root/cmake/wine-prefix.sh" up "$WINEPREFIX" "$build/standins/msports.dll"
export WINEDLLOVERRIDES="mscoree,mshtml=;msports=n"

work=$(mktemp -d)
sim_pid=""
finish() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    "$root/cmake/wine-prefix.sh" down "$WINEPREFIX"
    rm -rf "$work"
}
trap finish EXIT

wine "$build/bin/gateway_sim.exe" --address 127.0.0.1 --ident 1A2B --ident-address 127.255.255.255 \
    --seconds 86400 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    grep -q ' ready' "$work/sim.log" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log"; echo "run-programs: the simulator did not start" >&2; exit 1; }
    sleep 0.2
done
grep -q ' ready' "$work/sim.log" || { echo "run-programs: the simulator is not ready" >&2; exit 1; }
grep -v '^expect ' "$work/sim.log" | tr -d '\r'

# The gateway search stays on loopback; device number 0 is the simulator's channel.
wine reg add 'HKLM\Software\Quellin system\qxVKT devices\Gateway' /v IdentBroadcast /d 127.255.255.255 /f \
    /reg:32 >/dev/null
wine reg add 'HKLM\SYSTEM\CurrentControlSet\Services\viDUDUdevices\0' /v qxPlivark /d "1A2B 1 0" /f >/dev/null

echo "run-programs: modemsetup.exe and modemprobe.exe are open; close both to end"
(cd "$build/bin" && wine modemsetup.exe) &
setup_pid=$!
(cd "$build/bin" && wine modemprobe.exe) &
probe_pid=$!
wait "$setup_pid" "$probe_pid" || true
