#!/usr/bin/env bash
# Wall time of one command-line run, from process start to exit: `quorel
# version` (no instance needed) and `quorel status --json` against a
# running headless instance, which it finds through data/cli.json in the
# work directory. Prints every run and the median of each.
# Usage: bench/cli_latency.sh [path/to/quorel] [runs]
#
# Times come from bash's $EPOCHREALTIME around each run, so the measurement
# starts no process of its own. /bin/true is measured the same way first:
# the cost of starting any process on this machine at the time, to read the
# other figures against on a busy machine.
set -euo pipefail
bin=${1:-build/release/cmd/tamrik/quorel}
runs=${2:-20}
work=$(mktemp -d)
source "$(dirname "$0")/instance.sh"

# Runs "$@" $runs times (after one warm-up run); prints the milliseconds of
# every run and the median.
measure() {
  local label=$1 t0 t1 ms=()
  shift
  "$@" >/dev/null
  for _ in $(seq 1 "$runs"); do
    # Microseconds since the epoch, read without starting a subshell.
    t0=${EPOCHREALTIME/[.,]/}
    "$@" >/dev/null
    t1=${EPOCHREALTIME/[.,]/}
    ms+=("$(awk -v d=$((10#$t1 - 10#$t0)) 'BEGIN {printf "%.1f", d / 1000}')")
  done
  echo "$label (ms): ${ms[*]}"
  echo "$label: median $(printf '%s\n' "${ms[@]}" | median) ms of $runs runs"
}

dir="$work/instance"
mkdir -p "$dir"
touch "$dir/portable.lock"
start_instance "$dir"

measure "/bin/true" /bin/true
measure "quorel version" "$bin" version
measure "quorel status --json" "$bin" --workdir "$dir" status --json
