#!/usr/bin/env bash
# Configures and builds everything into build/ (executables in build/bin/).
# The build type is CMakeLists.txt's default unless ORVANTA_BUILD_TYPE names
# another (RelWithDebInfo for a build to debug). The first failed source
# ends the build with the compiler's message.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"
jobs="${ORVANTA_JOBS:-$(nproc)}"
# ccache speeds up rebuilds when it is installed; paths are taken relative to
# the source tree so that build folders side by side share one cache.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Each target's sources are compiled together in batches (ORVANTA_UNITY, see
# cmake/OrvantaHelpers.cmake).
unity="${ORVANTA_UNITY:-ON}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${ORVANTA_BUILD_TYPE:-}" "${launcher[@]}" \
  -DORVANTA_UNITY="$unity" >/dev/null
if ! cmake --build "$build" -j "$jobs"; then
  if [ "$unity" = ON ]; then
    echo "build: failed. Where two sources of one target define the same name, list one of them in" \
         "ORVANTA_UNITY_ALONE (cmake/OrvantaHelpers.cmake)." >&2
  fi
  exit 1
fi
