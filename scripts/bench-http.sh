#!/usr/bin/env bash
# LAN HTTP load benchmark on loopback: the gateway against nginx, side by side in one run,
# every row measured with two clients: our load generator (orvane_loadgen, one blocking
# thread per client, writes its request right after connect) and wrk (an event loop, as
# most real clients are).
#
#   scripts/bench-http.sh            (as root: installs nginx-light and wrk when missing)
#
# Builds the benchmark programs into ./build-bench (Release), then, with 64 concurrent
# clients and a new connection for every request (keep-alive off on both servers, wrk
# sends "Connection: close"), runs three rounds of:
#   ours-health   GET /__gateway/health on the gateway (the endpoint answers loopback
#                 peers only), request budget lifted
#   nginx         nginx-light serving a static 120-byte JSON file
#   ours-signed   a seat-signed POST /getClient, each round and client on a fresh gateway
#                 (its replay cache fills up); wrk sends requests signed ahead
#   ours-refused  GET /__gateway/health on a gateway with the largest budget Orvane.ini
#                 allows (6000 a minute): after the first 6000 every answer is a 429
# Every row of both clients comes from the one source address 127.0.0.1 (wrk cannot choose
# another), so the rows are measured alike. Prints requests/s, p50/p99/max latency, the
# status counts and the server CPU per answer of each run, the ratios ours/nginx of every
# round and client with their medians, and the gateway's resident memory and threads while
# it holds 480 idle connections. Interleaving the rounds keeps a change in the machine's
# other load from favouring one server. The gateway runs in its own process
# (orvane_bench_gateway), apart from the load generators, so the memory figures are the
# gateway's alone.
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
SOURCES=127.0.0.1
IDLE_SOURCES=127.0.0.2-127.0.0.250
# Far above what Orvane.ini allows (6000): every request comes from 127.0.0.1, and the point
# is the endpoint's speed, not the budget that would refuse most of them.
LIFTED_REQUESTS_PER_MINUTE=1000000000
# The largest budget Orvane.ini allows, for the refusal rows.
FILE_REQUESTS_PER_MINUTE=6000
# All clients share 127.0.0.1; the file's default of 32 would close half of them. Twice the
# clients: a client may already reconnect while the gateway's thread is still between
# sending its previous answer and releasing that connection's admission.
CONNECTIONS_PER_IP=$((CLIENTS > 16 ? 2 * CLIENTS : 32))
# Every seat-signed request leaves its nonce in the gateway's replay cache for 10 minutes;
# the cache holds MaxConcurrent x 128 nonces and refuses every new nonce once full. The
# seat gateways run with the largest MaxConcurrent Orvane.ini allows (1024: 131,072 nonces)
# and the seat run stops below that, warm-up and probe included; wrk gets that many
# requests signed ahead and stops when they run out.
SEAT_MAX_CONCURRENT=1024
SEAT_MAX_REQUESTS=125000
SEAT_WARMUP=1
# wrk runs its full time whatever its threads do, and a thread that used up its requests
# signed ahead stops: its seat run is short enough for them to last (up to about 40,000/s).
SEAT_WRK_SECONDS=${BENCH_SEAT_WRK_SECONDS:-3}
RUN_TIMEOUT=$((WARMUP + SECONDS_MEASURED + 30))

BUILD=build-bench
WORK=$(mktemp -d /tmp/orvane-bench.XXXXXX)
PIDS=()
NGINX_CONF=""

trap stop_nginx_and_started EXIT
trap 'exit 130' INT TERM

build() { build_targets orvane_bench_gateway orvane_loadgen; }

ensure_nginx() {
  if command -v nginx >/dev/null; then return 0; fi
  say "== installing nginx-light"
  apt-get install -y nginx-light >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y nginx-light >/dev/null; }
  # The package starts its own server on port 80; this benchmark starts its own instead.
  if command -v systemctl >/dev/null; then systemctl stop nginx 2>/dev/null || true; fi
}

ensure_wrk() {
  if command -v wrk >/dev/null; then return 0; fi
  say "== installing wrk"
  apt-get install -y wrk >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y wrk >/dev/null; }
}

# Starts a benchmark gateway; sets GATEWAY_PID and GATEWAY_OUT. Arguments: name, port,
# requests per minute, connections per address, MaxConcurrent (default 512).
start_gateway() {
  local name=$1 port=$2 budget=$3 perIP=$4 maxConcurrent=${5:-512}
  GATEWAY_OUT="$WORK/$name.out"
  mkdir -p "$WORK/$name"
  "$BUILD/bench/orvane_bench_gateway" --port "$port" --program-dir "$WORK/$name" \
    --gateway-key "$GATEWAY_KEY" --control-secret "$CONTROL_SECRET" \
    --requests-per-minute "$budget" --max-connections-per-ip "$perIP" --max-concurrent "$maxConcurrent" \
    >"$GATEWAY_OUT" 2>"$WORK/$name.err" &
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
  loadgen idle --target "127.0.0.1:$port" --connections "$IDLE_CONNECTIONS" --hold 6 --sources "$IDLE_SOURCES" \
    >"$idleOut" 2>&1 &
  local idlePid=$!
  PIDS+=("$idlePid")
  ready=$(wait_for_line "$idleOut" IDLE_READY)
  # After a load the listener may still defer its hand-over as in a connection storm: it
  # then admits a silent connection about a second after it connected.
  sleep 3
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

# One load run of our client; prints its RESULT line. Later options override the defaults
# given here.
measure() {
  loadgen run --clients "$CLIENTS" --warmup "$WARMUP" --seconds "$SECONDS_MEASURED" --sources "$SOURCES" "$@" |
    grep ^RESULT
}

# User+system CPU of the given processes ("pid,pid,..."), in ms.
cpu_ms() {
  local total=0 pid stat ticks
  ticks=$(getconf CLK_TCK)
  for pid in ${1//,/ }; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # the fields after the command name
    total=$((total + $(awk '{ print $12 + $13 }' <<<"$stat")))
  done
  echo $((total * 1000 / ticks))
}

# wrk's report, as a line of key=value words.
write_wrk_report() {
  cat >"$WORK/wrk-report.lua" <<'LUA'
function done(summary, latency, requests)
  io.write(string.format("WRK requests=%d seconds=%.3f p50_us=%d p99_us=%d max_us=%d non2xx=%d errors=%d\n",
    summary.requests, summary.duration / 1e6, latency:percentile(50), latency:percentile(99), latency.max,
    summary.errors.status, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
}

# The wrk script of the seat rows: each thread takes every 2nd request of the file signed
# ahead, in turn, and stops once it sent its last one (the few requests its other
# connections send until the stop takes effect repeat it and come back 403).
write_wrk_seat_script() {
  local requests=$1
  cat >"$WORK/wrk-seat.lua" <<LUA
local counter = 0
function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end
function init(args)
  prepared = {}
  local n = 0
  for line in io.lines("$requests") do
    if n % 2 == id then
      local body, signature = line:match("^(.-)\t(.*)$")
      prepared[#prepared + 1] = wrk.format("POST", "/getClient",
        {["Content-Type"] = "application/json", ["X-Gateway-Signature"] = signature, ["Connection"] = "close"}, body)
    end
    n = n + 1
  end
  taken = 0
end
function request()
  taken = taken + 1
  if taken >= #prepared then
    io.write("WRK_RAN_OUT\n")
    wrk.thread:stop()
  end
  return prepared[math.min(taken, #prepared)]
end
LUA
  cat "$WORK/wrk-report.lua" >>"$WORK/wrk-seat.lua"
}

# One wrk run (2 threads, CLIENTS connections, no warm-up of its own); prints a RESULT line
# like the load generator's. Arguments: label, server pids, URL, then wrk options. The 429
# column counts every answer that is not 2xx (wrk does not tell them apart).
measure_wrk() {
  local label=$1 pids=$2 url=$3 before after out
  shift 3
  out="$WORK/wrk-$label.out"
  before=$(cpu_ms "$pids")
  timeout "$RUN_TIMEOUT" wrk -t2 -c"$CLIENTS" -d"${WRK_SECONDS:-$SECONDS_MEASURED}s" --timeout 5s "$@" "$url" >"$out" 2>&1 || true
  after=$(cpu_ms "$pids")
  local line
  line=$(grep '^WRK ' "$out" || true)
  if grep -q '^WRK_RAN_OUT' "$out"; then
    say "   $label: wrk used up the requests signed ahead before its time was over: its rate is too low"
    label+="(ran-out)"
  fi
  if [[ -z $line ]]; then
    say "wrk gave no result for $label:"; cat "$out" >&2
    echo "RESULT label=$label rps=0 seconds=1 status_200=0 status_429=0 status_other=0 failed=0 p50_ms=0 p99_ms=0 max_ms=0 cpu_us_per_answer=-1 server_cpu_ms=0"
    return 0
  fi
  awk -v label="$label" -v cpu=$((after - before)) -v line="$line" 'BEGIN {
    n = split(line, words, " ")
    for (i = 2; i <= n; i++) { split(words[i], kv, "="); v[kv[1]] = kv[2] }
    answered = v["requests"]; seconds = v["seconds"] > 0 ? v["seconds"] : 1
    printf "RESULT label=%s clients=wrk seconds=%.2f answered=%d rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f ", label, seconds, answered, answered / seconds, v["p50_us"] / 1000, v["p99_us"] / 1000, v["max_us"] / 1000
    perAnswer = answered > 0 ? cpu * 1000 / answered : -1
    printf "status_200=%d status_429=%d status_other=0 failed=%d server_cpu_ms=%d cpu_us_per_answer=%.1f\n", answered - v["non2xx"], v["non2xx"], v["errors"], cpu, perAnswer
  }'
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
  printf '%-24s %8s %8s %8s %8s %8s %9s %9s %7s %7s %9s %6s\n' "$(field "$result" label)" "$(field "$result" rps)" "$okRate" \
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
  ensure_wrk
  GATEWAY_KEY=$(random_hex)
  CONTROL_SECRET=$(random_hex)
  write_wrk_report
  local seatFile="$WORK/seat-requests.txt"
  "$BUILD/bench/orvane_loadgen" sign --gateway-key "$GATEWAY_KEY" --count "$SEAT_MAX_REQUESTS" --out "$seatFile"
  write_wrk_seat_script "$seatFile"
  local wrkReport=(-s "$WORK/wrk-report.lua" -H "Connection: close")
  local loadStart
  loadStart=$(uptime)
  say "== load before measuring: $loadStart"

  # Health, on a gateway whose request budget is raised past the file's limit.
  local localPort
  localPort=$(free_port)
  start_gateway local "$localPort" "$LIFTED_REQUESTS_PER_MINUTE" "$CONNECTIONS_PER_IP"
  local localPid=$GATEWAY_PID
  local healthArgs=(--target "127.0.0.1:$localPort" --request get --path /__gateway/health)
  [[ $(probe_status "${healthArgs[@]}" --sources "$SOURCES") == 200 ]] || { say "health probe did not answer 200"; return 1; }

  # Refusals, on a gateway with the largest budget the file allows.
  local refusePort
  refusePort=$(free_port)
  start_gateway refuse "$refusePort" "$FILE_REQUESTS_PER_MINUTE" "$CONNECTIONS_PER_IP"
  local refusePid=$GATEWAY_PID
  local refuseArgs=(--target "127.0.0.1:$refusePort" --request get --path /__gateway/health)

  local nginxPort
  nginxPort=$(free_port)
  start_nginx "$nginxPort"
  local nginxArgs=(--target "127.0.0.1:$nginxPort" --request get --path /health.json)
  [[ $(probe_status "${nginxArgs[@]}" --sources "$SOURCES") == 200 ]] || { say "nginx probe did not answer 200"; return 1; }

  # Per client: runs of each kind, and the ratios to nginx of the same round and client.
  local runs=() healthRatios=() healthWrkRatios=() signedRatios=() signedWrkRatios=() refusedRatios=() refusedWrkRatios=()
  local seatPid="" seatOut="" seatPort=""
  for round in $(seq 1 "$ROUNDS"); do
    say "== round $round: ours-health"
    local health healthWrk nginxOurs nginxWrk signed signedWrk refused refusedWrk
    health=$(measure "${healthArgs[@]}" --label "ours-health#$round" --server-pids "$localPid")
    healthWrk=$(measure_wrk "ours-health-wrk#$round" "$localPid" "http://127.0.0.1:$localPort/__gateway/health" "${wrkReport[@]}")
    say "== round $round: nginx ($(nginx -v 2>&1))"
    nginxOurs=$(measure "${nginxArgs[@]}" --label "nginx-static-120B#$round" --server-pids "$(nginx_pids)")
    nginxWrk=$(measure_wrk "nginx-static-120B-wrk#$round" "$(nginx_pids)" "http://127.0.0.1:$nginxPort/health.json" "${wrkReport[@]}")

    # The signed request, each client on a fresh gateway (the replay cache keeps every nonce).
    for client in ours wrk; do
      [[ -n $seatPid ]] && stop_gateway "$seatPid"
      seatPort=$(free_port)
      start_gateway "seat$round$client" "$seatPort" "$LIFTED_REQUESTS_PER_MINUTE" "$CONNECTIONS_PER_IP" \
        "$SEAT_MAX_CONCURRENT"
      seatPid=$GATEWAY_PID seatOut=$GATEWAY_OUT
      local seatArgs=(--target "127.0.0.1:$seatPort" --request seat --gateway-key "$GATEWAY_KEY")
      say "== round $round: ours-signed ($client): seat-signed POST /getClient"
      if [[ $client == ours ]]; then
        [[ $(probe_status "${seatArgs[@]}" --sources "$SOURCES") == 200 ]] || { say "seat probe did not answer 200"; return 1; }
        signed=$(measure "${seatArgs[@]}" --label "ours-signed#$round" --server-pids "$seatPid" \
          --warmup "$SEAT_WARMUP" --max-requests "$SEAT_MAX_REQUESTS")
      else
        signedWrk=$(WRK_SECONDS=$SEAT_WRK_SECONDS measure_wrk "ours-signed-wrk#$round" "$seatPid" \
          "http://127.0.0.1:$seatPort/getClient" -s "$WORK/wrk-seat.lua")
      fi
    done

    say "== round $round: ours-refused"
    refused=$(measure "${refuseArgs[@]}" --label "ours-refused#$round" --server-pids "$refusePid")
    refusedWrk=$(measure_wrk "ours-refused-wrk#$round" "$refusePid" "http://127.0.0.1:$refusePort/__gateway/health" "${wrkReport[@]}")

    runs+=("$health" "$healthWrk" "$nginxOurs" "$nginxWrk" "$signed" "$signedWrk" "$refused" "$refusedWrk")
    healthRatios+=("$(ratio "$health" "$nginxOurs")")
    healthWrkRatios+=("$(ratio "$healthWrk" "$nginxWrk")")
    signedRatios+=("$(ratio "$signed" "$nginxOurs")")
    signedWrkRatios+=("$(ratio "$signedWrk" "$nginxWrk")")
    refusedRatios+=("$(ratio "$refused" "$nginxOurs")")
    refusedWrkRatios+=("$(ratio "$refusedWrk" "$nginxWrk")")
  done
  stop_nginx
  stop_gateway "$refusePid"

  # Memory with idle connections: each gateway holding 480 connections that send nothing,
  # read within the gateway's 10 s head deadline. The first has just served the health
  # loads; the second the last signed load.
  idle_memory "after the health loads above" "$localPid" "$WORK/local.out" "$localPort"
  stop_gateway "$localPid"
  idle_memory "after the last seat-signed load (MaxConcurrent $SEAT_MAX_CONCURRENT)" "$seatPid" "$seatOut" "$seatPort"
  stop_gateway "$seatPid"

  local loadEnd
  loadEnd=$(uptime)
  echo
  echo "LAN HTTP benchmark on loopback: $CLIENTS clients, a new connection per request (keep-alive off), $ROUNDS rounds;"
  echo "our client ${WARMUP} s warm-up + ${SECONDS_MEASURED} s measured, wrk -t2 -c$CLIENTS ${SECONDS_MEASURED} s; every client from $SOURCES"
  echo "machine: $(nproc) cores; load at start:$(sed 's/.*load average:/ load average:/' <<<"$loadStart"); at end:$(sed 's/.*load average:/ load average:/' <<<"$loadEnd")"
  echo
  printf '%-24s %8s %8s %8s %8s %8s %9s %9s %7s %7s %9s %6s\n' run "req/s" "200/s" "p50 ms" "p99 ms" "max ms" 200 429 other failed "cpu us/req" cores
  for run in "${runs[@]}"; do row "$run"; done
  echo
  echo "ratio to nginx (req/s, same round and client)         our client                 wrk"
  printf '  %-48s %-26s %s\n' "ours-health / nginx   (goal >= 1.0)" "${healthRatios[*]} -> $(median "${healthRatios[@]}")" "${healthWrkRatios[*]} -> $(median "${healthWrkRatios[@]}")"
  printf '  %-48s %-26s %s\n' "ours-signed / nginx   (goal >= 1.0)" "${signedRatios[*]} -> $(median "${signedRatios[@]}")" "${signedWrkRatios[*]} -> $(median "${signedWrkRatios[@]}")"
  printf '  %-48s %-26s %s\n' "ours-refused / nginx  (goal >= 1.0)" "${refusedRatios[*]} -> $(median "${refusedRatios[@]}")" "${refusedWrkRatios[*]} -> $(median "${refusedWrkRatios[@]}")"
  local p99s=()
  for run in "${runs[@]}"; do
    [[ $(field "$run" label) == nginx* ]] || p99s+=("$(field "$run" p99_ms)")
  done
  echo "p99 ms of our gateway's runs: ${p99s[*]}   (goal < 10 at $CLIENTS clients)"
  local cpuHealth=() cpuHealthWrk=() i
  for ((i = 0; i < ${#runs[@]}; i += 8)); do
    cpuHealth+=("$(cpu_ratio "${runs[$i]}" "${runs[$((i + 2))]}")")
    cpuHealthWrk+=("$(cpu_ratio "${runs[$((i + 1))]}" "${runs[$((i + 3))]}")")
  done
  echo "server CPU per answer, nginx / ours, health (median): our client $(median "${cpuHealth[@]}"), wrk $(median "${cpuHealthWrk[@]}")"
  echo
  printf '%s' "$MEMORY_REPORT"
  echo
  echo "notes:"
  echo " - every row from $SOURCES, with both clients: ours-health and ours-signed on gateways whose RequestsPerMinute is"
  echo "   $LIFTED_REQUESTS_PER_MINUTE (set in the configuration record, far above the 6000 Orvane.ini allows, so the 'all:' budget is"
  echo "   not what is measured); ours-refused with $FILE_REQUESTS_PER_MINUTE, where every answer after the first 6000 of a minute is a 429."
  echo "   MaxConnectionsPerIP $CONNECTIONS_PER_IP because all $CLIENTS clients share one address (and may reconnect before the gateway"
  echo "   released their last connection)."
  echo " - nginx: nginx-light, worker_processes auto, keepalive_timeout 0, access log off, 120-byte static JSON."
  echo " - ours-signed: seat-signed POST /getClient (X-Gateway-Signature over the body, its own nonce per request); a fresh gateway"
  echo "   per round and client, because the replay cache (131,072 nonces at MaxConcurrent $SEAT_MAX_CONCURRENT, each kept 10 minutes) refuses every"
  echo "   new nonce once full. Our client stops after $SEAT_MAX_REQUESTS requests (${SEAT_WARMUP} s warm-up); wrk runs ${SEAT_WRK_SECONDS} s on $SEAT_MAX_REQUESTS requests"
  echo "   signed ahead, and a row marked (ran-out) used them up early, so its rate is too low (wrk divides by its full time)."
  echo " - wrk: -t2 -c$CLIENTS, \"Connection: close\", no warm-up; its 429 column counts every answer that is not 2xx; its CPU"
  echo "   figures are the server's user+system CPU over the whole run, from /proc."
  echo " - memory: the gateway process alone (orvane_bench_gateway reading /proc/self/status), MaxConcurrent 512 unless said;"
  echo "   idle connections from $IDLE_SOURCES (about 2 per address), connected and sending nothing."
  echo " - req/s counts every answer (200, 429 or other), 200/s only the 200 answers; the ratios use req/s."
  echo " - cpu us/req: user+system CPU of the server processes within the measured window per answer; cores: that CPU per"
  echo "   second of the window (CPU per answer depends less on the machine's other load than req/s does)."
  echo " - the load generators run on the same $(nproc) cores as the servers; our client's p50/p99/max span connect to close,"
  echo "   wrk's span the request's write to its answer."
  echo
  echo "raw:"
  printf '%s\n' "${runs[@]}"
}

main "$@"
