#!/bin/sh
# Runs address_page_bench in the x86_64 build: modemdtm.dll registered, the
# stick's pty pair to the line simulator, and the shim.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/x86_64"
dir="$build/address-bench"
export WINEPREFIX="$build/wineprefix"
"$root/cmake/wine-prefix.sh" up "$WINEPREFIX" || true  # fails when already up
"$root/cmake/modemdtm-fixture.sh" up "Z:$build/bin/modemdtm.dll"
"$root/sim/serial/pty-pairs.sh" up "$WINEPREFIX" "$dir" _thekelostick49:com50
trap '"$root/sim/serial/pty-pairs.sh" down "$WINEPREFIX" "$dir"; "$root/cmake/modemdtm-fixture.sh" down "Z:$build/bin/modemdtm.dll"' EXIT
LD_PRELOAD="$root/build/native/libmodemlines.so" MODEMLINK_SERIAL_DIR="$dir" \
    "$root/cmake/wine-run.sh" "$build/bin/address_page_bench.exe"
