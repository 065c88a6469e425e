# Shared by the shell benchmarks (sourced): a headless instance of $bin
# started in a work directory and stopped at the end, and the median of
# numbers. The caller sets bin and work (a temporary directory removed at
# the end).
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the program in directory $1 on a random loopback port and returns
# once its start banner has arrived on standard error: the program writes it
# once the backend is composed and the listener is bound. The process stays
# running (pid in $pid, port in $port); the milliseconds from start to
# banner are in $elapsed.
start_instance() {
  local dir=$1 t0 t1="" line
  port=$((20000 + RANDOM % 20000))
  rm -f "$work/err"
  mkfifo "$work/err"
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
  [[ -n "$t1" ]] || { echo "no start banner" >&2; exit 1; }
  # Keep draining standard error so the program never blocks on it.
  cat <&4 >/dev/null &
  exec 4<&-
  elapsed=$(((t1 - t0) / 1000000))
}

stop_instance() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
