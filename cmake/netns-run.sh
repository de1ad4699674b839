#!/bin/sh
# netns-run.sh <prefix> <command...>: runs a command that binds the gateway's
# fixed ports or sends broadcasts in a network namespace of its own, so that it
# never meets another run's simulators or searches. Sockets belong to the wine
# server, so the command gets a wine server of its own too, started inside the
# namespace, on a copy of <prefix> (removed afterwards); WINEPREFIX names the
# copy. Where no namespace can be made (not root, no unshare), the command is
# not run and the exit code is 77 (CTest's SKIP_RETURN_CODE of such tests).
set -e
here=$(cd "$(dirname "$0")" && pwd)
if [ "${MODEMLINK_NETNS_INSIDE:-}" != 1 ]; then
    if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1 \
        || ! unshare -n -p -f --mount-proc true 2>/dev/null; then
        echo "netns-run: no network namespace can be made here (needs root, unshare and ip): skipped" >&2
        exit 77
    fi
    # A process namespace too: whatever the command leaves running (the wine
    # server, the prefix's system processes) ends with it, also when the run
    # is killed.
    MODEMLINK_NETNS_INSIDE=1 exec unshare -n -p -f --mount-proc --kill-child -- "$0" "$@"
fi
unset MODEMLINK_NETNS_INSIDE
source_prefix=$(cd "$1" && pwd)
shift
ip link set lo up

copy=$(mktemp -d "$source_prefix.copy.XXXXXX")
finish() {
    WINEPREFIX="$copy" "$here/wine-prefix.sh" down "$copy"
    WINEPREFIX="$copy" wineserver -w 2>/dev/null || true
    rm -rf "$copy"
}
trap finish EXIT
trap 'exit 143' TERM INT HUP
# A prefix that a running server writes to is copied from its last saved
# state; the prefix's system folder holds the stand-in libraries already.
"$here/wine-prefix.sh" copy "$source_prefix" "$copy"
"$here/wine-prefix.sh" up "$copy"
export WINEPREFIX="$copy" MODEMLINK_NETNS_PREFIX="$copy"
status=0
"$@" || status=$?
exit $status
