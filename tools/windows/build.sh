#!/usr/bin/env bash
# The Windows build, as `./run build|test|package --windows` run it:
#   tools/windows/build.sh build|test|package [ctest args]
# 1. the cross toolchain's, wine's and the Linux readers' Debian packages (as root; otherwise it
#    names the missing ones and stops),
# 2. the dependencies into build-win/deps (build-deps.sh: built once, then taken as they are),
# 3. the wine prefix build-win/wine (setup-wine.sh),
# 4. Pyravert itself into build-win/ with cmake/mingw-w64-x86_64.cmake; `test` then runs its
#    tests, under wine, after building the Linux tree (build/, as ./run build), whose
#    programs make the slides and whose outputs the Windows ones must equal; `package` packs
#    build-win/packages/pyravert-VERSION-win64.zip and lists it.
# JOBS=N (or CMAKE_BUILD_PARALLEL_LEVEL=N) bounds the parallelism, as for ./run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/packages.sh"

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  build | test | package) ;;
  *) echo "usage: tools/windows/build.sh build|test|package [ctest args]" >&2; exit 2 ;;
esac
jobs=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "JOBS must be a whole number above 0, not \"$jobs\"" >&2; exit 2 ;;
esac
export JOBS=$jobs
build="$root/build-win"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
export PYRAVERT_WINEPREFIX="$build/wine"

windows_install_missing "${windows_toolchain_packages[@]}" "${windows_wine_packages[@]}" \
  "${windows_reader_packages[@]}"
"$here/setup-wine.sh" "$PYRAVERT_WINEPREFIX"
"$here/build-deps.sh" "$build/deps"

if [ "$cmd" = test ]; then
  echo "== Pyravert for Linux (build/), the reference of the Windows tests"
  "$root/run" build
fi

echo "== Pyravert for Windows (build-win)"
args=(-G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DPYRAVERT_LINUX_BUILD="$root/build")
[ "${CI:-}" = "true" ] && args+=(-DPYRAVERT_WERROR=ON)
if ! cmake -S "$root" -B "$build" "${args[@]}" >"$build/configure.log" 2>&1 ||
  ! cmake --build "$build" -j "$jobs"; then
  [ -s "$build/configure.log" ] && grep -A8 -m 5 'CMake Error' "$build/configure.log" >&2 || true
  echo "The toolchain, the dependencies and wine are ready (above); Pyravert itself did not" >&2
  echo "configure or build for Windows (its configure log: $build/configure.log)." >&2
  exit 1
fi
case "$cmd" in
  test) ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" ;;
  package)
    (cd "$build" && cpack --config CPackConfig.cmake)
    for zip in "$build"/packages/*.zip; do unzip -l "$zip"; done
    ;;
esac
