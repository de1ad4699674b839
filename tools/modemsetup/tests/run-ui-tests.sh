#!/bin/sh
# run-ui-tests.sh <build tree> <test program> [arguments]: runs the UI tests
# on a virtual Wine desktop under Xvfb. _viDUDU_USB0 names a plain file that
# the held-modem test opens without sharing.
set -e
build="$1"
program="$2"
shift 2
# Under netns-run.sh the prefix is the namespace's own copy.
export WINEPREFIX="${MODEMLINK_NETNS_PREFIX:-$build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# The German runs need that locale: made in the build tree when missing
# there, and found through LOCPATH by the programs the tests start.
locales="$build/locale"
if [ ! -f "$locales/de_DE.UTF-8/LC_CTYPE" ]; then
    mkdir -p "$locales"
    localedef -i de_DE -f UTF-8 "$locales/de_DE.UTF-8" >/dev/null 2>&1 || true
fi
export LOCPATH="$locales"
touch "$build/bin/held_modem"
ln -sfn "$build/bin/held_modem" "$WINEPREFIX/dosdevices/_vidudu_usb0"
name=$(basename "$program")
wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$name\\Explorer" /v Desktop /d modemsetup_ui /f >/dev/null 2>&1
wine reg add "HKCU\\Software\\Wine\\Explorer\\Desktops" /v modemsetup_ui /d 1024x768 /f >/dev/null 2>&1
# The desktop takes its display driver when it starts: this one draws on X
# (the prefix's headless choice is put back afterwards), else the programs'
# windows are drawn nowhere and every capture of them is black.
graphics=$(wine reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null | sed -n 's/.*REG_SZ[[:space:]]*//p' | tr -d '\r')
wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1 || true
status=0
xvfb-run -a -s "-screen 0 1024x768x24" wine "$program" "$@" || status=$?
rm -f "$WINEPREFIX/dosdevices/_vidudu_usb0"
if [ -n "$graphics" ]; then
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$graphics" /f >/dev/null 2>&1
fi
exit $status
