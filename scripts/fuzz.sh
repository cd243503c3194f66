#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang and runs each one.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Without target names every fuzz_*.cpp is built and run; with names (e.g. fuzz_json) only
# those. Each target keeps its growing corpus in tests/fuzz/corpus-<name> and uses
# tests/fuzz/<target>.dict when present; crashes land in tests/fuzz/crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true

build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DORVANE_FUZZ=ON -DORVANE_BUILD_CONTROL=OFF -DORVANE_BUILD_TESTS=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do
    [ -e "$source" ] && targets+=("$(basename "$source" .cpp)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in tests/fuzz" >&2
  exit 1
fi
cmake --build "$build" -j2 --target "${targets[@]}"

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  corpus="tests/fuzz/corpus-$name"
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -max_len=65536 -timeout=10 -artifact_prefix=tests/fuzz/)
  [ -f "tests/fuzz/$target.dict" ] && options+=(-dict="tests/fuzz/$target.dict")
  echo "== $target for ${seconds}s (corpus $corpus)"
  "$build/tests/fuzz/$target" "${options[@]}" "$corpus" || status=$?
done
exit $status
