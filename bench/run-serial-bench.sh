#!/bin/sh
# Runs serial_bench in the x86_64 build with its pty pairs and the shim.
# An optional argument names another serial_bench.exe to run in the same
# surroundings (another build's, for a before/after comparison).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/x86_64"
dir="$build/serial-bench"
exe="${1:-$build/bin/serial_bench.exe}"
export WINEPREFIX="$build/wineprefix"
pairs="com61:com62"
for i in $(seq 0 15); do pairs="$pairs com$((63 + 2 * i)):com$((64 + 2 * i))"; done
"$root/cmake/wine-prefix.sh" up "$WINEPREFIX" || true  # fails when already up
"$root/sim/serial/pty-pairs.sh" up "$WINEPREFIX" "$dir" $pairs
trap '"$root/sim/serial/pty-pairs.sh" down "$WINEPREFIX" "$dir"' EXIT
LD_PRELOAD="$root/build/native/libmodemlines.so" MODEMLINK_SERIAL_DIR="$dir" \
    "$root/cmake/wine-run.sh" "$exe"
