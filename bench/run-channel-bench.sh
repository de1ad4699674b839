#!/bin/sh
# Runs the channel benchmarks of the x86_64 build: the stand-in library's
# figures, the same through the channel's COM class, then the 1200-baud line
# with its pty pair and the shim.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/x86_64"
dir="$build/channel-bench"
export WINEPREFIX="$build/wineprefix"
"$root/cmake/wine-prefix.sh" up "$WINEPREFIX" || true  # fails when already up
"$root/cmake/wine-run.sh" "$build/bin/channel_stub/channel_bench.exe"
# Through the COM class: the module registered for its type libraries.
"$root/cmake/modemdtm-fixture.sh" up "Z:$build/bin/modemdtm.dll"
"$root/cmake/wine-run.sh" "$build/bin/channel_stub/channel_com_bench.exe" || status=$?
[ -n "${status:-}" ] || "$root/cmake/wine-run.sh" "$build/bin/com_heap_bench.exe" || status=$?
[ -n "${status:-}" ] || OANOCACHE=1 "$root/cmake/wine-run.sh" "$build/bin/com_heap_bench.exe" || status=$?
"$root/cmake/modemdtm-fixture.sh" down "Z:$build/bin/modemdtm.dll"
[ -z "${status:-}" ] || exit "$status"
"$root/sim/serial/pty-pairs.sh" up "$WINEPREFIX" "$dir" _thekelostick59:com60
trap '"$root/sim/serial/pty-pairs.sh" down "$WINEPREFIX" "$dir"' EXIT
LD_PRELOAD="$root/build/native/libmodemlines.so" MODEMLINK_SERIAL_DIR="$dir" \
    "$root/cmake/wine-run.sh" "$build/bin/channel_serial_bench.exe"
LD_PRELOAD="$root/build/native/libmodemlines.so" MODEMLINK_SERIAL_DIR="$dir" \
    "$root/cmake/wine-run.sh" "$build/bin/channel_scan_bench.exe"
# The DTM's life cycle through the real channel on the same line.
"$root/cmake/modemdtm-fixture.sh" up "Z:$build/bin/modemdtm.dll"
LD_PRELOAD="$root/build/native/libmodemlines.so" MODEMLINK_SERIAL_DIR="$dir" \
    "$root/cmake/wine-run.sh" "$build/bin/channel_soak_bench.exe" '\\.\com60' 59 50 || status=$?
"$root/cmake/modemdtm-fixture.sh" down "Z:$build/bin/modemdtm.dll"
[ -z "${status:-}" ] || exit "$status"
