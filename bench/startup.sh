#!/usr/bin/env bash
# Time from process start to ready, first start (empty directory: writes the
# configuration, creates and migrates the database) and second start (same
# directory), and the resident memory of the idle headless backend with the
# mappings that hold it. Usage: bench/startup.sh [path/to/quorel] [runs]
#
# Ready is taken when the start banner arrives on standard error: the
# program writes it once the backend is composed and the listener is bound,
# so the measurement adds no polling of its own. One /health/ready request
# afterwards checks that the backend really answers.
set -euo pipefail
bin=${1:-build/release/cmd/tamrik/quorel}
runs=${2:-5}
work=$(mktemp -d)
source "$(dirname "$0")/instance.sh"

# Starts the program in $1 and waits for the banner, then checks that it is
# ready: the milliseconds it took in $elapsed; the process stays running.
start_once() {
  start_instance "$1"
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /health/ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  head -n1 <&3 | grep -q ' 200 ' || { echo "not ready after the banner" >&2; exit 1; }
  exec 3>&-
}

first=()
second=()
for _ in $(seq 1 "$runs"); do
  dir="$work/d$RANDOM$RANDOM"
  mkdir -p "$dir"
  touch "$dir/portable.lock"
  start_once "$dir"
  first+=("$elapsed")
  stop_instance
  start_once "$dir"
  second+=("$elapsed")
  stop_instance
done
echo "start to ready, first start (ms): ${first[*]} (median $(printf '%s\n' "${first[@]}" | median))"
echo "start to ready, second start (ms): ${second[*]} (median $(printf '%s\n' "${second[@]}" | median))"

dir="$work/idle"
mkdir -p "$dir"
touch "$dir/portable.lock"
start_once "$dir"
# Before the first outbound request (the heartbeat two seconds after start
# is the first, and it opens libcurl), then once it has been sent.
resident() {
  echo "idle resident memory $1: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$pid/status")" \
    "(anonymous $(awk '/^RssAnon/ {print $2, $3}' "/proc/$pid/status"))," \
    "threads $(awk '/^Threads/ {print $2}' "/proc/$pid/status")"
}
sleep 1
resident "1 s after start, before any outbound request"
mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6 ? $6 : "[anonymous]")}
       /^Rss:/ {rss[name] += $2}
       END {for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n}' "/proc/$pid/smaps" |
    sort -rn | head -"$1"
}
echo "resident KiB by mapping (largest first):"
mappings 12
sleep 4
resident "5 s after start, after the first heartbeat"
echo "resident KiB by mapping (largest first):"
mappings 25
