#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Orvane need.
# Idempotent: when every package is already present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang clang-format
  libboost-dev rapidjson-dev libcurl4-openssl-dev libssl-dev
  libsqlite3-dev libpcre2-dev libzip-dev zlib1g-dev
  qt6-base-dev fonts-wqy-microhei
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 openssl desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
