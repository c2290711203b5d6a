#!/usr/bin/env bash
# Configures and builds everything into build/ (executables in build/bin/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"
jobs="${ORVANTA_JOBS:-$(nproc)}"
# Optimised without debug information by default: debug information for the
# Asio/Beast-heavy sources costs about a third of the build time. Set
# ORVANTA_BUILD_TYPE=RelWithDebInfo for a build to debug.
# ccache speeds up rebuilds when it is installed; paths are taken relative to
# the source tree so that build folders side by side share one cache. Sources
# that use the precompiled headers are cached only when ccache may ignore the
# headers' time stamps and the macros they define.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Each target's sources are compiled together in batches (ORVANTA_UNITY, see
# cmake/OrvantaHelpers.cmake). When a batch fails, a name clash between two
# sources of one target is the likely cause: the build says so and finishes
# with every source compiled on its own, which also shows a real error as it
# is.
unity="${ORVANTA_UNITY:-ON}"
configure() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${ORVANTA_BUILD_TYPE:-Release}" "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DORVANTA_UNITY="$1" >/dev/null
}
configure "$unity"
if ! cmake --build "$build" -j "$jobs"; then
  [ "$unity" = ON ] || exit 1
  echo "build: a batch of sources compiled together failed; if two sources of one target" \
       "define the same name, add one of them to ORVANTA_UNITY_ALONE in cmake/OrvantaHelpers.cmake." \
       "Building again with every source on its own." >&2
  configure OFF
  cmake --build "$build" -j "$jobs"
fi
