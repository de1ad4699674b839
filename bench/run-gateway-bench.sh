#!/bin/sh
# Runs gateway_bench in the x86_64 build in a network namespace of its own
# (cmake/netns-run.sh: the bench on a copy of the build's prefix, so that a
# test run in that prefix is left alone), with the gateway simulator in a Wine
# prefix of its own (its own wine server), so that the simulator's socket
# calls do not queue behind the library's. Arguments: [bench.exe [gateway_sim.exe]] [-- bench options];
# other builds' programs can be given for a before/after comparison.
# GATEWAY_SIM=child runs the simulator the old way, as the bench's child in
# the bench's prefix (the bench's folder must then hold gateway_sim.exe).
# WINEDEBUG_BENCH / WINEDEBUG_SIM set the Wine debug channels of each side
# (their output goes to $GATEWAY_TRACE_DIR, default /tmp).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/x86_64"
if [ -z "$GATEWAY_BENCH_NS" ]; then
    export GATEWAY_BENCH_NS=1
    exec "$root/cmake/netns-run.sh" "$build/wineprefix" "$0" "$@"
fi
bench="$build/bin/gateway_bench.exe"
sim="$build/bin/gateway_sim.exe"
[ $# -gt 0 ] && [ "$1" != "--" ] && { bench="$1"; shift; }
[ $# -gt 0 ] && [ "$1" != "--" ] && { sim="$1"; shift; }
[ "${1:-}" = "--" ] && shift
trace="${GATEWAY_TRACE_DIR:-/tmp}"
benchPrefix="$WINEPREFIX"  # the namespace's copy, its server running
simPrefix="$build/wineprefix-gwsim"
# A server started before the namespace was made would serve the other one.
WINEPREFIX="$simPrefix" wineserver -k 2>/dev/null || true
if [ "${GATEWAY_SIM:-apart}" = child ]; then
    WINEPREFIX="$benchPrefix" WINEDEBUG="${WINEDEBUG_BENCH:--all}" "$root/cmake/wine-run.sh" "$bench" "$@" \
        2>"$trace/gateway_bench.trace"
    exit $?
fi
"$root/cmake/wine-prefix.sh" up "$simPrefix" || true
# GATEWAY_SERVER_TRACE=1: both wine servers restart tracing every request
# (to $trace/wineserver-bench.trace and wineserver-sim.trace).
if [ -n "$GATEWAY_SERVER_TRACE" ]; then
    for side in bench sim; do
        if [ $side = bench ]; then p="$benchPrefix"; else p="$simPrefix"; fi
        WINEPREFIX="$p" wineserver -k 2>/dev/null || true
        WINEPREFIX="$p" wineserver -w 2>/dev/null || true
        WINEPREFIX="$p" wineserver -f -d1 2>"$trace/wineserver-$side.trace" &
    done
    sleep 1
fi
# The bench's own Wine server runs in the foreground here, so that the bench
# can read its CPU time (--server-pid); the trace run starts its own.
serverArgs=
if [ -z "$GATEWAY_SERVER_TRACE" ]; then
    WINEPREFIX="$benchPrefix" wineserver -k 2>/dev/null || true
    WINEPREFIX="$benchPrefix" wineserver -w 2>/dev/null || true
    WINEPREFIX="$benchPrefix" wineserver -f -p &
    server=$!
    serverArgs="--server-pid $server"
    sleep 1
fi
# GATEWAY_SIMS=n: n simulators (one process each) at 127.0.0.1 to
# 127.0.0.n, the channels spread over them. Each runs in a prefix of its own
# (copies of the simulator prefix), so that no two share a wine server: a
# simulator's server is then not what limits the poll rate.
pids=
files=
simArgs=
simPrefixes=
trap 'kill $pids 2>/dev/null; for p in $simPrefixes; do WINEPREFIX="$p" wineserver -k 2>/dev/null; done; WINEPREFIX="$benchPrefix" wineserver -k 2>/dev/null; rm -f $files' EXIT
for n in $(seq 1 "${GATEWAY_SIMS:-1}"); do
    p="$simPrefix"
    if [ "$n" -gt 1 ]; then
        p="$simPrefix-$n"
        WINEPREFIX="$p" wineserver -k 2>/dev/null || true
        [ -f "$p/system.reg" ] || "$root/cmake/wine-prefix.sh" copy "$simPrefix" "$p"
        "$root/cmake/wine-prefix.sh" up "$p" || true
    fi
    simPrefixes="$simPrefixes $p"
    figures="gateway_sim_figures_$$_$n.txt"
    ready="$trace/gateway_sim_out_$$_$n.txt"
    files="$files /tmp/$figures $ready"
    WINEPREFIX="$p" WINEDEBUG="${WINEDEBUG_SIM:--all}" wine "$sim" --address "127.0.0.$n" --ident-address "" \
        --seconds 1800 --poll-count-file "Z:\\tmp\\$figures" >"$ready" 2>"$trace/gateway_sim_$n.trace" &
    pids="$pids $!"
    i=0
    until grep -q ready "$ready" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 600 ] && { echo "run-gateway-bench: the simulator did not start" >&2; exit 1; }
        sleep 0.1
    done
    simArgs="$simArgs --sim-file Z:\\tmp\\$figures"
done
# shellcheck disable=SC2086
WINEPREFIX="$benchPrefix" WINEDEBUG="${WINEDEBUG_BENCH:--all}" "$root/cmake/wine-run.sh" "$bench" \
    $simArgs $serverArgs "$@" 2>"$trace/gateway_bench.trace"
