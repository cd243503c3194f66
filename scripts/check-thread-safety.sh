#!/usr/bin/env bash
# Compiles the gateway program with clang's lock analysis as errors (ORVANE_THREAD_SAFETY:
# -Wthread-safety -Werror): a field read or written without the lock it is GUARDED_BY, or a
# ...Locked function called without the lock it REQUIRES, fails the build. Only the analysis
# matters here, so nothing is optimised and no debug information is written.
#
#   scripts/check-thread-safety.sh [extra CMake options]     (build folder ./build-tsa)
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DORVANE_THREAD_SAFETY=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DORVANE_BUILD_CONTROL=OFF -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_DEVTOOLS=OFF "$@" >/dev/null
cmake --build build-tsa --parallel "${ORVANE_JOBS:-$(nproc)}" --target Orvane
echo "lock contracts hold (clang -Wthread-safety -Werror)"
