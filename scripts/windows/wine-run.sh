#!/bin/sh
# Runs a Windows executable with Debian's 64-bit Wine loader; CMAKE_CROSSCOMPILING_EMULATOR of the
# Windows build, so ctest runs the tests through it. WINEPREFIX comes from the environment
# (scripts/windows/wine-env.sh); without it Wine uses ~/.wine.
: "${WINEDEBUG:=-all}"
export WINEDEBUG
: "${LANG:=C.UTF-8}"
export LANG
if [ -x /usr/lib/wine/wine64 ]; then
    WINELOADER=${WINELOADER:-/usr/lib/wine/wine64}
    export WINELOADER
    exec /usr/lib/wine/wine64 "$@"
elif command -v wine64 >/dev/null 2>&1; then
    exec wine64 "$@"
else
    exec wine "$@"
fi
