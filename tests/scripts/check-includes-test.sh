#!/usr/bin/env bash
# Runs scripts/check-includes.sh over one-file source trees: each row names a file, one
# include line in it, and whether the check must pass or fail.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rows=(
  "fail|core/uA.cpp|#include \"gateway/host/uConfig.h\""
  "fail|platform/uA.cpp|#include \"net/uHttpServer.h\""
  "fail|net/uA.cpp|#include \"gateway/host/uConfig.h\""
  "fail|gateway/host/uA.cpp|#include \"gateway/http/uLanProtocol.h\""
  "fail|gateway/cloud/uA.cpp|#include \"gateway/http/uLanProtocol.h\""
  "fail|gateway/netfee/uA.cpp|#include \"gateway/presence/uReachProbe.h\""
  "fail|gateway/games/uA.cpp|#include \"gateway/uOrvane.h\""
  "fail|gateway/http/uA.cpp|#include \"gateway/uOrvaneMain.h\""
  "fail|gateway/uA.cpp|#include \"control/uControlMain.h\""
  "fail|net/uA.cpp|#include <sys/socket.h>"
  "fail|gateway/edge/uA.cpp|#include <unistd.h>"
  "fail|gateway/newfeature/uA.cpp|#include \"core/uJson.h\""
  "pass|platform/linux/uA.cpp|#include <sys/socket.h>"
  "pass|gateway/netfee/uA.cpp|#include \"gateway/http/uLanProtocol.h\""
  "pass|gateway/http/uA.cpp|#include \"gateway/cloud/uCloudClient.h\""
  "pass|gateway/uA.cpp|#include \"gateway/presence/uReachProbe.h\""
  "pass|apps/a_main.cpp|#include \"gateway/uOrvaneMain.h\""
  "pass|control/uA.cpp|#include \"gateway/host/uConfig.h\""
  "pass|core/uA.cpp|#include <string>"
)

failures=0
for row in "${rows[@]}"; do
  IFS='|' read -r expected file line <<<"$row"
  tree="$work/tree"
  rm -rf "$tree" && mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$line" >"$tree/$file"
  if bash "$check" "$tree" >"$work/out" 2>&1; then actual=pass; else actual=fail; fi
  if [[ "$actual" != "$expected" ]]; then
    echo "row '$file: $line': expected $expected, got $actual"
    cat "$work/out"
    failures=$((failures + 1))
  fi
done
(( failures == 0 )) && echo "all ${#rows[@]} rows as expected"
exit $(( failures > 0 ))
