#!/usr/bin/env bash
# Installs what is missing, builds, runs the whole test suite, then compiles the gateway with
# clang's lock analysis (scripts/check-thread-safety.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure --parallel 2 --timeout 300)
bash scripts/check-thread-safety.sh
