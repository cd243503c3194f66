# Helpers shared by the benchmark scripts (sourced, not run). The scripts keep the processes
# they start in PIDS and their files in WORK.

say() { printf '%s\n' "$*" >&2; }

random_hex() { od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; }

# A port on 127.0.0.1 that nothing listens on, below the ephemeral range.
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$(shuf -i 20000-32000 -n 1)
    if [[ -z $(ss -Htln "sport = :$port") ]]; then echo "$port"; return 0; fi
  done
  say "no free port found"; return 1
}

# Waits (at most `seconds`, default 10) until `file` holds a line starting with `word`;
# prints that line.
wait_for_line() {
  local file=$1 word=$2 seconds=${3:-10}
  for _ in $(seq 1 $((seconds * 20))); do
    if grep -q "^$word" "$file" 2>/dev/null; then grep "^$word" "$file" | tail -1; return 0; fi
    sleep 0.05
  done
  say "timed out waiting for $word in $file"; return 1
}

# The value of `key` in a line of key=value words.
field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }

kib_to_mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Stops every process the script started and removes its work folder.
stop_started() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}

# Builds the given benchmark targets into BUILD (Release unless BENCH_BUILD_TYPE says
# otherwise, without tests or control centre; BUILD_OPTIONS adds CMake options).
build_targets() {
  say "== building ($BUILD, ${BENCH_BUILD_TYPE:-Release})"
  # shellcheck disable=SC2086
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" -DORVANE_BUILD_BENCH=ON \
    -DORVANE_BUILD_CONTROL=OFF -DORVANE_BUILD_TESTS=OFF ${BUILD_OPTIONS:-} >/dev/null
  cmake --build "$BUILD" --target "$@" >/dev/null
}

# Sends SIGUSR1 to `pid` and prints the next line starting with `word` that it writes to
# `out` (the gateway's STATUS, the origin's COUNTS).
signalled_line() {
  local pid=$1 out=$2 word=$3 before
  before=$(grep -c "^$word" "$out" || true)
  kill -USR1 "$pid"
  for _ in $(seq 1 100); do
    if (($(grep -c "^$word" "$out" || true) > before)); then grep "^$word" "$out" | tail -1; return 0; fi
    sleep 0.05
  done
  say "no $word from process $pid"; return 1
}

# The gateway's memory and threads now (its STATUS line).
gateway_status() { signalled_line "$1" "$2" STATUS; }

# Stops the nginx of NGINX_CONF (when one was started under $WORK/nginx), then every
# process the script started, and removes its work folder.
stop_nginx_and_started() {
  set +e
  if [[ -n "${NGINX_CONF:-}" && -f "$WORK/nginx/nginx.pid" ]]; then
    nginx -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$NGINX_CONF" -s stop 2>/dev/null
  fi
  stop_started
}
