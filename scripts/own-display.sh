#!/usr/bin/env bash
# Runs one command with desktop services of its own: a virtual X display
# (Xvfb picks a free display number), a window manager on it and a private
# D-Bus session. Tests that grab keys, send synthetic input, show windows or
# own the tray run under this, so that tests running at the same time never
# see each other's events. Without Xvfb the command runs with the caller's
# services.
#
# When the command fails, the wrapper says why on standard error: the exit
# status or the signal that ended it, and whether the display server was still
# running (with its messages when it had ended). The command's standard output is line
# buffered, so that a test that crashes keeps what it printed before.
set -euo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  exec "$@"
fi
# Listing a test program's tests (CTest does it before each run) needs no
# display; starting one for it only costs time on a loaded machine.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done

pids=()
work="$(mktemp -d)"
cleanup() {
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]+"${pids[@]}"}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# -displayfd: the server chooses the first free number and writes it once
# it accepts connections. -noreset: by default the server starts afresh when
# its last client disconnects, which renumbers its atoms; on a fresh display
# the window manager may not be connected yet when a test's first connection
# closes, and a monitor's id (its name atom) listed there would then name
# nothing on the next connection.
# ORVANTA_DISPLAY_DEPTH sets the screen's colour depth (24 bits by default).
Xvfb -displayfd 3 -screen 0 "1920x1080x${ORVANTA_DISPLAY_DEPTH:-24}" -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [ -s "$work/display" ] && grep -q $'\n' "$work/display" && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "own-display: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$work/display")"
# The command runs in an X session, also when started from a Wayland desktop.
export XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY
[ "$DISPLAY" != ":" ] || { echo "own-display: Xvfb gave no display number within 10 s:" >&2; cat "$work/xvfb.log" >&2; exit 1; }

if command -v openbox >/dev/null 2>&1; then
  openbox >/dev/null 2>&1 &
  pids+=($!)
fi

unset DBUS_SESSION_BUS_ADDRESS
run=("$@")
if command -v stdbuf >/dev/null 2>&1; then
  run=(stdbuf -oL -eL "${run[@]}")
fi
status=0
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "${run[@]}" || status=$?
else
  "${run[@]}" || status=$?
fi
if [ "$status" -ne 0 ]; then
  how="exit status $status"
  if [ "$status" -gt 128 ] && sig=$(kill -l "$((status - 128))" 2>/dev/null); then
    how="signal SIG$sig (status $status)"
  fi
  if kill -0 "${pids[0]}" 2>/dev/null; then
    echo "own-display: $(basename "$1") ended with $how; Xvfb on $DISPLAY was still running" >&2
  else
    echo "own-display: $(basename "$1") ended with $how; Xvfb on $DISPLAY had ended:" >&2
    tail -n 20 "$work/xvfb.log" >&2
  fi
fi
exit "$status"
