#!/usr/bin/env bash
# GET /health/live of the headless program next to nginx answering the same
# small JSON, both on loopback, with the same load generator (wrk) and the
# same load: requests per second, latency percentiles and their ratio.
# Installs Debian's nginx-light and wrk when missing (their services are not
# started). Bounded in time: each run lasts the given seconds.
# Usage: bench/http_vs_nginx.sh [path/to/quorel] [seconds] [connections] [wrk threads]
set -euo pipefail
bin=${1:-build/release/cmd/tamrik/quorel}
seconds=${2:-10}
connections=${3:-16}
threads=${4:-4}

if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  sudo_cmd=""
  [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  # Keep the package scripts from starting nginx on port 80.
  made_policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee /usr/sbin/policy-rc.d >/dev/null
    $sudo_cmd chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  $sudo_cmd apt-get install -y --no-install-recommends nginx-light wrk >/dev/null ||
    { $sudo_cmd apt-get update >/dev/null && $sudo_cmd apt-get install -y --no-install-recommends nginx-light wrk >/dev/null; }
  [[ -z "$made_policy" ]] || $sudo_cmd rm -f /usr/sbin/policy-rc.d
fi

work=$(mktemp -d)
qpid=""
npid=""
cleanup() {
  [[ -z "$qpid" ]] || { kill -TERM "$qpid" 2>/dev/null || true; wait "$qpid" 2>/dev/null || true; }
  [[ -z "$npid" ]] || { kill -QUIT "$npid" 2>/dev/null || true; wait "$npid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The program, headless, in an empty portable directory.
qport=$(free_port)
mkdir -p "$work/q"
touch "$work/q/portable.lock"
mkfifo "$work/q.err"
QUOREL_HUB_URL=http://127.0.0.1:9 TAMRIK_UPDATE_CHECK_ENABLED=false "$bin" --headless "--listen=127.0.0.1:$qport" "--workdir=$work/q" >/dev/null 2>"$work/q.err" &
qpid=$!
exec 4<"$work/q.err"
while IFS= read -r line <&4; do [[ "$line" == *"Quorel is running"* ]] && break; done
cat <&4 >/dev/null &
exec 4<&-

# nginx, one worker per core, answering the same body.
nport=$(free_port)
mkdir -p "$work/n"
cat >"$work/n/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/n/nginx.pid;
error_log $work/n/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/n/body;
  proxy_temp_path $work/n/proxy;
  fastcgi_temp_path $work/n/fastcgi;
  uwsgi_temp_path $work/n/uwsgi;
  scgi_temp_path $work/n/scgi;
  server {
    listen 127.0.0.1:$nport;
    location = /health/live {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":"ok"}\n';
    }
  }
}
EOF
nginx -c "$work/n/nginx.conf" -p "$work/n" &
npid=$!
for _ in $(seq 1 100); do
  { exec 3<>"/dev/tcp/127.0.0.1/$nport"; } 2>/dev/null && { exec 3>&-; break; }
  sleep 0.05
done

run() {
  local name=$1 port=$2
  curl -fsS "http://127.0.0.1:$port/health/live" >/dev/null
  timeout $((seconds + 30)) wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
    "http://127.0.0.1:$port/health/live" >"$work/$name.txt"
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/$name.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$work/$name.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/$name.txt")
  printf '%-7s %12s req/s   p50 %8s   p99 %8s\n' "$name" "$rps" "$p50" "$p99"
  eval "${name}_rps=$rps"
}

echo "GET /health/live, $connections keep-alive connections, $threads wrk threads, ${seconds} s each, $(nproc) cores"
run quorel "$qport"
run nginx "$nport"
awk -v q="$quorel_rps" -v n="$nginx_rps" 'BEGIN {printf "quorel / nginx: %.2f\n", q / n}'
echo "quorel resident memory after the load: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$qpid/status")," \
  "threads $(awk '/^Threads/ {print $2}' "/proc/$qpid/status")"
