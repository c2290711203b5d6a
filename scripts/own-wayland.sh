#!/usr/bin/env bash
# Runs one command in a Wayland session of its own: a headless compositor
# (mutter) with one virtual monitor, on a runtime folder and a private D-Bus
# session of its own, with no X display. Tests of the program under Wayland
# run under this, so that they never meet the caller's desktop or each
# other. Without mutter or dbus-run-session the command runs without any
# display (WAYLAND_DISPLAY and DISPLAY unset), and such tests skip.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  run="$XDG_RUNTIME_DIR"
  mutter --headless --wayland --no-x11 --virtual-monitor 1280x720 >"$run/mutter.log" 2>&1 &
  compositor=$!
  trap 'kill "$compositor" 2>/dev/null || true; wait "$compositor" 2>/dev/null || true' EXIT
  for _ in $(seq 400); do
    [ -S "$run/$WAYLAND_DISPLAY" ] && break
    kill -0 "$compositor" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -S "$run/$WAYLAND_DISPLAY" ]; then
    echo "own-wayland: the compositor did not start:" >&2
    cat "$run/mutter.log" >&2
    exit 1
  fi
  status=0
  "$@" || status=$?
  if [ "$status" -ne 0 ] && ! kill -0 "$compositor" 2>/dev/null; then
    echo "own-wayland: $(basename "$1") ended with status $status; the compositor had ended:" >&2
    tail -n 20 "$run/mutter.log" >&2
  fi
  exit "$status"
fi

# Listing a test program's tests needs no compositor.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if ! command -v mutter >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  exec env -u WAYLAND_DISPLAY -u DISPLAY "$@"
fi

run="$(mktemp -d)"
chmod 700 "$run"
trap 'rm -rf "$run"' EXIT
trap 'exit 130' INT TERM
run_cmd=("$@")
if command -v stdbuf >/dev/null 2>&1; then
  run_cmd=(stdbuf -oL -eL "${run_cmd[@]}")
fi
status=0
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$run" WAYLAND_DISPLAY=wayland-0 \
  XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland \
  dbus-run-session -- "$0" --inside "${run_cmd[@]}" || status=$?
exit "$status"
