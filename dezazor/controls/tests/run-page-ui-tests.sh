#!/bin/sh
# run-page-ui-tests.sh <build tree> <test program> <filter>: runs page tests
# on a virtual Wine desktop under Xvfb (screenshots go to the program's
# modemdtm_page_shots folder). MODEMLINK_WINE_PRELOAD, when set, is preloaded
# into the test program's Wine (the serial tests' modem-line shim).
# PAGE_UI_DPI, when set, is the screen's DPI for this run (put back afterwards).
set -e
build="$1"
program="$2"
filter="$3"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
name=$(basename "$program")
wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$name\\Explorer" /v Desktop /d page_ui /f >/dev/null 2>&1
# At a higher DPI the desktop grows with it (the pages' windows grow too).
desktop=1024x768
screen=1280x1024x24
if [ -n "$PAGE_UI_DPI" ]; then
    desktop=1400x1000
    screen=1600x1200x24
fi
wine reg add "HKCU\\Software\\Wine\\Explorer\\Desktops" /v page_ui /d $desktop /f >/dev/null 2>&1
# A new desktop loads its display driver when it starts: this one takes X
# (the prefix's headless choice is put back afterwards).
graphics=$(wine reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null | sed -n 's/.*REG_SZ[[:space:]]*//p' | tr -d '\r')
wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1 || true
dpi_key='HKCU\Control Panel\Desktop'
old_dpi=""
if [ -n "$PAGE_UI_DPI" ]; then
    old_dpi=$(wine reg query "$dpi_key" /v LogPixels 2>/dev/null | sed -n 's/.*REG_DWORD[[:space:]]*//p' | tr -d '\r')
    wine reg add "$dpi_key" /v LogPixels /t REG_DWORD /d "$PAGE_UI_DPI" /f >/dev/null 2>&1
fi
status=0
preload=""
[ -n "$MODEMLINK_WINE_PRELOAD" ] && preload="env LD_PRELOAD=$MODEMLINK_WINE_PRELOAD"
xvfb-run -a -s "-screen 0 $screen" $preload wine "$program" --gtest_filter="$filter" || status=$?
wine reg delete "HKCU\\Software\\Wine\\AppDefaults\\$name" /f >/dev/null 2>&1 || true
if [ -n "$PAGE_UI_DPI" ]; then
    if [ -n "$old_dpi" ]; then
        wine reg add "$dpi_key" /v LogPixels /t REG_DWORD /d "$((old_dpi))" /f >/dev/null 2>&1
    else
        wine reg delete "$dpi_key" /v LogPixels /f >/dev/null 2>&1 || true
    fi
fi
if [ -n "$graphics" ]; then
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$graphics" /f >/dev/null 2>&1
fi
exit $status
