#!/usr/bin/env bash
# Installs what is missing, builds, prepares ./run as the program directory and starts
# the gateway there in console mode (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh

mkdir -p run
cp -f build/Orvane build/Orvane.version build/Orvane.version-code run/
if [ -x build/Orvanedesk ]; then
  cp -f build/Orvanedesk run/Orvanedesk
fi

# A first start needs a store code and the cloud secret; the gateway generates the LAN
# keys itself and writes them into the same file.
if [ ! -f run/Orvane.ini ]; then
  secret="$(openssl rand -hex 32)"
  (
    umask 077
    printf '[Orvane]\r\nNetBarId=DEMO\r\n[Security]\r\nBackendClientSecret=%s\r\n' "$secret" > run/Orvane.ini
  )
  echo "run/Orvane.ini written (NetBarId=DEMO, new BackendClientSecret)."
fi

exec ./run/Orvane -run
