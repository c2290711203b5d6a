#!/usr/bin/env bash
# Screen sharing under Wayland against the real desktop portal, not the
# stand-in of the ordinary tests: a headless compositor with a virtual
# monitor, the portal with its GNOME backend (whose GTK dialog asks the
# user), PipeWire and its session manager, all on a private session bus and
# in a runtime folder of their own. A window redraws on the monitor at a set
# rate; a script answers the portal's dialog through the accessibility tree
# as a user would; orvanta-headless shares the monitor beside the test
# server and a voice peer (testkit/e2e/share_e2e_test.cpp, RealPortal*).
# Each case gets a fresh stack: three rates in, then two ends the system
# makes. Prints each case's figure ("figure: ...") and a closing line.
#
#   scripts/test-real-portal.sh            installs what is missing, builds, runs
#   ORVANTA_BUILD_DIR=...                  another build folder
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"
jobs="${ORVANTA_JOBS:-$(nproc)}"
python=/usr/bin/python3

# The processes a case started, stopped in reverse order when it ends.
pids=()
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2>/dev/null || true; done
}

# One case inside its own stack; runs under dbus-run-session.
inside() {
  local redraws="$1" end="$2" filter="$3"
  trap stop_all EXIT
  local run="$XDG_RUNTIME_DIR"
  pipewire >"$run/pipewire.log" 2>&1 &
  pids+=($!)
  echo $! >"$run/pipewire.pid"
  for _ in $(seq 100); do [ -S "$run/pipewire-0" ] && break; sleep 0.1; done
  wireplumber >"$run/wireplumber.log" 2>&1 &
  pids+=($!)
  mutter --headless --wayland --no-x11 --virtual-monitor 1280x720 >"$run/mutter.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -S "$run/$WAYLAND_DISPLAY" ] && break; sleep 0.1; done
  [ -S "$run/$WAYLAND_DISPLAY" ] || { echo "the compositor did not start:"; cat "$run/mutter.log"; return 1; }
  # The accessibility bus, on which the portal's dialog shows its buttons.
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$run/a11y.log" 2>&1 &
  pids+=($!)
  sleep 1
  "$python" "$root/testkit/real_portal/press_share.py" Share >"$run/press.log" 2>&1 &
  pids+=($!)
  "$python" "$root/testkit/real_portal/redraw_window.py" "$redraws" >"$run/window.log" 2>&1 &
  pids+=($!)
  # The portal starts on its first call, and on a loaded machine takes
  # longer than the program allows a call that needs no user.
  for _ in $(seq 60); do
    gdbus call --session --timeout 5 --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
      --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast version >/dev/null 2>&1 && break
    sleep 1
  done
  local status=0
  ORVANTA_REAL_PORTAL="$run" ORVANTA_REAL_PORTAL_REDRAWS="$redraws" ORVANTA_REAL_PORTAL_END="$end" \
    "$build/tests/e2e_share_tests" --gtest_filter="$filter" --gtest_brief=1 || status=$?
  if [ "$status" != 0 ]; then
    for log in mutter pipewire wireplumber a11y press window; do echo "== $log"; tail -n 30 "$run/$log.log"; done
  fi
  return "$status"
}

if [ "${1:-}" = "--inside" ]; then
  shift
  inside "$@"
  exit
fi

packages=(mutter xdg-desktop-portal xdg-desktop-portal-gnome at-spi2-core python3-pyatspi pipewire wireplumber)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [ ! -f "$build/build.ninja" ]; then ORVANTA_JOBS="$jobs" "$root/scripts/build.sh"; fi
cmake --build "$build" -j "$jobs" --target e2e_share_tests orvanta-headless orvanta-testserver

rate='RealPortalShareE2e.ASourceRedrawingAtItsOwnRateReachesThePeerAtTheRateAsked'
ending='RealPortalShareE2e.AnEndTheSystemMakesReachesThePageWithinTwoSeconds'
cases=(
  "25 - $rate" "40 - $rate" "60 - $rate"
  "30 org.freedesktop.impl.portal.desktop.gnome $ending"
  "30 pipewire $ending"
)
passed=0 failed=0
for c in "${cases[@]}"; do
  read -r redraws end filter <<<"$c"
  run="$(mktemp -d /tmp/orvanta-portal-XXXXXX)"
  chmod 700 "$run"
  echo "== $redraws redraws a second, end: $end"
  # The bus starts the portal and its backend itself, with the environment
  # it was started with: the compositor's display is named beforehand.
  if env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$run" WAYLAND_DISPLAY=wayland-0 \
    XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland GTK_A11Y=atspi \
    dbus-run-session -- "$0" --inside "$redraws" "$end" "$filter"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  rm -rf "$run"
done
echo "real portal: $passed passed, $failed failed"
[ "$failed" = 0 ]
