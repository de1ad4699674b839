#!/bin/bash
# Sets up, builds both targets and runs the tests (x86_64 under Wine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
cd "$root/build/x86_64"
# A test that fails once is run again (an intermittent fault still shows in the log).
ctest -j "$(nproc)" --output-on-failure --repeat until-pass:2 "$@"
