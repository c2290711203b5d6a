#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

status=0
logs="$build/test-logs"
mkdir -p "$logs"

# Front-end tests (unit and browser) run when the front end is present.
if [ -f "$root/ui/package.json" ] && [ -x "$root/ui/scripts/test.sh" ]; then
  "$root/ui/scripts/test.sh" 2>&1 | tee "$logs/ui.log" || status=1
fi

# Native tests; services that some of them need are started by the wrapper.
"$root/scripts/with-services.sh" ctest --test-dir "$build" --output-on-failure -j "${ORVANTA_TEST_JOBS:-$(nproc)}" 2>&1 | tee "$logs/ctest.log" || status=1

# One closing line over both runs.
ui_pass=0; ui_fail=0
if [ -f "$logs/ui.log" ]; then
  line=$(grep -E '^ui: [0-9]+ passed, [0-9]+ failed' "$logs/ui.log" | tail -1 || true)
  if [ -n "$line" ]; then
    ui_pass=$(echo "$line" | sed -E 's/^ui: ([0-9]+) passed.*/\1/')
    ui_fail=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
  else
    ui_fail=1
  fi
fi
total=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/ctest.log" | tail -1 | sed -E 's/.* out of ([0-9]+).*/\1/' || true)
failed=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/ctest.log" | tail -1 | sed -E 's/.* ([0-9]+) tests failed.*/\1/' || true)
[ -n "$total" ] || { total=0; failed=1; status=1; }
# ctest counts a test that skipped itself among the passed ones
skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .+ \(Skipped\)$' "$logs/ctest.log" || true)
echo
# the front end's failures again, as its log lies far above
[ -f "$logs/ui.log" ] && grep -E '^ui: failed: ' "$logs/ui.log" | head -20 || true
echo "tests: $((ui_pass + total - failed - skipped)) passed, $((ui_fail + failed)) failed"
exit $status
