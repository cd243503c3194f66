#!/usr/bin/env bash
# Edge projection read benchmark on loopback: a confirmed POST /edge/read hit over HTTP beside
# the edge store's Read alone, on one database file of 20,000 rows, in one run.
#
#   scripts/bench-edge.sh
#
# Builds orvane_edge_http_bench into ./build-bench (Release, with the development tools for
# the mock cloud) and runs it: the gateway server object with the edge projection on, its
# catalog kept confirmed by the background sync against the TLS mock cloud on 127.0.0.1;
# then the store's Read of the catalog row, 16 readers of our own client (a new connection
# per request, every request signed with its own nonce), wrk with 16 connections (requests
# signed ahead and handed out by a Lua script), wrk on the unsigned health endpoint as the
# server's floor, and the store's Read again. Prints p50/p99 of each, the misses (answers
# that were not confirmed hits) and the load average before and after.
#
# Knobs: BENCH_ROWS (20000), BENCH_READERS (16), BENCH_REQUESTS (30000), BENCH_WRK_SECONDS (5).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-lib.sh

BUILD=build-bench
BUILD_OPTIONS="-DORVANE_BUILD_DEVTOOLS=ON"
command -v wrk >/dev/null || { say "wrk is missing: apt-get install wrk"; exit 1; }
build_targets orvane_edge_http_bench
say "== running (load average $(cut -d' ' -f1-3 /proc/loadavg))"
"$BUILD/bench/orvane_edge_http_bench" --rows "${BENCH_ROWS:-20000}" --readers "${BENCH_READERS:-16}" \
  --requests "${BENCH_REQUESTS:-30000}" --wrk-seconds "${BENCH_WRK_SECONDS:-5}"
