# Package lists, sourced by the scripts at the top of the repository.
# Building and running the program.
build_packages=(cmake ninja-build g++ pkg-config libsndfile1-dev libfmt-dev libgtk-3-dev ffmpeg)
# Running the tests besides.
test_packages=(googletest libgtest-dev xvfb xdotool)
# Fuzzing (./test.sh --fuzz): clang with its libFuzzer and sanitizer runtimes.
fuzz_packages=(clang libclang-rt-dev)
