#!/bin/bash
# Installs what a fresh Debian 12 machine lacks for building and testing.
set -euo pipefail
# fonts-wine: Wine's own fonts (its Marlett draws the windows' caption buttons);
# locales: localedef, which makes the German locale of the programs' UI tests.
pkgs=(cmake ninja-build g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix mingw-w64-tools
      binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64 libwine-dev googletest
      clang libclang-rt-14-dev socat xvfb xauth python3 iproute2 ccache fonts-wine
      locales)

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
