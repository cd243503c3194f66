#!/usr/bin/env bash
# Long-poll fan-out benchmark on loopback: 480 seats (the waiter limit at the default
# MaxConcurrent of 512) wait on /waitNotice with seat-signed requests, each from its own
# address in 127.0.1.1-127.0.2.224; one /relayNotice then publishes a cloud-signed store
# notice for all seats.
#
#   scripts/bench-fanout.sh
#
# Builds orvane_bench_gateway and orvane_fanout into ./build-fanout (Release), runs the
# gateway in its own process and prints: the time from the publish until every seat has
# its complete answer (p50, p99, max; every answer's status, notice key and response
# signature checked), the gateway's resident memory and threads while the seats wait, and
# the CPU the gateway used while they waited. Knobs: BENCH_FANOUT_IDLE (6 s of CPU
# measurement), BENCH_FANOUT_RUNS (1).
#
# Everything listens and connects on loopback only; every process started here is stopped
# at the end, also on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-lib.sh

SEATS=480
IDLE_SECONDS=${BENCH_FANOUT_IDLE:-6}
RUNS=${BENCH_FANOUT_RUNS:-1}
BUILD=build-fanout
WORK=$(mktemp -d /tmp/orvane-fanout.XXXXXX)
PIDS=()

cleanup() {
  set +e
  stop_started
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build() { build_targets orvane_bench_gateway orvane_fanout; }

# One run on a fresh gateway; prints the run's lines.
run_once() {
  local run=$1 port gatewayKey secret gatewayPid out="$WORK/gateway-$run.out" fanout="$WORK/fanout-$run.out"
  port=$(free_port)
  gatewayKey=$(random_hex)
  secret=$(random_hex)
  mkdir -p "$WORK/gateway-$run"
  "$BUILD/bench/orvane_bench_gateway" --port "$port" --program-dir "$WORK/gateway-$run" \
    --gateway-key "$gatewayKey" --control-secret "$secret" >"$out" 2>"$WORK/gateway-$run.err" &
  gatewayPid=$!
  PIDS+=("$gatewayPid")
  wait_for_line "$out" READY >/dev/null || { cat "$WORK/gateway-$run.err" >&2; return 1; }
  local ready
  ready=$(grep ^READY "$out")

  timeout 90 "$BUILD/bench/orvane_fanout" --target "127.0.0.1:$port" --gateway-key "$gatewayKey" \
    --control-secret "$secret" --seats "$SEATS" --server-pid "$gatewayPid" --idle "$IDLE_SECONDS" \
    >"$fanout" 2>&1 &
  local fanoutPid=$!
  PIDS+=("$fanoutPid")
  wait_for_line "$fanout" SEATS_WAITING 40 >/dev/null || { cat "$fanout" >&2; return 1; }
  sleep 0.5
  local waiting
  waiting=$(gateway_status "$gatewayPid" "$out")
  wait "$fanoutPid" || { cat "$fanout" >&2; return 1; }
  kill -TERM "$gatewayPid" 2>/dev/null || true
  wait "$gatewayPid" 2>/dev/null || true

  echo "run $run"
  echo "  gateway at start : $(kib_to_mb "$(field "$ready" rss_kib)") MB resident, $(field "$ready" threads) threads"
  echo "  seats waiting    : $(grep ^REGISTERED "$fanout")"
  echo "  while waiting    : $(kib_to_mb "$(field "$waiting" rss_kib)") MB resident, $(field "$waiting" threads) threads   (goal <= 48 MB)"
  local idle fan
  idle=$(grep ^IDLE "$fanout")
  fan=$(grep ^FANOUT "$fanout")
  echo "  idle CPU         : $(field "$idle" server_cpu_ms) ms in $(field "$idle" seconds) s = $(field "$idle" core_pct) % of one core   (goal < 1 %)"
  echo "  fan-out          : $(field "$fan" answered)/$(field "$fan" seats) answered, $(field "$fan" genuine) checked genuine; p50 $(field "$fan" p50_ms) ms, p99 $(field "$fan" p99_ms) ms, max $(field "$fan" max_ms) ms   (goals p99 <= 50 ms, max <= 200 ms)"
  echo "  publish          : status $(field "$fan" publish_status), $(field "$fan" publish_ms) ms; gateway CPU from the publish to the last answer $(field "$fan" server_cpu_ms) ms"
  echo "  raw:"
  sed 's/^/    /' "$fanout"
  echo "    $waiting"
}

main() {
  build
  local loadStart loadEnd
  loadStart=$(uptime)
  say "== load before measuring: $loadStart"
  local results=""
  for run in $(seq 1 "$RUNS"); do results+=$(run_once "$run")$'\n'; done
  loadEnd=$(uptime)
  echo
  echo "Long-poll fan-out benchmark on loopback: $SEATS seats waiting on /waitNotice (seat-signed, one address each), one /relayNotice publish"
  echo "machine: $(nproc) cores, shared with other work; load at start:$(sed 's/.*load average:/ load average:/' <<<"$loadStart"); at end:$(sed 's/.*load average:/ load average:/' <<<"$loadEnd")"
  echo "gateway: orvane_bench_gateway (own process), MaxConcurrent 512, MaxConnectionsPerIP 32, RequestsPerMinutePerClient 6000"
  echo
  printf '%s' "$results"
  echo
  echo "notes:"
  echo " - fan-out times run from the moment the publish is sent until each seat's answer is complete (Content-Length read),"
  echo "   measured by one epoll loop in the seats' process; the publisher is the cashier on the gateway PC (127.0.0.1,"
  echo "   unsigned, fresh time stamp and nonce), the notice inside it signed with the cloud secret."
  echo " - idle CPU: user+system CPU of the gateway process (/proc/<pid>/stat, 10 ms resolution) while every seat waits;"
  echo "   a waiting seat's thread sleeps until news, its connection closing (the server's peer watch) or its 20 s deadline."
  echo " - memory: VmRSS and threads of the gateway process while all seats wait (the seats run in another process)."
}

main "$@"
