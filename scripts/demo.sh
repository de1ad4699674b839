#!/bin/bash
# The main job on a fresh machine: sets up, builds the x86_64 tree, starts the
# gateway simulator on loopback and polls its loop through modemlink.dll as
# device number 0 (see demo-run.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/x86_64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" >/dev/null
cmake --build "$root/build/x86_64" -j "$(nproc)" --target modemlink gateway_sim modem_poll
exec bash "$root/scripts/demo-run.sh" "$root/build/x86_64"
