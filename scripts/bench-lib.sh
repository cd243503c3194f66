# Helpers shared by the benchmark scripts (sourced, not run).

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
