#!/bin/sh
# up <dll>: registers modemdtm.dll in the test prefix and the FDT bus
# category's description, which on a real PC the FDT installation writes.
# down <dll>: unregisters the module (the description stays, as it would).
set -e
run="$(dirname "$0")/wine-run.sh"
case "$1" in
up)
    "$run" reg add "HKCR\\Component Categories\\{036D1498-387B-11D4-86E1-00E0987270B9}" /v 409 /t REG_SZ /d HART /f \
        >/dev/null 2>&1
    "$run" regsvr32 /s "$2"
    ;;
down)
    "$run" regsvr32 /s /u "$2"
    ;;
esac
