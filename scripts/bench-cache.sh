#!/usr/bin/env bash
# Web-cache benchmark on loopback: GET /cache hits of the gateway against nginx serving the
# same files, side by side in one run, with our load generator and with wrk.
#
#   scripts/bench-cache.sh            (as root: installs nginx-light when it is missing)
#
# Builds into ./build-bench (Release, with the development tools for the mock cloud), then
# starts three processes on 127.0.0.1:
#   origin   orvane_cache_bench origin: the store's web site on the TLS mock cloud, serving
#            a 100 KiB script and a 2 MiB image (random bytes, Cache-Control max-age=86400)
#   gateway  orvane_cache_bench gateway: the gateway server object with its web cache on,
#            the origin as the store's confirmed web origin, configured as Orvane.ini allows
#   nginx    nginx-light serving the same two files from disk: sendfile on, keep-alive off
#            (keepalive_timeout 0), access log off, worker_processes auto
# and measures, with 64 clients and a new connection for every request on both servers:
#   hit      GET /cache?u=/assets/<file> (stored by one MISS beforehand, so every counted
#            answer is a HIT) against GET /assets/<file> on nginx, for each file, in
#            interleaved rounds: ours and nginx with our load generator (orvane_loadgen,
#            sources 127.0.0.2-127.0.0.250), then ours and nginx with wrk (-H "Connection:
#            close"; its connections spread over the same sources by preloading
#            orvane_source_spread, because the gateway allows 20,000 /cache requests a
#            minute per client address, which one address would exceed within seconds).
#            Prints requests/s, MB/s, p50/p99 latency, the count of non-200 answers of every
#            run, and ours/nginx per round and as the median.
#   memory   the gateway's resident memory, sampled every 100 ms, while 64 clients download
#            the 2 MiB image from it (during the first round of our load generator): files
#            are streamed from disk, so it should stay flat.
#   miss     GET /cache?u=/assets/bench-100k.js%3Fv%3D<new number> (every request a new
#            cache key, so every one is a MISS fetched from the origin over HTTPS), at most
#            BENCH_MISS_REQUESTS requests sent; the origin's count of requests grows by one
#            per request sent.
#   burst    64 concurrent first requests for one path not yet stored, whose origin answer
#            takes 500 ms: the origin must see exactly one request; the answers must be one
#            MISS and 63 HITs.
#
# Every process started here is stopped at the end, also on failure; everything listens and
# connects on loopback only. The machine's load (uptime) is printed at start and end: the
# figures move with the other work on the machine, the ratios of one round much less.
# Knobs: BENCH_SECONDS (10), BENCH_WARMUP (2), BENCH_CLIENTS (64), BENCH_ROUNDS (2),
# BENCH_MISS_REQUESTS (3000).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-lib.sh

SECONDS_MEASURED=${BENCH_SECONDS:-10}
WARMUP=${BENCH_WARMUP:-2}
CLIENTS=${BENCH_CLIENTS:-64}
ROUNDS=${BENCH_ROUNDS:-2}
MISS_REQUESTS=${BENCH_MISS_REQUESTS:-3000}
SOURCES=127.0.0.2-127.0.0.250
RUN_TIMEOUT=$((WARMUP + SECONDS_MEASURED + 60))

BUILD=build-bench
BUILD_OPTIONS="-DORVANE_BUILD_DEVTOOLS=ON"
WORK=$(mktemp -d /tmp/orvane-cache-bench.XXXXXX)
PIDS=()
NGINX_CONF=""

trap stop_nginx_and_started EXIT
trap 'exit 130' INT TERM

ensure_tools() {
  command -v wrk >/dev/null || { say "wrk is missing: apt-get install wrk"; return 1; }
  if command -v nginx >/dev/null; then return 0; fi
  say "== installing nginx-light"
  apt-get install -y nginx-light >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y nginx-light >/dev/null; }
  # The package starts its own server on port 80; this benchmark starts its own instead.
  if command -v systemctl >/dev/null; then systemctl stop nginx 2>/dev/null || true; fi
}

bench() { timeout "$RUN_TIMEOUT" "$BUILD/bench/orvane_cache_bench" "$@"; }
loadgen() { timeout "$RUN_TIMEOUT" "$BUILD/bench/orvane_loadgen" "$@"; }

# The two files, random bytes (nothing compresses or dedups them), for nginx and the origin.
write_files() {
  mkdir -p "$WORK/www/assets"
  head -c $((100 * 1024)) /dev/urandom >"$WORK/www/assets/bench-100k.js"
  head -c $((2 * 1024 * 1024)) /dev/urandom >"$WORK/www/assets/bench-2m.png"
  chmod 0755 "$WORK" "$WORK/www" "$WORK/www/assets"
  chmod 0644 "$WORK/www/assets/"*
}

start_origin() {
  "$BUILD/bench/orvane_cache_bench" origin --files "$WORK/www/assets" >"$WORK/origin.out" 2>"$WORK/origin.err" &
  ORIGIN_PID=$!
  PIDS+=("$ORIGIN_PID")
  ORIGIN_URL=$(field "$(wait_for_line "$WORK/origin.out" READY)" url) || { cat "$WORK/origin.err" >&2; return 1; }
  say "   origin: $ORIGIN_URL"
}

start_gateway() {
  mkdir -p "$WORK/gateway"
  "$BUILD/bench/orvane_cache_bench" gateway --port "$(free_port)" --origin "$ORIGIN_URL" --program-dir "$WORK/gateway" >"$WORK/gateway.out" 2>"$WORK/gateway.err" &
  GATEWAY_PID=$!
  PIDS+=("$GATEWAY_PID")
  local ready
  ready=$(wait_for_line "$WORK/gateway.out" READY) || { cat "$WORK/gateway.err" >&2; return 1; }
  GATEWAY_PORT=$(field "$ready" port)
  say "   gateway: $ready"
}

start_nginx() {
  local root="$WORK/nginx"
  NGINX_PORT=$(free_port)
  mkdir -p "$root/logs" "$root/temp"
  NGINX_CONF="$root/nginx.conf"
  cat >"$NGINX_CONF" <<EOF
worker_processes auto;
pid $root/nginx.pid;
error_log $root/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  types { application/javascript js; image/png png; }
  client_body_temp_path $root/temp/body;
  proxy_temp_path $root/temp/proxy;
  fastcgi_temp_path $root/temp/fastcgi;
  uwsgi_temp_path $root/temp/uwsgi;
  scgi_temp_path $root/temp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
EOF
  nginx -p "$root" -e "$root/logs/error.log" -c "$NGINX_CONF"
  for _ in $(seq 1 100); do [[ -s "$root/nginx.pid" ]] && return 0; sleep 0.05; done
  say "nginx did not start"; cat "$root/logs/error.log" >&2; return 1
}

nginx_workers() { grep -c . <<<"$(pgrep -P "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null)" || true; }

nginx_pids() {
  local master
  master=$(cat "$WORK/nginx/nginx.pid")
  { echo "$master"; pgrep -P "$master"; } | paste -sd, -
}

# The origin's request counts now (its COUNTS line).
origin_counts() { signalled_line "$ORIGIN_PID" "$WORK/origin.out" COUNTS; }

# One request; prints "status source" (X-VX-Cache, "-" for nginx).
probe() {
  local port=$1 path=$2 out
  out=$(loadgen probe --target "127.0.0.1:$port" --request get --path "$path" --sources 127.0.0.2)
  local status source
  status=$(awk '/^PROBE/ { sub("status=", "", $2); print $2 }' <<<"$out")
  source=$(tr -d '\r' <<<"$out" | awk -F': ' 'tolower($1) == "x-vx-cache" { print $2 }')
  echo "$status ${source:--}"
}

# Our load generator; prints its RESULT line.
measure_ours() {
  loadgen run --clients "$CLIENTS" --warmup "$WARMUP" --seconds "$SECONDS_MEASURED" --sources "$SOURCES" \
    --request get "$@" | grep ^RESULT
}

# wrk, keep-alive off, sources spread; prints a RESULT line in the load generator's words.
measure_wrk() {
  local label=$1 url=$2 pids=$3 out="$WORK/wrk-$1.out" cpuBefore cpuAfter
  cat >"$WORK/wrk-result.lua" <<'EOF'
function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format("WRK answered=%d seconds=%.2f rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f non_2xx=%d errors=%d\n",
    summary.requests, seconds, summary.requests / seconds, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, summary.errors.status,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
EOF
  cpuBefore=$(cpu_ms "$pids")
  LD_PRELOAD="$PWD/$BUILD/bench/liborvane_source_spread.so" timeout "$RUN_TIMEOUT" \
    wrk -t 2 -c "$CLIENTS" -d "${SECONDS_MEASURED}s" --timeout 10s -H "Connection: close" \
    -s "$WORK/wrk-result.lua" "$url" >"$out" 2>&1 || true
  cpuAfter=$(cpu_ms "$pids")
  local line
  line=$(grep ^WRK "$out" || echo "WRK answered=0 seconds=0 rps=0 p50_ms=0 p99_ms=0 max_ms=0 non_2xx=0 errors=0")
  echo "RESULT label=$label ${line#WRK } server_cpu_ms=$((cpuAfter - cpuBefore))"
}

# User+system CPU milliseconds of the given processes ("pid,pid,...") so far.
cpu_ms() {
  local total=0 pid ticks
  ticks=$(getconf CLK_TCK)
  for pid in ${1//,/ }; do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat") * 1000 / ticks))
  done
  echo "$total"
}

ratio() { awk -v a="$(field "$1" rps)" -v b="$(field "$2" rps)" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

median() {
  tr ' ' '\n' <<<"$*" | grep -v '^n/a$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Answers that were not 200: from the load generator's counts or wrk's.
non_200() {
  local result=$1
  if [[ -n $(field "$result" status_200) ]]; then
    echo $(($(field "$result" answered) - $(field "$result" status_200) + $(field "$result" failed)))
  else
    echo $(($(field "$result" non_2xx) + $(field "$result" errors)))
  fi
}

# Server CPU (user+system) per answer in microseconds.
cpu_per_answer() {
  awk -v ms="$(field "$1" server_cpu_ms)" -v n="$(field "$1" answered)" 'BEGIN { if (n > 0 && ms >= 0) printf "%.0f", ms * 1000 / n; else print "n/a" }'
}

row() {
  local result=$1 bytes=$2 mbs
  mbs=$(awk -v r="$(field "$result" rps)" -v b="$bytes" 'BEGIN { printf "%.0f", r * b / 1048576 }')
  printf '%-26s %8s %8s %8s %8s %8s %8s %10s\n' "$(field "$result" label)" "$(field "$result" rps)" "$mbs" \
    "$(field "$result" p50_ms)" "$(field "$result" p99_ms)" "$(field "$result" max_ms)" "$(non_200 "$result")" \
    "$(cpu_per_answer "$result")"
}

main() {
  ensure_tools
  build_targets orvane_cache_bench orvane_loadgen orvane_source_spread
  local loadStart
  loadStart=$(uptime)
  say "== load before measuring: $loadStart"
  write_files
  start_origin
  start_gateway
  start_nginx

  declare -A BYTES=([js]=$((100 * 1024)) [png]=$((2 * 1024 * 1024)))
  declare -A FILE=([js]=bench-100k.js [png]=bench-2m.png)
  local kind
  for kind in js png; do
    local path="/cache?u=%2Fassets%2F${FILE[$kind]}"
    local first second direct
    first=$(probe "$GATEWAY_PORT" "$path")
    second=$(probe "$GATEWAY_PORT" "$path")
    direct=$(probe "$NGINX_PORT" "/assets/${FILE[$kind]}")
    say "   ${FILE[$kind]}: gateway $first then $second; nginx $direct"
    [[ $second == "200 HIT" && ${direct%% *} == 200 ]] || { say "the file is not served as a HIT / by nginx"; return 1; }
  done

  local results=() ratiosOurs=() ratiosWrk=() rssLine=""
  declare -A RATIOS_LOADGEN RATIOS_WRK
  for round in $(seq 1 "$ROUNDS"); do
    for kind in js png; do
      local file=${FILE[$kind]} ours nginxRun oursWrk nginxWrk
      say "== round $round, $file: ours (loadgen)"
      if [[ $round == 1 && $kind == png ]]; then
        bench rss --pid "$GATEWAY_PID" --seconds $((WARMUP + SECONDS_MEASURED)) >"$WORK/rss.out" &
        PIDS+=("$!")
        local rssPid=$!
      fi
      ours=$(measure_ours --target "127.0.0.1:$GATEWAY_PORT" --path "/cache?u=%2Fassets%2F$file" \
        --label "ours-hit-$kind#$round" --server-pids "$GATEWAY_PID")
      if [[ $round == 1 && $kind == png ]]; then
        wait "$rssPid" || true
        rssLine=$(grep ^RSS "$WORK/rss.out" || echo "RSS none")
      fi
      say "== round $round, $file: nginx (loadgen)"
      nginxRun=$(measure_ours --target "127.0.0.1:$NGINX_PORT" --path "/assets/$file" \
        --label "nginx-$kind#$round" --server-pids "$(nginx_pids)")
      say "== round $round, $file: ours (wrk)"
      oursWrk=$(measure_wrk "wrk-ours-hit-$kind#$round" "http://127.0.0.1:$GATEWAY_PORT/cache?u=%2Fassets%2F$file" \
        "$GATEWAY_PID")
      say "== round $round, $file: nginx (wrk)"
      nginxWrk=$(measure_wrk "wrk-nginx-$kind#$round" "http://127.0.0.1:$NGINX_PORT/assets/$file" "$(nginx_pids)")
      results+=("$kind|$ours" "$kind|$nginxRun" "$kind|$oursWrk" "$kind|$nginxWrk")
      RATIOS_LOADGEN[$kind]+="$(ratio "$ours" "$nginxRun") "
      RATIOS_WRK[$kind]+="$(ratio "$oursWrk" "$nginxWrk") "
    done
  done

  # Misses: every request a new cache key, fetched from the origin.
  say "== misses (at most $MISS_REQUESTS requests)"
  local countsBefore countsAfter miss missWrk
  countsBefore=$(origin_counts)
  miss=$(measure_ours --target "127.0.0.1:$GATEWAY_PORT" --path "/cache?u=%2Fassets%2Fbench-100k.js%3Fv%3D{seq}" \
    --label "ours-miss-js" --server-pids "$GATEWAY_PID" --max-requests "$MISS_REQUESTS" --warmup 0)
  countsAfter=$(origin_counts)
  local originMisses=$(($(field "$countsAfter" /assets/bench-100k.js) - $(field "$countsBefore" /assets/bench-100k.js)))

  # Burst: 64 first requests at once for a path not stored yet.
  say "== burst of $CLIENTS first requests for one path"
  local burstPath="/cache?u=%2Fassets%2Fburst.js%3Fv%3D$(random_hex | head -c 12)" burst burstBefore burstAfter
  burstBefore=$(field "$(origin_counts)" /assets/burst.js)
  burst=$(bench burst --target "127.0.0.1:$GATEWAY_PORT" --path "$burstPath" --clients "$CLIENTS" || true)
  burstAfter=$(field "$(origin_counts)" /assets/burst.js)

  local loadEnd
  loadEnd=$(uptime)
  echo
  echo "Web-cache benchmark on loopback: $CLIENTS clients, a new connection per request (keep-alive off on both servers), ${WARMUP} s warm-up (loadgen), ${SECONDS_MEASURED} s measured, $ROUNDS rounds"
  echo "machine: $(nproc) cores; load at start:$(sed 's/.*load average:/ load average:/' <<<"$loadStart"); at end:$(sed 's/.*load average:/ load average:/' <<<"$loadEnd")"
  echo
  printf '%-26s %8s %8s %8s %8s %8s %8s %10s\n' run "req/s" "MB/s" "p50 ms" "p99 ms" "max ms" "non-200" "cpu us/ans"
  for entry in "${results[@]}"; do row "${entry#*|}" "${BYTES[${entry%%|*}]}"; done
  row "$miss" "${BYTES[js]}"
  echo
  for kind in js png; do
    echo "ratio ours/nginx ${FILE[$kind]} (req/s): loadgen rounds ${RATIOS_LOADGEN[$kind]}median $(median ${RATIOS_LOADGEN[$kind]}); wrk rounds ${RATIOS_WRK[$kind]}median $(median ${RATIOS_WRK[$kind]})   (goal >= 1.0)"
  done
  echo
  echo "gateway resident memory while $CLIENTS clients download the 2 MiB image (sampled every 100 ms over the first loadgen run):"
  echo "  $(kib_to_mb "$(field "$rssLine" min_kib)") MB min, $(kib_to_mb "$(field "$rssLine" max_kib)") MB max, first $(kib_to_mb "$(field "$rssLine" first_kib)") MB, last $(kib_to_mb "$(field "$rssLine" last_kib)") MB   (goal: flat; the file is never held in memory)"
  echo "  raw: $rssLine"
  echo
  echo "misses: $(field "$miss" status_200) answers 200 of $(field "$miss" answered) counted (each a new key); origin requests for the file grew by"
  echo "  $originMisses: one per request sent, the ones still under way when the counted window closed included"
  echo "burst: $burst"
  echo "burst: origin requests for the path: $((burstAfter - burstBefore))   (goal: exactly 1)"
  echo
  echo "notes:"
  echo " - ours: GET /cache?u=<path> on the gateway (orvane_cache_bench gateway, configured as Orvane.ini allows: the /cache budget of"
  echo "   20,000 requests a minute per client address holds; clients come from $SOURCES); each counted answer is a HIT sent"
  echo "   from the cache file with sendfile. nginx: the same bytes from $WORK/www with sendfile on, keepalive_timeout 0."
  echo " - loadgen: orvane_loadgen, one thread per client, connect to close timed; wrk: 2 threads, -H 'Connection: close',"
  echo "   connections spread over $SOURCES by LD_PRELOAD=liborvane_source_spread.so (wrk itself unchanged); wrk times"
  echo "   from the request's first byte to the end of the answer (connect excluded), so its latencies read lower."
  echo " - non-200: answers other than 200 plus failed exchanges (loadgen), non-2xx/3xx answers plus socket errors (wrk)."
  echo " - the load generators run on the same $(nproc) cores as the servers; req/s of both servers move with the machine's other load."
  echo "   On a busy machine the gateway's thread per connection (64 runnable threads) wins a larger share of the cores from the"
  echo "   scheduler than nginx's $(nginx_workers) worker processes: cpu us/ans (server user+system CPU within the run per answer) compares"
  echo "   the work each server does per answer independently of that share."
  echo
  echo "raw:"
  for entry in "${results[@]}"; do echo "${entry#*|}"; done
  echo "$miss"
}

main "$@"
