#!/usr/bin/env bash
# The one command that runs every test from a fresh machine: installs what
# is missing, builds from scratch, runs the suite, runs it again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then runs each fuzz target
# for a bounded time.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh test
jobs=$(nproc)
# From scratch: nothing a previous build left behind takes part.
rm -rf build build-asan build-fuzz

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# A short seeded chaos run: random sessions through the fault-injecting
# relay, each checked for lies, losses and hangs.
VENNICK_BIN="$here/build" bash tests/chaos.sh --short

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVENNICK_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DVENNICK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
bash scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-30}"
