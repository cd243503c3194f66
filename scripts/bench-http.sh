#!/usr/bin/env bash
# LAN HTTP load benchmark on loopback: the gateway against nginx, side by side in one run.
#
#   scripts/bench-http.sh            (as root: installs nginx-light when it is missing)
#
# Builds the benchmark programs into ./build-bench (Release), then, with 64 concurrent
# clients and a new connection for every request (keep-alive off on both servers), runs
# three rounds of:
#   ours-health   GET /__gateway/health on the gateway, from 127.0.0.1 (the endpoint
#                 answers loopback peers only)
#   nginx         nginx-light serving a static 120-byte JSON file
#   ours-signed   a seat-signed POST /getClient from 127.0.0.2-127.0.0.250, each round on a
#                 fresh gateway (its replay cache fills up)
# and prints requests/s, p50/p99/max latency and the 200/429 counts of each run, the ratios
# ours/nginx of every round and their median, and the gateway's resident memory and threads
# while it holds 480 idle connections. Interleaving the rounds keeps a change in the
# machine's other load from favouring one server. The gateway runs in its own process
# (orvane_bench_gateway), apart from the load generator (orvane_loadgen), so the memory
# figures are the gateway's alone.
#
# Everything listens and connects on loopback only; every process started here is stopped
# at the end, also on failure. Knobs: BENCH_SECONDS (10), BENCH_WARMUP (2), BENCH_CLIENTS
# (64), BENCH_ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-lib.sh

SECONDS_MEASURED=${BENCH_SECONDS:-10}
WARMUP=${BENCH_WARMUP:-2}
CLIENTS=${BENCH_CLIENTS:-64}
ROUNDS=${BENCH_ROUNDS:-3}
IDLE_CONNECTIONS=480
SEAT_SOURCES=127.0.0.2-127.0.0.250
# Far above what Orvane.ini allows (6000): every health request comes from 127.0.0.1, and
# the point is the endpoint's speed, not the budget that would refuse most of them.
HEALTH_REQUESTS_PER_MINUTE=1000000000
# All health clients share 127.0.0.1; the file's default of 32 would close half of them.
# Twice the clients: a client may already reconnect while the gateway's thread is still
# between sending its previous answer and releasing that connection's admission.
HEALTH_CONNECTIONS_PER_IP=$((CLIENTS > 16 ? 2 * CLIENTS : 32))
# Every seat-signed request leaves its nonce in the gateway's replay cache for 10 minutes;
# the cache holds MaxConcurrent x 128 = 65,536 nonces (MaxConcurrent 512) and refuses every
# new nonce once full. The seat run stops below that, warm-up and probe included.
SEAT_MAX_REQUESTS=60000
SEAT_WARMUP=1
RUN_TIMEOUT=$((WARMUP + SECONDS_MEASURED + 30))

BUILD=build-bench
WORK=$(mktemp -d /tmp/orvane-bench.XXXXXX)
PIDS=()
NGINX_CONF=""

cleanup() {
  set +e
  if [[ -n "$NGINX_CONF" && -f "$WORK/nginx/nginx.pid" ]]; then
    nginx -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$NGINX_CONF" -s stop 2>/dev/null
  fi
  stop_started
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build() { build_targets orvane_bench_gateway orvane_loadgen; }

ensure_nginx() {
  if command -v nginx >/dev/null; then return 0; fi
  say "== installing nginx-light"
  apt-get install -y nginx-light >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y nginx-light >/dev/null; }
  # The package starts its own server on port 80; this benchmark starts its own instead.
  if command -v systemctl >/dev/null; then systemctl stop nginx 2>/dev/null || true; fi
}

# Starts a benchmark gateway; sets GATEWAY_PID and GATEWAY_OUT. Arguments: name, port,
# requests per minute, connections per address.
start_gateway() {
  local name=$1 port=$2 budget=$3 perIP=$4
  GATEWAY_OUT="$WORK/$name.out"
  mkdir -p "$WORK/$name"
  "$BUILD/bench/orvane_bench_gateway" --port "$port" --program-dir "$WORK/$name" \
    --gateway-key "$GATEWAY_KEY" --control-secret "$CONTROL_SECRET" \
    --requests-per-minute "$budget" --max-connections-per-ip "$perIP" >"$GATEWAY_OUT" 2>"$WORK/$name.err" &
  GATEWAY_PID=$!
  PIDS+=("$GATEWAY_PID")
  wait_for_line "$GATEWAY_OUT" READY >/dev/null || { cat "$WORK/$name.err" >&2; return 1; }
  say "   $name: $(grep ^READY "$GATEWAY_OUT")"
}

stop_gateway() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Appends to MEMORY_REPORT the gateway's memory and threads before and while it holds
# IDLE_CONNECTIONS idle connections. Arguments: title, gateway pid, its output file, port.
MEMORY_REPORT=""
idle_memory() {
  local title=$1 pid=$2 out=$3 port=$4 idleOut
  idleOut="$WORK/idle-$pid.out"
  sleep 1
  local before during ready held
  before=$(gateway_status "$pid" "$out")
  loadgen idle --target "127.0.0.1:$port" --connections "$IDLE_CONNECTIONS" --hold 6 --sources "$SEAT_SOURCES" \
    >"$idleOut" 2>&1 &
  local idlePid=$!
  PIDS+=("$idlePid")
  ready=$(wait_for_line "$idleOut" IDLE_READY)
  sleep 1
  during=$(gateway_status "$pid" "$out")
  wait "$idlePid" || true
  held=$(grep ^IDLE_DONE "$idleOut" || echo "IDLE_DONE still_open=?")
  MEMORY_REPORT+="gateway $title:
  before      : $(kib_to_mb "$(field "$before" rss_kib)") MB resident, $(field "$before" threads) threads (peak so far $(kib_to_mb "$(field "$before" peak_rss_kib)") MB)
  480 idle    : $(kib_to_mb "$(field "$during" rss_kib)") MB resident, $(field "$during" threads) threads, $(field "$during" admitted) connections admitted   (goal <= 40 MB)
  connections : $ready; after the hold: $held
  raw         : $during
"
}

loadgen() { timeout "$RUN_TIMEOUT" "$BUILD/bench/orvane_loadgen" "$@"; }

# One load run; prints its RESULT line. Later options override the defaults given here.
measure() {
  loadgen run --clients "$CLIENTS" --warmup "$WARMUP" --seconds "$SECONDS_MEASURED" "$@" | grep ^RESULT
}

# Writes the static answer nginx serves: a JSON object of exactly 120 bytes.
write_static_json() {
  local file=$1 body='{"ok":true,"protocol":"2","NetBarId":"BENCH01","port":58001,"pad":"'
  local tail='"}'
  local padding=$((120 - ${#body} - ${#tail}))
  printf '%s%s%s' "$body" "$(printf 'x%.0s' $(seq 1 "$padding"))" "$tail" >"$file"
  [[ $(wc -c <"$file") -eq 120 ]] || { say "static file is not 120 bytes"; return 1; }
}

start_nginx() {
  local port=$1 root="$WORK/nginx"
  mkdir -p "$root/www" "$root/logs" "$root/temp"
  write_static_json "$root/www/health.json"
  chmod 0755 "$WORK" "$root" "$root/www" && chmod 0644 "$root/www/health.json"
  NGINX_CONF="$root/nginx.conf"
  cat >"$NGINX_CONF" <<EOF
worker_processes auto;
pid $root/nginx.pid;
error_log $root/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $root/temp/body;
  proxy_temp_path $root/temp/proxy;
  fastcgi_temp_path $root/temp/fastcgi;
  uwsgi_temp_path $root/temp/uwsgi;
  scgi_temp_path $root/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root/www;
    location = /health.json { default_type application/json; }
  }
}
EOF
  nginx -p "$root" -e "$root/logs/error.log" -c "$NGINX_CONF"
  for _ in $(seq 1 100); do [[ -s "$root/nginx.pid" ]] && return 0; sleep 0.05; done
  say "nginx did not start"; cat "$root/logs/error.log" >&2; return 1
}

# The master and worker processes of the nginx started here, as "pid,pid,...".
nginx_pids() {
  local master
  master=$(cat "$WORK/nginx/nginx.pid")
  { echo "$master"; pgrep -P "$master"; } | paste -sd, -
}

stop_nginx() {
  nginx -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$NGINX_CONF" -s stop 2>/dev/null || true
  for _ in $(seq 1 100); do [[ -f "$WORK/nginx/nginx.pid" ]] || break; sleep 0.05; done
  NGINX_CONF=""
}

# Checks one request answers 200 before a run, so a run never measures an error path by
# accident. Prints the probe's status.
probe_status() { loadgen probe "$@" | awk '/^PROBE/ { sub("status=", "", $2); print $2 }'; }

# 200/s counts only the answers that did the endpoint's full work (no budget refusal).
row() {
  local result=$1
  local okRate
  okRate=$(awk -v n="$(field "$result" status_200)" -v s="$(field "$result" seconds)" 'BEGIN { printf "%.0f", n / s }')
  local cores
  cores=$(awk -v ms="$(field "$result" server_cpu_ms)" -v s="$(field "$result" seconds)" 'BEGIN { printf "%.2f", ms / 1000 / s }')
  printf '%-22s %8s %8s %8s %8s %8s %9s %9s %7s %7s %9s %6s\n' "$(field "$result" label)" "$(field "$result" rps)" "$okRate" \
    "$(field "$result" p50_ms)" "$(field "$result" p99_ms)" "$(field "$result" max_ms)" \
    "$(field "$result" status_200)" "$(field "$result" status_429)" "$(field "$result" status_other)" \
    "$(field "$result" failed)" "$(field "$result" cpu_us_per_answer)" "$cores"
}

# nginx's server CPU per answer over ours: above 1 means ours spends less CPU per answer.
cpu_ratio() {
  awk -v a="$(field "$1" cpu_us_per_answer)" -v b="$(field "$2" cpu_us_per_answer)" \
    'BEGIN { if (a > 0 && b > 0) printf "%.2f", b / a; else print "n/a" }'
}

ratio() { awk -v a="$(field "$1" rps)" -v b="$(field "$2" rps)" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# The median of the given numbers ("n/a" entries ignored).
median() {
  tr ' ' '\n' <<<"$*" | grep -v '^n/a$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

main() {
  build
  ensure_nginx
  GATEWAY_KEY=$(random_hex)
  CONTROL_SECRET=$(random_hex)
  local loadStart
  loadStart=$(uptime)
  say "== load before measuring: $loadStart"

  # Health, from 127.0.0.1, on a gateway whose request budget is raised past the file's limit.
  local localPort
  localPort=$(free_port)
  start_gateway local "$localPort" "$HEALTH_REQUESTS_PER_MINUTE" "$HEALTH_CONNECTIONS_PER_IP"
  local localPid=$GATEWAY_PID
  local healthArgs=(--target "127.0.0.1:$localPort" --request get --path /__gateway/health --sources 127.0.0.1)
  [[ $(probe_status "${healthArgs[@]}") == 200 ]] || { say "health probe did not answer 200"; return 1; }

  # nginx, the same clients, spread over the same source addresses as the seat requests.
  local nginxPort
  nginxPort=$(free_port)
  start_nginx "$nginxPort"
  local nginxArgs=(--target "127.0.0.1:$nginxPort" --request get --path /health.json --sources "$SEAT_SOURCES")
  [[ $(probe_status "${nginxArgs[@]}") == 200 ]] || { say "nginx probe did not answer 200"; return 1; }

  local healthRuns=() nginxRuns=() signedRuns=() healthRatios=() signedRatios=()
  local seatPid="" seatOut="" seatPort=""
  for round in $(seq 1 "$ROUNDS"); do
    say "== round $round: ours-health"
    healthRuns+=("$(measure "${healthArgs[@]}" --label "ours-health#$round" --server-pids "$localPid")")
    say "== round $round: nginx ($(nginx -v 2>&1))"
    nginxRuns+=("$(measure "${nginxArgs[@]}" --label "nginx-static-120B#$round" --server-pids "$(nginx_pids)")")

    # The signed request, on a fresh gateway configured as Orvane.ini allows (budget 6000/min).
    [[ -n $seatPid ]] && stop_gateway "$seatPid"
    seatPort=$(free_port)
    start_gateway "seat$round" "$seatPort" 6000 32
    seatPid=$GATEWAY_PID seatOut=$GATEWAY_OUT
    local seatArgs=(--target "127.0.0.1:$seatPort" --request seat --gateway-key "$GATEWAY_KEY" --sources "$SEAT_SOURCES")
    [[ $(probe_status "${seatArgs[@]}") == 200 ]] || { say "seat probe did not answer 200"; return 1; }
    say "== round $round: ours-signed: seat-signed POST /getClient"
    signedRuns+=("$(measure "${seatArgs[@]}" --label "ours-signed-getClient#$round" --server-pids "$seatPid" \
      --warmup "$SEAT_WARMUP" --max-requests "$SEAT_MAX_REQUESTS")")

    healthRatios+=("$(ratio "${healthRuns[-1]}" "${nginxRuns[-1]}")")
    signedRatios+=("$(ratio "${signedRuns[-1]}" "${nginxRuns[-1]}")")
  done
  stop_nginx

  # Memory with idle connections: each gateway holding 480 connections that send nothing,
  # read within the gateway's 10 s head deadline. The first has just served the health
  # loads; the second, configured exactly as Orvane.ini allows, the last signed load.
  idle_memory "after the health loads above" "$localPid" "$WORK/local.out" "$localPort"
  stop_gateway "$localPid"
  idle_memory "configured as Orvane.ini allows, after the last seat-signed load" "$seatPid" "$seatOut" "$seatPort"
  stop_gateway "$seatPid"

  local loadEnd
  loadEnd=$(uptime)
  echo
  echo "LAN HTTP benchmark on loopback: $CLIENTS clients, a new connection per request (keep-alive off), ${WARMUP} s warm-up, ${SECONDS_MEASURED} s measured, $ROUNDS rounds"
  echo "machine: $(nproc) cores; load at start:$(sed 's/.*load average:/ load average:/' <<<"$loadStart"); at end:$(sed 's/.*load average:/ load average:/' <<<"$loadEnd")"
  echo
  printf '%-24s %8s %8s %8s %8s %8s %9s %9s %7s %7s %9s %6s\n' run "req/s" "200/s" "p50 ms" "p99 ms" "max ms" 200 429 other failed "cpu us/req" cores
  for i in "${!healthRuns[@]}"; do
    row "${healthRuns[$i]}"
    row "${nginxRuns[$i]}"
    row "${signedRuns[$i]}"
  done
  echo
  echo "ratio ours-health / nginx : rounds ${healthRatios[*]}; median $(median "${healthRatios[@]}")   (goal >= 1.0)"
  echo "ratio ours-signed / nginx : rounds ${signedRatios[*]}; median $(median "${signedRatios[@]}")   (goal >= 0.8)"
  local p99s=()
  for run in "${healthRuns[@]}" "${signedRuns[@]}"; do p99s+=("$(field "$run" p99_ms)"); done
  echo "p99 ms of our runs: ${p99s[*]}   (goal < 10 at $CLIENTS clients)"
  local healthCpu=() signedCpu=()
  for i in "${!healthRuns[@]}"; do
    healthCpu+=("$(cpu_ratio "${healthRuns[$i]}" "${nginxRuns[$i]}")")
    signedCpu+=("$(cpu_ratio "${signedRuns[$i]}" "${nginxRuns[$i]}")")
  done
  echo "server CPU per answer, nginx / ours (median): health $(median "${healthCpu[@]}"), signed $(median "${signedCpu[@]}")"
  echo
  printf '%s' "$MEMORY_REPORT"
  echo
  echo "notes:"
  echo " - ours-health: from 127.0.0.1 (health answers loopback peers only) on a gateway whose RequestsPerMinute is $HEALTH_REQUESTS_PER_MINUTE,"
  echo "   set in the configuration record: far above the 6000 Orvane.ini allows, so the 'all:' budget is not what is measured;"
  echo "   MaxConnectionsPerIP $HEALTH_CONNECTIONS_PER_IP because all $CLIENTS clients share one address (and may reconnect before the gateway released their last connection)."
  echo " - nginx: nginx-light, worker_processes auto, keepalive_timeout 0, access log off, 120-byte static JSON; clients from $SEAT_SOURCES."
  echo " - ours-signed: seat-signed POST /getClient (X-Gateway-Signature over the body, fresh nonce per request) from 249 source addresses,"
  echo "   RequestsPerMinutePerClient 6000; ${SEAT_WARMUP} s warm-up and at most $SEAT_MAX_REQUESTS requests per round on a fresh gateway, because the"
  echo "   replay cache (65,536 nonces at MaxConcurrent 512, each kept 10 minutes) refuses every new nonce once full: sustained,"
  echo "   that allows about 109 seat-signed requests/s."
  echo " - memory: the gateway process alone (orvane_bench_gateway reading /proc/self/status), MaxConcurrent 512;"
  echo "   idle connections from $SEAT_SOURCES (about 2 per address), connected and sending nothing."
  echo " - req/s counts every answer (200, 429 or other), 200/s only the 200 answers; the ratios use req/s of the same round."
  echo " - cpu us/req: user+system CPU of the server processes within the measured window per answer; cores: that CPU per"
  echo "   second of the window (CPU per answer depends less on the machine's other load than req/s does)."
  echo " - the load generator runs on the same $(nproc) cores as the servers; p50/p99/max span connect to close."
  echo
  echo "raw:"
  printf '%s\n' "${healthRuns[@]}" "${nginxRuns[@]}" "${signedRuns[@]}"
}

main "$@"
