#!/usr/bin/env bash
# Builds the native tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (Debian's clang 16; clang 14 cannot instrument coroutines) into
# build-sanitize/ and runs them under the test services. A finding fails its
# test: a leak or a memory error ends the program with an error status, and
# so does undefined behaviour. Usage: scripts/test-sanitized.sh [CTEST-REGEX]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
jobs="${ORVANTA_JOBS:-$(nproc)}"
"$root/scripts/setup.sh" clang-16 libclang-rt-16-dev
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 keeps the instrumented programs fast enough for the tests' time limits
# and the reports' stacks readable.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -g -DNDEBUG" \
  -DORVANTA_SANITIZE=ON -DORVANTA_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# The settings reach the programs the tests start as well.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan-suppressions.txt"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0"
# Reports name functions and lines only with a symbolizer; clang 16's runtime
# does not find the one Debian installs under a versioned name by itself.
for s in llvm-symbolizer-16 llvm-symbolizer llvm-symbolizer-14; do
  if command -v "$s" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}"
    break
  fi
done
"$root/scripts/with-services.sh" ctest --test-dir "$build" --output-on-failure \
  -j "${ORVANTA_TEST_JOBS:-$(nproc)}" ${1:+-R "$1"}
