#!/usr/bin/env bash
# Installs what is needed, builds the client and starts it. Extra arguments go
# to the client (for example --profile work).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "$build/bin/orvanta" "$@"
