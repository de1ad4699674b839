#!/bin/sh
# up <prefix>: create the prefix once and keep its wine server running.
# down <prefix>: stop the wine server.
set -e
action="$1"
WINEPREFIX="$2"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
up)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot -i >/dev/null 2>&1 || true
        wineserver -w </dev/null >/dev/null 2>&1
    fi
    # The server and the prefix's system processes start here, detached from
    # CTest's output pipes, so that test programs never spawn them.
    wineserver -p </dev/null >/dev/null 2>&1 || true  # may already run
    wine wineboot </dev/null >/dev/null 2>&1
    ;;
down)
    wineserver -k 2>/dev/null || true
    ;;
esac
