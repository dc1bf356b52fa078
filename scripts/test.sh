#!/usr/bin/env bash
# Installs what is missing, builds the Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/, and runs every test; then the
# ThreadSanitizer stage (build-tsan/) and the fuzz stage (build-fuzz/).
# Extra arguments go to the ctest runs of build/ and build-tsan/ (for
# example: -L unit, -R Registry).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

# QUILLAN_JOBS sets the parallel jobs of builds and test runs (default: nproc).
jobs=${QUILLAN_JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLAN_SANITIZE=ON
cmake --build build -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900 "$@")

# Threaded components run their tests again under ThreadSanitizer. Only the
# tests marked TSAN are configured in this build.
if [[ "${QUILLAN_SKIP_TSAN:-0}" != 1 ]]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLAN_TSAN=ON
  cmake --build build-tsan -j"$jobs" --target tsan_tests
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  (cd build-tsan && ctest --output-on-failure -j"$jobs" --timeout 900 "$@")
fi

# Fuzz targets are built with clang (libFuzzer) in build-fuzz/; each runs a
# fixed number of inputs from its seed folder, and a crash fails the run.
if [[ "${QUILLAN_SKIP_FUZZ:-0}" != 1 ]]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLAN_FUZZ=ON -DQUILLAN_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build-fuzz -j"$jobs" --target fuzz_targets
  (cd build-fuzz/fuzz && ctest --output-on-failure -j"$jobs" --timeout 900)
fi
