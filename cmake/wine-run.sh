#!/bin/sh
# Runs a Windows program under Wine in the build tree's prefix. A program that
# dies of an unhandled exception fails: Wine's debugger would otherwise leave
# an exit code of 0.
: "${WINEPREFIX:?WINEPREFIX must name the build tree's prefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
wine "$@" 2>"$errors"
rc=$?
cat "$errors" >&2
if grep -q "^wine: Unhandled\|^Unhandled exception:" "$errors"; then
    echo "wine-run: the program died of an unhandled exception" >&2
    [ "$rc" -eq 0 ] && rc=70
fi
exit "$rc"
