#!/bin/sh
# run-page-ui-tests.sh <build tree> <test program> <filter>: runs page tests
# on a virtual Wine desktop under Xvfb (screenshots go to the program's
# modemdtm_page_shots folder). MODEMLINK_WINE_PRELOAD, when set, is preloaded
# into the test program's Wine (the serial tests' modem-line shim).
set -e
build="$1"
program="$2"
filter="$3"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
name=$(basename "$program")
wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$name\\Explorer" /v Desktop /d page_ui /f >/dev/null 2>&1
wine reg add "HKCU\\Software\\Wine\\Explorer\\Desktops" /v page_ui /d 800x600 /f >/dev/null 2>&1
# A new desktop loads its display driver when it starts: this one takes X
# (the prefix's headless choice is put back afterwards).
graphics=$(wine reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null | sed -n 's/.*REG_SZ[[:space:]]*//p' | tr -d '\r')
wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1 || true
status=0
preload=""
[ -n "$MODEMLINK_WINE_PRELOAD" ] && preload="env LD_PRELOAD=$MODEMLINK_WINE_PRELOAD"
xvfb-run -a -s "-screen 0 1024x768x24" $preload wine "$program" --gtest_filter="$filter" || status=$?
wine reg delete "HKCU\\Software\\Wine\\AppDefaults\\$name" /f >/dev/null 2>&1 || true
if [ -n "$graphics" ]; then
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$graphics" /f >/dev/null 2>&1
fi
exit $status
