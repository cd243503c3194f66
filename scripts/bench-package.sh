#!/usr/bin/env bash
# Verification of a large signed update package, side by side with sha256sum over the same
# file in the same run.
#
#   scripts/bench-package.sh        (knobs: BENCH_MIB (200), BENCH_ROUNDS (3))
#
# Builds orvane_package_bench into ./build-bench (Release) and runs it: it builds a package
# with one incompressible file of BENCH_MIB MiB, stored and deflated, and prints for each
# the median time of VerifyPackage and of sha256sum, their ratio, how far resident memory
# grew while verifying, and the load average. Files go to /var/tmp and are removed after.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-lib.sh

BUILD=${BUILD:-build-bench}
build_targets orvane_package_bench
"$BUILD/bench/orvane_package_bench" --mib "${BENCH_MIB:-200}" --rounds "${BENCH_ROUNDS:-3}"
