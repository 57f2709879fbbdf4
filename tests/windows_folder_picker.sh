#!/usr/bin/env bash
# The Windows folder picker on screen: sonquill.exe without paths, under Wine on a private Xvfb,
# shows the shell's folder dialog titled "Select folder containing audio files"; a folder typed
# into its name box with Enter is measured (result line, run log in that folder); Escape cancels
# with "No folder selected." and the prompt. Driven with xdotool, every wait bounded. On failure
# a screenshot (taken with FFmpeg's x11grab) goes to WINDOWS_PICKER_ARTIFACTS, which ctest sets to
# a folder beside its test log; by default a folder beside sonquill.exe.
#
#   tests/windows_folder_picker.sh EMULATOR SONQUILL_EXE
set -euo pipefail
emulator=$1
program=$2
artifacts=${WINDOWS_PICKER_ARTIFACTS:-$(dirname "$program")/folder-picker}
mkdir -p "$artifacts"

work=$(mktemp -d)
server=
cleanup() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

title='Select folder containing audio files'

# The X server picks a free display itself and writes its number.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
server=$!
for _ in $(seq 300); do
    grep -q '^[0-9]' "$work/display" 2>/dev/null && break
    sleep 0.1
done
display=:$(head -n1 "$work/display" 2>/dev/null || true)
if [ "$display" = : ]; then
    echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2
    exit 1
fi
export DISPLAY=$display

windows_path() {
    local path=$1
    printf 'Z:%s' "${path//\//\\}"
}

# Waits up to 60 s for the dialog; prints its window id.
wait_for_dialog() {
    local pid=$1
    for _ in $(seq 240); do
        local window
        window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1 || true)
        if [ -n "$window" ]; then
            echo "$window"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.25
    done
    return 1
}

# Waits up to $2 seconds for the process to end; its exit status goes to $status ("timeout" when
# it had to be killed).
wait_for_end() {
    local pid=$1 seconds=$2
    for _ in $(seq $((seconds * 4))); do
        if ! kill -0 "$pid" 2>/dev/null; then
            status=0
            wait "$pid" || status=$?
            return 0
        fi
        sleep 0.25
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    status=timeout
}

screenshot() {
    ffmpeg -nostdin -v error -y -f x11grab -video_size 1024x768 -i "$DISPLAY" -frames:v 1 \
        "$artifacts/$1.png" || true
    echo "screenshot: $artifacts/$1.png" >&2
}

# Gives the dialog the keyboard (no window manager: focus follows the pointer) and types.
type_into() {
    local window=$1
    shift
    xdotool mousemove --window "$window" 20 20 2>/dev/null || true
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    sleep 0.5
    "$@"
}

# Starts the program without paths in the background (a child of this shell, so that its status
# can be taken); its id goes to $pid.
start_program() {
    local name=$1
    "$emulator" "$program" </dev/null >"$work/$name.raw-out" 2>"$work/$name.err" &
    pid=$!
}

# Starts the program and waits for its dialog, whose window id goes to $window. Wine now and then
# fails to create the shell's dialog (E_FAIL from CoCreateInstance, seen in some runs right after
# other Wine programs, never when run alone); the program then reports it as it should,
# and the case is tried again, at most three times in all.
start_with_dialog() {
    local name=$1
    for attempt in 1 2 3; do
        start_program "$name"
        if window=$(wait_for_dialog "$pid"); then
            return 0
        fi
        wait_for_end "$pid" 60
        grep -q 'could not be created' "$work/$name.raw-out" || return 1
        echo "note: Wine could not create the dialog (attempt $attempt)" >&2
    done
    wine_refused=$((wine_refused + 1))
    return 1
}
wine_refused=0

# ---------------------------------------------------------------- a folder typed and chosen
music=$work/music
mkdir -p "$music"
ffmpeg -nostdin -v error -f lavfi -i "aevalsrc=0.1*sin(2*PI*1000*t)|0.1*sin(2*PI*1000*t):s=48000:d=2" \
    -c:a pcm_s16le "$music/tone.wav"
if start_with_dialog chosen; then
    type_into "$window" xdotool type --delay 20 "$(windows_path "$music")"
    xdotool key --clearmodifiers Return
    wait_for_end "$pid" 180
    tr -d '\r' <"$work/chosen.raw-out" >"$work/chosen.out"
    if [ "$status" != 0 ]; then
        screenshot chosen
        fail "chosen folder: status $status"
    fi
    grep -qxF '1 audio files found.' "$work/chosen.out" || fail "chosen folder: not searched"
    grep -qxF '  -> RMS:-23.0 LUFS:-20.0 TP:-20.0 LRA:0.0' "$work/chosen.out" ||
        fail "chosen folder: no result line"
    find "$music" -maxdepth 1 -name 'audio_analysis_log_*.txt' | grep -q . ||
        fail "chosen folder: no run log in it"
else
    screenshot chosen
    fail "no dialog appeared: $(cat "$work/chosen.raw-out" "$work/chosen.err")"
    kill -KILL "$pid" 2>/dev/null || true
fi

# ---------------------------------------------------------------- cancelled
if start_with_dialog cancelled; then
    type_into "$window" xdotool key --clearmodifiers Escape
    wait_for_end "$pid" 60
    tr -d '\r' <"$work/cancelled.raw-out" >"$work/cancelled.out"
    [ "$status" = 0 ] || { screenshot cancelled; fail "cancelled: status $status"; }
    printf 'No folder selected.\nPress Enter to exit...' >"$work/cancelled.expected"
    cmp -s "$work/cancelled.expected" "$work/cancelled.out" ||
        fail "cancelled: output $(cat "$work/cancelled.out")"
else
    screenshot cancelled
    fail "no dialog appeared for the cancel: $(cat "$work/cancelled.raw-out" "$work/cancelled.err")"
    kill -KILL "$pid" 2>/dev/null || true
fi

# Wine's own failure to create the shell dialog, every time and in both cases, says nothing of
# the program, which reported it as it should: the test is skipped rather than failed.
if [ "$wine_refused" = 2 ] && [ "$failures" = 2 ]; then
    echo "SKIPPED: Wine could not create the folder dialog in any attempt" >&2
    exit 77
fi
if [ "$failures" -gt 0 ]; then
    for name in chosen cancelled; do
        echo "--- $name output:" >&2
        cat "$work/$name.raw-out" "$work/$name.err" >&2 2>/dev/null || true
    done
    exit 1
fi
echo "Windows folder picker passed"
