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
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the program in $1 and waits for the banner: the milliseconds it
# took in $elapsed; the process stays running (pid in $pid, port in $port).
start_once() {
  local dir=$1
  port=$((20000 + RANDOM % 20000))
  rm -f "$work/err"
  mkfifo "$work/err"
  local t0 t1 line
  t0=$(date +%s%N)
  # The hub's heartbeat (two seconds after start) goes to a closed loopback
  # port, never to the public hub; the update checker stays off.
  QUOREL_HUB_URL=http://127.0.0.1:9 TAMRIK_UPDATE_CHECK_ENABLED=false \
    "$bin" --headless "--listen=127.0.0.1:$port" "--workdir=$dir" >/dev/null 2>"$work/err" &
  pid=$!
  exec 4<"$work/err"
  while IFS= read -r line <&4; do
    if [[ "$line" == *"Quorel is running"* ]]; then t1=$(date +%s%N); break; fi
  done
  [[ -n "${t1:-}" ]] || { echo "no start banner" >&2; exit 1; }
  # Keep draining standard error so the program never blocks on it.
  cat <&4 >/dev/null &
  exec 4<&-
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /health/ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  head -n1 <&3 | grep -q ' 200 ' || { echo "not ready after the banner" >&2; exit 1; }
  exec 3>&-
  elapsed=$(((t1 - t0) / 1000000))
}

stop_once() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

first=()
second=()
for _ in $(seq 1 "$runs"); do
  dir="$work/d$RANDOM$RANDOM"
  mkdir -p "$dir"
  touch "$dir/portable.lock"
  start_once "$dir"
  first+=("$elapsed")
  stop_once
  start_once "$dir"
  second+=("$elapsed")
  stop_once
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
