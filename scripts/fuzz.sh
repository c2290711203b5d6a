#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs one or all
# of them. Usage: scripts/fuzz.sh [TARGET] [SECONDS]   (default: all, 60 s each)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
jobs="${ORVANTA_JOBS:-$(nproc)}"
# Debian 12's clang 14 cannot build coroutines instrumented by the sanitizers
# ("Cannot represent a difference across sections"); clang 16 can.
"$root/scripts/setup.sh" clang-16 libclang-rt-16-dev
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DORVANTA_FUZZ=ON -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF >/dev/null
# Only the fuzz targets and what they link (`fuzzers`), or the one named.
target="${1:-all}"
[ "$target" = all ] && target=fuzzers
cmake --build "$build" -j "$jobs" --target "$target"
secs="${2:-60}"
targets=()
if [ -n "${1:-}" ] && [ "${1:-}" != all ]; then targets=("$1"); else
  for f in "$build"/fuzz/*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi
status=0
for t in "${targets[@]}"; do
  corpus="$root/fuzz-corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/testkit/fuzz-seeds/$t" ] && seeds=("$root/testkit/fuzz-seeds/$t")
  echo "fuzz: $t for $secs s" >&2
  "$build/fuzz/$t" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
    -artifact_prefix="$root/build-fuzz/" "$corpus" "${seeds[@]+"${seeds[@]}"}" >"$build/$t.log" 2>&1 || { status=1; tail -40 "$build/$t.log"; }
  tail -1 "$build/$t.log" >&2
done
exit $status
