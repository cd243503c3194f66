#!/usr/bin/env bash
# Net-fee probe benchmark on loopback: the once-per-second exchange idle (CPU % of one core,
# allocations and heap per sample window), then grants delivered back to back (exchange
# answer to billing submission p50/p99, fsync calls per executed grant) beside the same
# executions made directly (the anchor). The mock cloud and mock billing API run in a child
# process of the benchmark.
#
#   scripts/bench-netfee.sh
#
# Builds orvane_netfee_bench into ./build-netfee (Release). Knobs: BENCH_NETFEE_IDLE_SECONDS
# (60; the probe's idle window), BENCH_NETFEE_SAMPLE_SECONDS (10), BENCH_NETFEE_GRANTS (200).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-lib.sh

BUILD=build-netfee
say "== building ($BUILD, Release)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_DEVTOOLS=ON \
  -DORVANE_BUILD_CONTROL=OFF -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target orvane_netfee_bench >/dev/null
say "== uptime: $(uptime)"
"$BUILD/bench/orvane_netfee_bench" --idle-seconds "${BENCH_NETFEE_IDLE_SECONDS:-60}" \
  --sample-seconds "${BENCH_NETFEE_SAMPLE_SECONDS:-10}" --grants "${BENCH_NETFEE_GRANTS:-200}"
say "== uptime: $(uptime)"
