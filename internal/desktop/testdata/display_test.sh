#!/usr/bin/env bash
# Starts the program with no arguments on a virtual display (run inside
# xvfb-run and dbus-run-session): its window must show the console, a
# second start must hand over to the first and end without opening a
# database, and an interrupt must end the first cleanly.
# Usage: display_test.sh <quorel> <screenshot.png>
set -euo pipefail
quorel=$1
shot=$2

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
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
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "display_test: the program ended early:" >&2
    cat first.log >&2
    exit 1
  fi
  import -window root "$shot" 2>/dev/null || true
  colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
  if ((colours > 200)); then
    drawn=1
    break
  fi
  sleep 0.5
done
if ((drawn == 0)); then
  echo "display_test: the window never showed the console" >&2
  cat first.log >&2
  exit 1
fi
# Once more after the dashboard's data arrived.
sleep 3
import -window root "$shot"

if ! grep -q "tray icon shown" first.log; then
  echo "display_test: no tray icon" >&2
  cat first.log >&2
  exit 1
fi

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
kill -0 "$pid"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
if ((status != 0)); then
  echo "display_test: the first instance ended with $status:" >&2
  cat first.log >&2
  exit 1
fi
echo "display_test: window and tray shown, second start handed over, clean stop"
