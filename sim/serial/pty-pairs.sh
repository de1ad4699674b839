#!/bin/sh
# Joins pairs of Wine COM names through socat pty pairs, for the serial tests.
#   up <prefix> <dir> comA:comB ...   start the pairs, map the names
#   down <prefix> <dir>               stop them, remove the names
#   kill <dir> comA                   end the pair that holds comA (a lost modem)
# Each pty is held open by a sleeping process, so that closing a port in a
# test leaves the pair joined. <dir>/<name>.pts names each pty.
set -e
action="$1"
case "$action" in
up)
    prefix="$2"; dir="$3"; shift 3
    mkdir -p "$dir" "$prefix/dosdevices"
    for pair in "$@"; do
        a=${pair%%:*}; b=${pair##*:}
        rm -f "$dir/$a" "$dir/$b"
        socat pty,raw,echo=0,link="$dir/$a" pty,raw,echo=0,link="$dir/$b" </dev/null >/dev/null 2>&1 &
        echo $! > "$dir/$a.pid"
        for _ in $(seq 100); do
            [ -e "$dir/$a" ] && [ -e "$dir/$b" ] && break
            sleep 0.05
        done
        for n in $a $b; do
            pts=$(readlink -f "$dir/$n")
            echo "$pts" > "$dir/$n.pts"
            ln -sfn "$pts" "$prefix/dosdevices/$n"
        done
        sleep 2147483647 3<>"$dir/$a" 4<>"$dir/$b" </dev/null >/dev/null 2>&1 &
        echo $! > "$dir/$a.holder"
    done
    ;;
down)
    prefix="$2"; dir="$3"
    for f in "$dir"/*.pid "$dir"/*.holder; do
        [ -f "$f" ] || continue
        kill "$(cat "$f")" 2>/dev/null || true
        rm -f "$f"
    done
    for f in "$dir"/*.pts; do
        [ -f "$f" ] || continue
        n=$(basename "$f" .pts)
        rm -f "$prefix/dosdevices/$n" "$f"
    done
    ;;
kill)
    dir="$2"; a="$3"
    [ -f "$dir/$a.pid" ] && kill "$(cat "$dir/$a.pid")" 2>/dev/null || true
    ;;
esac
