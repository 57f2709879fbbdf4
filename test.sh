#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test.
#   ./test.sh             everything below, as CI runs it
#   ./test.sh --linux     the tests of the Linux build only
#   ./test.sh --sanitize  the tests again on a build with AddressSanitizer and UBSan
#   ./test.sh --fuzz      the libFuzzer targets (clang), each for FUZZ_SECONDS (default 25)
#   ./test.sh --windows   the Windows build and its tests under Wine (./build-windows.sh)
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh

mode=${1:---all}
case "$mode" in
    --linux | --sanitize | --fuzz | --windows | --all) ;;
    *) echo "usage: $0 [--linux | --sanitize | --fuzz | --windows]" >&2; exit 2 ;;
esac

packages=("${build_packages[@]}" "${test_packages[@]}")
if [ "$mode" = --fuzz ] || [ "$mode" = --all ]; then
    packages+=("${fuzz_packages[@]}")
fi
scripts/install-deps.sh "${packages[@]}"

# Builds and runs the GoogleTest suite in build/$1 with the extra CMake arguments that follow.
run_tests() {
    local build=build/$1
    shift
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S . -B "$build" -G Ninja -DSONQUILL_WERROR=ON "$@"
    fi
    ninja -C "$build"
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
}

run_fuzzers() {
    local build=build/fuzz
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            -DSONQUILL_FUZZ=ON -DSONQUILL_BUILD_TESTS=OFF
    fi
    ninja -C "$build" ffmpeg_report_fuzz command_line_fuzz
    local name
    for name in ffmpeg_report command_line; do
        # New inputs go to the build folder; the seed corpus in fuzz/corpus stays as committed.
        mkdir -p "$build/corpus/$name" "$build/artifacts"
        echo "Fuzzing $name for ${FUZZ_SECONDS:-25} s" >&2
        "$build/fuzz/${name}_fuzz" -max_total_time="${FUZZ_SECONDS:-25}" -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
            "$build/corpus/$name" "fuzz/corpus/$name"
    done
}

case "$mode" in
    --linux) run_tests test -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    --sanitize) run_tests sanitize -DCMAKE_BUILD_TYPE=Debug -DSONQUILL_SANITIZE=ON ;;
    --fuzz) run_fuzzers ;;
    --windows) ./build-windows.sh ;;
    --all)
        run_tests test -DCMAKE_BUILD_TYPE=RelWithDebInfo
        run_tests sanitize -DCMAKE_BUILD_TYPE=Debug -DSONQUILL_SANITIZE=ON
        run_fuzzers
        ./build-windows.sh
        ;;
esac
