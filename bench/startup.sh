#!/usr/bin/env bash
# Time from process start to a ready /health/ready, and the resident memory
# of the idle headless backend. Usage: bench/startup.sh [path/to/quorel]
set -euo pipefail
bin=${1:-build/release/cmd/tamrik/quorel}
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
touch "$dir/portable.lock"
port=$((20000 + RANDOM % 20000))
start=$(date +%s%N)
"$bin" --headless "--listen=127.0.0.1:$port" "--workdir=$dir" >/dev/null 2>&1 &
pid=$!
ready=""
for _ in $(seq 1 2000); do
  if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
    printf 'GET /health/ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
    if head -n1 <&3 | grep -q ' 200 '; then ready=$(date +%s%N); exec 3>&-; break; fi
    exec 3>&-
  fi
  sleep 0.005
done
[[ -n "$ready" ]] || { echo "backend never became ready" >&2; exit 1; }
echo "start to ready: $(((ready - start) / 1000000)) ms (first start, empty directory)"
sleep 2
echo "idle resident memory: $(awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status")"
