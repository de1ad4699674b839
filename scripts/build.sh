#!/bin/bash
# Builds both Windows targets (build/i686, build/x86_64) and the native fuzz
# target of the protocol code (build/fuzz). The i686 tree is only checked
# statically (by the x86_64 tree's tests), so it builds the deliverables only.
# Compilers run through ccache when it is installed. The x86_64 tree built
# here for the tests keeps line tables only (-g1): the generated code is the
# same as with -g, and its compiles take about an eighth less time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# A fuzz tree configured from another source folder is made anew.
if [ -f "$root/build/fuzz/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root/fuzz" "$root/build/fuzz/CMakeCache.txt"; then
    rm -rf "$root/build/fuzz"
fi
CXX=clang++ cmake -S "$root/fuzz" -B "$root/build/fuzz" -G Ninja "${launcher[@]}" >/dev/null
cmake --build "$root/build/fuzz" -j "$jobs"
# The test-only modem-line shim, preloaded into Wine by the serial tests.
mkdir -p "$root/build/native"
clang -shared -fPIC -O2 -Wall -Wextra -Werror -o "$root/build/native/libmodemlines.so" \
    "$root/sim/serial/shim/modem_lines.c" -ldl
for arch in i686 x86_64; do
    extra=()
    if [ "$arch" = x86_64 ]; then
        extra=(-DMODEMLINK_I686_BUILD="$root/build/i686" -DMODEMLINK_FUZZ_BUILD="$root/build/fuzz"
            -DMODEMLINK_LINE_SHIM="$root/build/native/libmodemlines.so" -DMODEMLINK_DELIVERABLES_ONLY=OFF
            -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
    else
        extra=(-DMODEMLINK_DELIVERABLES_ONLY=ON)
    fi
    cmake -S "$root" -B "$root/build/$arch" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" "${launcher[@]}" "${extra[@]}" >/dev/null
    cmake --build "$root/build/$arch" -j "$jobs"
done
