#!/bin/bash
# Times the test command of a fresh clone: `bash scripts/test.sh` in a new
# clone of this checkout's HEAD, once on two cores (taskset -c 0,1, standing
# in for a 2-core machine) and once on all cores, and prints both figures
# (whole command, and the tests alone as CTest reports them).
#   run-test-time.sh [2|all|both]   (default both)
# Compiler caches are left out (CCACHE_DISABLE=1), as on a fresh machine; the
# set-up step finds its packages installed. Each clone is removed afterwards;
# its log stays in $TEST_TIME_LOG_DIR (default /tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-both}
logs=${TEST_TIME_LOG_DIR:-/tmp}
cores_all=$(nproc)

run_once() {  # <label> <taskset cpu list or "">
    local label="$1" cpus="$2" clone log start end status
    clone=$(mktemp -d /tmp/test-time-clone.XXXXXX)
    log="$logs/test-time-$label.log"
    git clone -q "$root" "$clone/src"
    start=$(date +%s)
    status=0
    if [ -n "$cpus" ]; then
        # nproc inside follows the affinity, so the build and CTest use 2 jobs.
        CCACHE_DISABLE=1 taskset -c "$cpus" bash "$clone/src/scripts/test.sh" >"$log" 2>&1 || status=$?
    else
        CCACHE_DISABLE=1 bash "$clone/src/scripts/test.sh" >"$log" 2>&1 || status=$?
    fi
    end=$(date +%s)
    # The clone's wine servers end with its tests; remove the clone.
    rm -rf "$clone"
    local total=$((end - start))
    local tests
    tests=$(sed -n 's/^Total Test time (real) = *\([0-9.]*\) sec.*/\1/p' "$log" | tail -1)
    local summary
    summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1 || true)
    printf '%-10s %3d min %02d s in all, tests %s s; %s (exit %d, log %s)\n' "$label" $((total / 60)) \
        $((total % 60)) "${tests:-?}" "${summary:-no test summary}" "$status" "$log"
}

results=()
if [ "$which" = 2 ] || [ "$which" = both ]; then
    results+=("$(run_once 2-cores 0,1)")
fi
if [ "$which" = all ] || [ "$which" = both ]; then
    results+=("$(run_once "$cores_all-cores" "")")
fi
printf '%s\n' "${results[@]}"
