#!/usr/bin/env bash
# Game record drain benchmark on loopback: 2000 finished games wait in the relay's record
# queue while the cloud is down; then the mock cloud comes back and one relay pass drains
# the queue, in a process that holds only the relay. Beside it, in the same rounds, the
# same uploads without the queue (the anchor).
#
#   scripts/bench-games.sh
#
# Builds orvane_game_drain into ./build-games (Release) and prints per round and as
# medians: records per second, the draining process's CPU time and peak resident memory,
# and the load average before and after. Knobs: BENCH_GAMES_RECORDS (2000),
# BENCH_GAMES_ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-lib.sh

BUILD=build-games
say "== building ($BUILD, Release)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_DEVTOOLS=ON \
  -DORVANE_BUILD_CONTROL=OFF -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target orvane_game_drain >/dev/null
"$BUILD/bench/orvane_game_drain" --records "${BENCH_GAMES_RECORDS:-2000}" --rounds "${BENCH_GAMES_ROUNDS:-3}"
