#!/usr/bin/env bash
# Runs a command with the services that tests need: a virtual X display with a
# window manager and a private D-Bus session. Services that are already there
# (a DISPLAY given by the caller) are used as they are.
set -euo pipefail
pids=()
cleanup() { for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
  # -displayfd: the server takes the first free display number itself, so
  # two runs started at the same moment never share one.
  work="$(mktemp -d)"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    [ -s "$work/display" ] && grep -q $'\n' "$work/display" && break
    kill -0 "${pids[0]}" 2>/dev/null || { echo "with-services: Xvfb did not start" >&2; exit 1; }
    sleep 0.05
  done
  n="$(head -n1 "$work/display")"
  rm -rf "$work"
  [ -n "$n" ] || { echo "with-services: Xvfb gave no display number within 10 s" >&2; exit 1; }
  export DISPLAY=":$n"
  if command -v openbox >/dev/null 2>&1; then
    openbox >/dev/null 2>&1 &
    pids+=($!)
  fi
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
  exec_cmd=(dbus-run-session -- "$@")
else
  exec_cmd=("$@")
fi
"${exec_cmd[@]}"
