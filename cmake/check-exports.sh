#!/bin/bash
# check-exports.sh <exports.list> (<arch> <dll> <static lib>)...
# Fails on a missing or extra export name, a wrong ordinal, or (i686) a
# __stdcall twin whose decorated symbol does not match its argument count.
set -u
list="$1"; shift
fail=0
expected() {  # "ordinal name" lines, sorted
    grep -E '^[0-9]' "$list" | while read -r ord name twin argc; do
        echo "$ord $name"
        [ "$twin" != "-" ] && echo "$twin ${name/viDUDU_/viDUDUvb_}"
    done | sort -n
}
while [ $# -ge 3 ]; do
    arch="$1"; dll="$2"; lib="$3"; shift 3
    if [ ! -f "$dll" ]; then echo "$arch: $dll is missing"; fail=1; continue; fi
    # objdump -p prints "[ n] name" lines, n counted from the ordinal base.
    actual=$("$arch-w64-mingw32-objdump" -p "$dll" | awk '
        /^Ordinal Base/ {base = $3}
        /\[Ordinal\/Name Pointer\] Table/ {t = 1; next}
        t && /^[ \t]*\[/ {gsub(/[\[\]]/, " "); print $1 + base, $2; next}
        t && /^[ \t]*$/ {t = 0}' | sort -n)
    if ! diff <(expected) <(echo "$actual") >/tmp/exports.$$.diff; then
        echo "$arch: export table differs (< expected, > actual):"; cat /tmp/exports.$$.diff; fail=1
    else
        echo "$arch: $(echo "$actual" | wc -l) exports at their ordinals"
    fi
    rm -f /tmp/exports.$$.diff
    if [ "$arch" = i686 ]; then
        syms=$("$arch-w64-mingw32-nm" -g --defined-only "$lib" 2>/dev/null)
        while read -r ord name twin argc; do
            if ! grep -qE " _${name}\$" <<<"$syms"; then echo "i686: $name is not an undecorated cdecl symbol"; fail=1; fi
            [ "$twin" = "-" ] && continue
            t="_${name/viDUDU_/viDUDUvb_}@$((argc * 4))"
            if ! grep -qF " $t" <<<"$syms"; then echo "i686: no stdcall symbol $t"; fail=1; fi
        done < <(grep -E '^[0-9]' "$list")
        [ $fail = 0 ] && echo "i686: cdecl exports undecorated, stdcall twins decorated by argument size"
    fi
done
exit $fail
