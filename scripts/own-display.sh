#!/usr/bin/env bash
# Runs one command with desktop services of its own: a virtual X display
# (Xvfb picks a free display number), a window manager on it and a private
# D-Bus session. Tests that grab keys, send synthetic input, show windows or
# own the tray run under this, so that tests running at the same time never
# see each other's events. Without Xvfb the command runs with the caller's
# services.
set -euo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  exec "$@"
fi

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
# it accepts connections.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [ -s "$work/display" ] && grep -q $'\n' "$work/display" && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "own-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$work/display")"
[ "$DISPLAY" != ":" ] || { echo "own-display: Xvfb gave no display number" >&2; exit 1; }

if command -v openbox >/dev/null 2>&1; then
  openbox >/dev/null 2>&1 &
  pids+=($!)
fi

unset DBUS_SESSION_BUS_ADDRESS
status=0
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@" || status=$?
else
  "$@" || status=$?
fi
exit "$status"
