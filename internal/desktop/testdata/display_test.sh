#!/usr/bin/env bash
# Starts the program with no arguments on a virtual display (run inside
# xvfb-run and dbus-run-session): its window must show the console, a
# second start must hand over to the first and end without opening a
# database, and an interrupt must end the first cleanly.
# When the first instance crashes, its core file (when the system writes
# one into the work folder) is kept beside the screenshot, and a sanitizer
# report in its output fails the test.
# Usage: display_test.sh <quorel> <screenshot.png>
set -euo pipefail
quorel=$1
shot=$2
keep=$(cd "$(dirname "$shot")" && pwd)

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# Core files of the program go to its working folder (this one) unless the
# system pipes them to a collector.
ulimit -c unlimited 2>/dev/null || ulimit -c "$(ulimit -H -c)" 2>/dev/null || true
core_pattern=$(cat /proc/sys/kernel/core_pattern 2>/dev/null || true)

# The first instance failed: its output, how it ended, and its core file.
fail() {
  echo "display_test: $1" >&2
  if [[ -n "$pid" ]] && ! kill -0 "$pid" 2>/dev/null; then
    local status=0
    wait "$pid" || status=$?
    pid=""
    if ((status > 128)); then
      echo "display_test: the program ended by signal $((status - 128))" >&2
    else
      echo "display_test: the program ended with $status" >&2
    fi
  fi
  cat first.log >&2
  local found=0 core
  for core in "$work"/core "$work"/core.*; do
    [[ -f $core ]] || continue
    found=1
    local kept
    kept="$keep/desktop_display.$(date +%Y%m%d-%H%M%S).$$.$(basename "$core")"
    cp "$core" "$kept"
    echo "display_test: core file kept at $kept (program: $quorel)" >&2
  done
  if ((found == 0)) && [[ $core_pattern == \|* ]]; then
    echo "display_test: no core file here; the system pipes cores to ${core_pattern#|}" >&2
  fi
  exit 1
}

# A sanitizer build reports to the output and may keep running.
no_sanitizer_report() {
  if grep -qE 'ERROR: (Address|Leak|Thread)Sanitizer|: runtime error: ' first.log; then
    fail "sanitizer report in the first instance's output"
  fi
}
export HOME=$work XDG_CONFIG_HOME=$work/.config XDG_DATA_HOME=$work/.local/share
export XDG_CACHE_HOME=$work/.cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# A port of its own; portable mode keeps every file in the work folder.
touch portable.lock
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export TAMRIK_LISTEN_ADDR=127.0.0.1:$port TAMRIK_OPEN_BROWSER=false
export LANG=C.UTF-8 NO_AT_BRIDGE=1
# The hub at a closed loopback port and no update checks: nothing leaves
# the machine.
export QUOREL_HUB_URL=http://127.0.0.1:9 TAMRIK_UPDATE_CHECK_ENABLED=false
unset QUOREL_HEADLESS ZORV_HEADLESS TAMRIK_HEADLESS

"$quorel" >first.log 2>&1 &
pid=$!

# The console has drawn when the screen holds many colours.
drawn=0
for _ in $(seq 1 120); do
  if ! kill -0 "$pid" 2>/dev/null; then fail "the program ended early"; fi
  import -window root "$shot" 2>/dev/null || true
  colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
  if ((colours > 200)); then
    drawn=1
    break
  fi
  sleep 0.5
done
if ((drawn == 0)); then fail "the window never showed the console"; fi

# The tray starts with the window; without an indicator host on the
# session bus (as here) its library falls back to an icon of its own
# within a fraction of a second. The program must keep running with it.
shown=0
for _ in $(seq 1 120); do
  if grep -q "tray icon shown" first.log; then
    shown=1
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then fail "the program ended before its tray was shown"; fi
  sleep 0.25
done
if ((shown == 0)); then fail "no tray icon"; fi
# Once more after the dashboard's data arrived, seconds after the tray.
sleep 4
if ! kill -0 "$pid" 2>/dev/null; then fail "the program ended after its tray was shown"; fi
import -window root "$shot"
no_sanitizer_report

# The in-process backend serves browsers and the client on the listen address.
curl -fsS "http://127.0.0.1:$port/health/live" >/dev/null

# A second start hands over to the first and ends, without opening a
# database of its own.
if ! timeout 30 "$quorel" --database="$work/second/quorel.db" >second.log 2>&1; then
  echo "display_test: the second start failed:" >&2
  cat second.log >&2
  exit 1
fi
if [[ -e "$work/second" ]]; then
  echo "display_test: the second start opened a database before handing over:" >&2
  cat second.log >&2
  exit 1
fi
if ! kill -0 "$pid" 2>/dev/null; then fail "the first instance ended during the second start"; fi

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
if ((status != 0)); then
  pid=""
  fail "the first instance ended with $status after the interrupt"
fi
pid=""
no_sanitizer_report
echo "display_test: window and tray shown, second start handed over, clean stop"
