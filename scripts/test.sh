#!/bin/bash
# Sets up, builds both targets and runs the tests (x86_64 under Wine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
cd "$root/build/x86_64"
ctest -j "$(nproc)" --output-on-failure "$@"
