#!/usr/bin/env bash
# Keeps the folders' dependencies pointing downwards. Reads the #include lines of the
# product sources under the given source tree (default: this checkout) and fails, naming
# each offending line, when
#   - a folder includes one above it (core < platform < net < gateway/host < gateway/cloud
#     < gateway/http < feature folders < the gateway's roof < control < apps),
#   - one feature folder includes another (unless the pair is listed in allowed_feature_pairs),
#   - anything but apps/ includes the process entry (gateway/uOrvaneMain.h),
#   - a file outside platform/ includes an operating-system header.
# Tests, benchmarks and the development tools may include anything.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

features=" gateway/presence gateway/notices gateway/netfee gateway/edge gateway/webcache gateway/games gateway/updates "
# "from -> to" pairs of feature folders that may meet directly; today none do: features
# meet only through hooks the roof wires.
allowed_feature_pairs=""
os_headers='^(sys/|netinet/|linux/|arpa/|net/if|unistd\.h|pthread\.h|fcntl\.h|dirent\.h|netdb\.h|poll\.h|ifaddrs\.h|systemd/)'

folder_of() {
  case "$1" in
    core/*) echo core ;;
    platform/*) echo platform ;;
    net/*) echo net ;;
    gateway/*/*) echo "$1" | cut -d/ -f1-2 ;;
    gateway/*) echo gateway ;;
    control/*) echo control ;;
    apps/*) echo apps ;;
    *) echo "" ;;
  esac
}

rank_of() {
  case "$1" in
    core) echo 0 ;; platform) echo 1 ;; net) echo 2 ;; gateway/host) echo 3 ;;
    gateway/cloud) echo 4 ;; gateway/http) echo 5 ;; gateway) echo 7 ;; control) echo 8 ;;
    apps) echo 9 ;;
    *) if [[ "$features" == *" $1 "* ]]; then echo 6; else echo ""; fi ;;
  esac
}

failures=0
fail() { echo "$1: $2"; failures=$((failures + 1)); }

while IFS= read -r file; do
  from=$(folder_of "$file")
  from_rank=$(rank_of "$from")
  [[ -z "$from_rank" ]] && { fail "$file" "folder '$from' has no place in the layering"; continue; }
  while IFS= read -r line; do
    number=${line%%:*}
    text=${line#*:}
    if [[ "$text" =~ ^#include\ *\<([^>]+)\> ]]; then
      if [[ "$from" != platform && "${BASH_REMATCH[1]}" =~ $os_headers ]]; then
        fail "$file:$number" "operating-system header <${BASH_REMATCH[1]}> outside platform/"
      fi
      continue
    fi
    [[ "$text" =~ ^#include\ *\"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    if [[ "$target" == gateway/uOrvaneMain.h && "$from" != apps && "$file" != gateway/uOrvaneMain.cpp ]]; then
      fail "$file:$number" "only apps/ include the process entry ($target)"
    fi
    to=$(folder_of "$target")
    [[ -z "$to" || "$to" == "$from" ]] && continue
    to_rank=$(rank_of "$to")
    if [[ -z "$to_rank" ]]; then
      fail "$file:$number" "includes $target from outside the layering"
    elif (( to_rank > from_rank )); then
      fail "$file:$number" "$from includes $target from above it ($to)"
    elif (( to_rank == 6 && from_rank == 6 )) && [[ " $allowed_feature_pairs " != *" $from->$to "* ]]; then
      fail "$file:$number" "feature $from includes feature $to ($target)"
    fi
  done < <(grep -n '^#include' "$file" || true)
done < <(find core platform net gateway control apps -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)

if (( failures > 0 )); then
  echo "include direction: $failures violation(s)"
  exit 1
fi
echo "include direction: clean"
