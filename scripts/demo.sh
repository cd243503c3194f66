#!/usr/bin/env bash
# The whole system live on one machine: the development cloud, a gateway of the demo build
# (its cloud root is the development cloud, whose certificate authority it trusts), 40
# simulated seats and a cashier, with a live summary; the control centre Orvanedesk too
# when a display exists. Ctrl+C stops every process the script started.
#
#   bash scripts/demo.sh [--seats N] [--port WEBPORT] [--dir PROGRAM_DIR] [--build-dir DIR]
#                        [--no-build] [--no-desk] [--seconds N]
#
# --port applies to a new program directory (an existing Orvane.ini keeps its WebPort).
# --seconds N stops by itself after N seconds (headless runs); the program directory
# (default ./run-demo) keeps Orvane.ini, the logs, the cloud's state files and the seats'
# report (seats-report.json) for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-lib.sh

seats=40 port=58001 dir=run-demo build=build do_build=1 desk=1 seconds=0
while (($#)); do
  case $1 in
    --seats) seats=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --no-desk) desk=0; shift ;;
    *) say "unknown option $1"; exit 2 ;;
  esac
done

if ((do_build)); then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DORVANE_BUILD_DEVTOOLS=ON >/dev/null
  targets=(OrvaneDemo orvane-devcloud orvane-seats)
  if grep -q '^ORVANE_BUILD_CONTROL:BOOL=ON' "$build/CMakeCache.txt"; then targets+=(Orvanedesk); fi
  say "== building ${targets[*]}"
  cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}" >/dev/null
fi

# The gateway keeps its machine key and its cross-process locks in machine-wide folders, as
# the shipped one does; without them it runs without its cloud identity, the store's web
# origin is never confirmed and the seats wait forever.
for folder in /var/lib/orvane /run/lock/orvane; do
  parent=$(dirname "$folder")
  if { [ -e "$folder" ] && [ ! -w "$folder" ]; } || { [ ! -e "$folder" ] && [ ! -w "$parent" ]; }; then
    say "warning: $folder is not writable for $(id -un): run the demo as root, or create $folder owned by you"
  fi
done

# The program directory: the demo gateway, the control centre, and on first use an
# Orvane.ini for the store DEMO whose cloud secret and cashier key the development cloud
# reads from the same file. The gateway listens on loopback only.
mkdir -p "$dir/logs"
cp -f "$build/demo/Orvane" "$dir/Orvane"
# The version files tell the updater (and the cloud) which gateway version runs here.
for f in Orvane.version Orvane.version-code; do
  if [ -f "$build/demo/$f" ]; then cp -f "$build/demo/$f" "$dir/$f"; fi
done
[ -x "$build/Orvanedesk" ] && cp -f "$build/Orvanedesk" "$dir/Orvanedesk"
if [ ! -f "$dir/Orvane.ini" ]; then
  (
    umask 077
    printf '[Orvane]\r\nNetBarId=DEMO\r\nWebPort=%s\r\nListenAddress=127.0.0.1\r\n[Security]\r\nBackendClientSecret=%s\r\nCashierGatewayKey=%s\r\n' \
      "$port" "$(random_hex)" "$(random_hex)" > "$dir/Orvane.ini"
  )
  say "$dir/Orvane.ini written (NetBarId=DEMO, WebPort=$port, new secrets)"
fi

PIDS=()
: > "$dir/demo.pids"
started() { PIDS+=("$1"); echo "$1" >> "$dir/demo.pids"; }

# Stops one process by its id: SIGTERM, and SIGKILL when it is still there after 10 s.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Newest first: the seats before the gateway (their final report is not spoiled by a
# vanishing gateway), the gateway before its cloud.
stop_all() {
  trap - INT TERM
  say ""
  say "== stopping"
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
  say "== stopped (logs in $dir/logs, seats report in $dir/seats-report.json)"
}
trap 'stop_all; exit 0' INT TERM

# Waits (at most `seconds`) until `file` contains `text`, giving up early when `pid` ends.
wait_for() {
  local file=$1 text=$2 seconds=$3 pid=$4
  for _ in $(seq 1 $((seconds * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  say "== $file never showed \"$text\":"
  tail -n 20 "$file" >&2 || true
  stop_all
  exit 1
}

say "== development cloud (log: $dir/logs/devcloud.log)"
"$build/orvane-devcloud" --ini "$dir/Orvane.ini" --state "$dir/devcloud" --notice-every 10 --receipt-every 15 \
  --recharge-every 15 \
  > "$dir/logs/devcloud.log" 2>&1 < /dev/null &
started $!
wait_for "$dir/logs/devcloud.log" "orvane-devcloud: store" 15 "${PIDS[-1]}"

say "== gateway $dir/Orvane -run (logs: $dir/logs)"
service_log="$dir/logs/orvane-service.log"
lines_before=$(wc -l < "$service_log" 2>/dev/null || echo 0)
# The net-fee journal (normally below /var/lib) stays in the program directory.
(cd "$dir" && ProgramData="$PWD/ProgramData" exec ./Orvane -run) > "$dir/logs/console.txt" 2>&1 < /dev/null &
started $!
for _ in $(seq 1 200); do
  tail -n +"$((lines_before + 1))" "$service_log" 2>/dev/null | grep -q 'RUNNING ' && break
  kill -0 "${PIDS[-1]}" 2>/dev/null || break
  sleep 0.1
done
if ! tail -n +"$((lines_before + 1))" "$service_log" 2>/dev/null | grep -q 'RUNNING '; then
  say "== the gateway did not start:"; tail -n 20 "$dir/logs/console.txt" >&2 || true
  stop_all; exit 1
fi

if ((desk)) && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$dir/Orvanedesk" ]; then
  say "== control centre Orvanedesk"
  (cd "$dir" && exec ./Orvanedesk) > "$dir/logs/orvanedesk-console.txt" 2>&1 < /dev/null &
  started $!
fi

screen=0
[ -t 1 ] && screen=1
say "== $seats seats and the cashier"
"$build/orvane-seats" --ini "$dir/Orvane.ini" --seats "$seats" \
  --report "$dir/seats-report.json" --screen "$screen" --seconds "$seconds" < /dev/null &
started $!
seats_pid=$!
wait "$seats_pid" || true
stop_all
