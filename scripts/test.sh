#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

status=0
# Front-end tests (unit and browser) run when the front end is present.
if [ -f "$root/ui/package.json" ] && [ -x "$root/ui/scripts/test.sh" ]; then
  "$root/ui/scripts/test.sh" || status=1
fi

# Native tests; services that some of them need are started by the wrapper.
"$root/scripts/with-services.sh" ctest --test-dir "$build" --output-on-failure -j "${ORVANTA_TEST_JOBS:-$(nproc)}" || status=1
exit $status
