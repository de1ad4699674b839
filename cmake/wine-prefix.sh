#!/bin/sh
# up <prefix> [--snapshot <dir>] [dll...]: create the prefix once, put the
# given stand-in DLLs in its system folder (where system libraries are loaded
# from; tests pick them with a DLL override) and keep its wine server running.
# --snapshot: <dir> becomes a copy of the prefix as it is then (the source of
# the prefixes of tests in network namespaces of their own, netns-run.sh).
# copy <prefix> <dir>: makes <dir> a copy of the prefix as last saved. The
#   libraries and programs under windows are shared by hard links (nothing
#   writes them in place); every other file is copied, so that what runs in
#   the copy stays there.
# down <prefix>: stop the wine server.
# pid <prefix>: print the process id of the prefix's running wine server
#   (found by its working folder, named after the prefix's device and inode);
#   fails when none runs.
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
    shift 2
    snapshot=
    if [ "${1:-}" = --snapshot ]; then snapshot="$2"; shift 2; fi
    for dll in "$@"; do
        if [ -f "$dll" ]; then
            cp -f "$dll" "$WINEPREFIX/drive_c/windows/system32/"
        else
            echo "wine-prefix: $dll is not built; the tests that use it fail" >&2
        fi
    done
    # Wine's own Marlett (Debian fonts-wine), which draws the caption buttons:
    # Wine loads it only from the prefix's font folder.
    if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
        cp -f /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
    fi
    # Windows of headless runs go to Wine's null display driver (without it a
    # desktop started with no X display refuses every window); with a display
    # the default driver is kept. The desktop takes the choice when it starts.
    if [ -z "$DISPLAY" ]; then want=null; else want=; fi
    have=$(sed -n '/^\[Software\\\\Wine\\\\Drivers\]/,/^\[/s/^"Graphics"="\(.*\)"/\1/p' "$WINEPREFIX/user.reg")
    if [ "$have" != "$want" ]; then
        if [ -n "$want" ]; then
            wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$want" /f </dev/null >/dev/null 2>&1
        else
            wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f </dev/null >/dev/null 2>&1
        fi
        wineserver -k </dev/null >/dev/null 2>&1 || true
        wineserver -w </dev/null >/dev/null 2>&1
    fi
    # Taken while no server of this run has changed the prefix.
    if [ -n "$snapshot" ]; then
        rm -rf "$snapshot.new" "$snapshot".copy.*  # and copies left by killed runs
        "$0" copy "$WINEPREFIX" "$snapshot.new"
        rm -rf "$snapshot"
        mv "$snapshot.new" "$snapshot"
    fi
    # The server and the prefix's system processes start here, detached from
    # CTest's output pipes, so that test programs never spawn them.
    wineserver -p </dev/null >/dev/null 2>&1 || true  # may already run
    wine wineboot </dev/null >/dev/null 2>&1
    ;;
down)
    wineserver -k 2>/dev/null || true
    ;;
copy)
    to="$3"
    mkdir -p "$to"
    cp -a --link "$WINEPREFIX/." "$to/"
    cd "$WINEPREFIX"
    find . -type f ! \( -path './drive_c/windows/*' \( -name '*.dll' -o -name '*.exe' -o -name '*.drv' \
        -o -name '*.sys' -o -name '*.ocx' -o -name '*.cpl' -o -name '*.acm' -o -name '*.tlb' \) \) \
        -print0 | xargs -0 cp -p --parents --remove-destination -t "$to"
    ;;
pid)
    id=$(stat -c '%d %i' "$WINEPREFIX" | awk '{printf "server-%x-%x", $1, $2}')
    for p in $(pgrep wineserver || true); do
        case "$(readlink "/proc/$p/cwd" 2>/dev/null)" in
        */"$id") echo "$p"; exit 0 ;;
        esac
    done
    exit 1
    ;;
esac
