# Package lists, sourced by the scripts at the top of the repository.
# Building and running the program.
build_packages=(cmake ninja-build g++ pkg-config libsndfile1-dev libfmt-dev libebur128-dev
    libgtk-3-dev nlohmann-json3-dev ffmpeg)
# Running the tests besides (Python reads back the CSV and JSON exports, and with python3-yaml the
# winget manifests; it and chromium open the HTML report in a headless browser; fish and zsh load
# the completion scripts, groff renders the manual page, tmux shows the status line as a terminal
# draws it, loudgain gives the ReplayGain figures the exports' are held to).
test_packages=(googletest libgtest-dev xvfb xdotool python3 python3-yaml chromium bsdutils fish zsh
    groff-base tmux loudgain)
# Fuzzing (./test.sh --fuzz): clang with its libFuzzer and sanitizer runtimes.
fuzz_packages=(clang libclang-rt-dev)
# The Windows cross-build and its tests under Wine (build-windows.sh): the MinGW-w64 compilers,
# Wine and its Winelib tools, dpkg-dev for apt-get source, the sources of GoogleTest, the JSON
# library's headers, Python, which reads back the exports the Windows program writes, and Xvfb
# and xdotool, which show and drive the folder picker.
windows_packages=(cmake ninja-build pkg-config dpkg-dev ffmpeg gcc libc6-dev
    mingw-w64 binutils-mingw-w64-x86-64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
    wine wine64 wine64-tools googletest nlohmann-json3-dev python3 xvfb xdotool)
# The load beside the suite's repeated runs (tests/soak.sh): stress-ng's busy cores, disk writers and
# short-lived processes.
soak_packages=(stress-ng)
# Running the benchmarks besides (GNU time for wall, CPU and peak memory figures; taskset pins
# the side-by-side runs; loudgain and bs1770gain are the peers they are timed against).
bench_packages=(time util-linux loudgain bs1770gain)
