#!/bin/sh
# run-ui-tests.sh <build tree> <test program>: runs the scan-range control's
# UI test under Xvfb in a Wine prefix of its own (the build's prefix uses the
# null display driver for headless runs, which draws nothing to the screen),
# on a virtual desktop, and stops that prefix's server afterwards.
set -e
build="$1"
program="$2"
export WINEPREFIX="$build/wineprefix-ui"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
name=$(basename "$program")
status=0
xvfb-run -a -s "-screen 0 800x600x24" sh -c '
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot -i >/dev/null 2>&1 || true
        wineserver -w
    fi
    wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$1\\Explorer" /v Desktop /d scanpanel_ui /f >/dev/null 2>&1
    wine reg add "HKCU\\Software\\Wine\\Explorer\\Desktops" /v scanpanel_ui /d 800x600 /f >/dev/null 2>&1
    rc=0
    wine "$2" || rc=$?
    wineserver -k 2>/dev/null || true
    exit $rc
' run-ui "$name" "$program" || status=$?
exit $status
