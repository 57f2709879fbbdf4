#!/usr/bin/env bash
# Builds the Winelib FFmpeg relay (tools/ffmpeg-relay.c) into OUT_DIR, for running the Windows
# build's tests under Wine with the host's real FFmpeg:
#   OUT_DIR/ffmpeg.exe.so   the relay, an ELF Winelib module
#   OUT_DIR/ffmpeg.exe      a stub PE file that marks it as built in; Wine then loads
#                           ffmpeg.exe.so from WINEDLLPATH
# OUT_DIR must be on WINEDLLPATH and on the Windows PATH (WINEPATH); wine_use_ffmpeg_relay in
# scripts/windows/wine-env.sh sets both. The packages come from scripts/packages.sh.
#
#   scripts/windows/build-ffmpeg-relay.sh OUT_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 OUT_DIR" >&2
    exit 2
fi
out=$(realpath -m "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source=$here/../../tools/ffmpeg-relay.c

mkdir -p "$out"
if [ "$out/ffmpeg.exe.so" -nt "$source" ] && [ -f "$out/ffmpeg.exe" ]; then
    exit 0
fi
winegcc=$(command -v winegcc || echo /usr/lib/wine/winegcc)
winebuild=$(command -v winebuild || echo /usr/lib/wine/winebuild)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# winegcc writes a launcher shell script as ffmpeg.exe beside ffmpeg.exe.so; Wine would run that
# as a Unix process without the Windows pipes, so only the .so is kept and the stub replaces it.
(cd "$tmp" && "$winegcc" -m64 -mconsole -O2 -Wall -o ffmpeg.exe "$source" -lshell32 -lkernel32)
"$winebuild" --exe --fake-module -m64 --subsystem=console -F ffmpeg.exe -o "$tmp/ffmpeg-stub.exe"
install -m 0755 "$tmp/ffmpeg.exe.so" "$out/ffmpeg.exe.so"
install -m 0644 "$tmp/ffmpeg-stub.exe" "$out/ffmpeg.exe"
echo "FFmpeg relay built in $out"
