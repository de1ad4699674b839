#!/bin/bash
# check-com-exports.sh (<arch> <dll>)...
# Fails unless each in-process server exports exactly the four COM entry
# points, by their undecorated names.
set -u
fail=0
expected=$(printf '%s\n' DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
while [ $# -ge 2 ]; do
    arch="$1"; dll="$2"; shift 2
    if [ ! -f "$dll" ]; then echo "$arch: $dll is missing"; fail=1; continue; fi
    actual=$("$arch-w64-mingw32-objdump" -p "$dll" | awk '
        /\[Ordinal\/Name Pointer\] Table/ {t = 1; next}
        t && /^[ \t]*\[/ {gsub(/[\[\]]/, " "); print $2; next}
        t && /^[ \t]*$/ {t = 0}' | sort)
    if [ "$actual" != "$expected" ]; then
        echo "$arch: $(basename "$dll") exports differ:"; diff <(echo "$expected") <(echo "$actual"); fail=1
    else
        echo "$arch: $(basename "$dll") exports the four COM entry points"
    fi
done
exit $fail
