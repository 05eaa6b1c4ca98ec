#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds hosts against the installed tree the
# ways a host project does: a C11 program through pkg-config (the writer's header too), a C++17
# program through find_package(Pyravert), both with warnings as errors and the public include
# spelling <pyravert/...>. Each converts a slide made by the installed mvxslide; libtiff's
# tiffinfo reads the output back.
# usage: check_hosts.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
here=$source/tests/unit/headers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$prefix" && ls -d lib*/ | head -n 1)
libdir=${libdir%/}
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# The slide SDK is found beside the installed converter; the hosts' own run path (pkg-config
# gives none) is the host's business.
export LD_LIBRARY_PATH=$prefix/$libdir

for module in pyravert quillmere; do
  cflags=$(pkg-config --cflags "$module") || fail "pkg-config knows no $module"
  # One folder, the prefix's include/ (the .pc file finds the prefix from where it lies).
  read -r -a flags <<<"$cflags"
  [ ${#flags[@]} = 1 ] && [ "${flags[0]#-I}" != "${flags[0]}" ] &&
    [ "$(realpath "${flags[0]#-I}")" = "$(realpath "$prefix/include")" ] ||
    fail "$module.pc gives Cflags '$cflags', not the prefix's include folder"
done
cc -std=c11 -Wall -Wextra -pedantic -Werror -o "$work/c_host" "$here/c_host.c" \
  $(pkg-config --cflags --libs pyravert) || fail "the C host does not build through pkg-config"
cc -std=c11 -Wall -Wextra -pedantic -Werror -fsyntax-only "$here/quillmere_header.c" \
  $(pkg-config --cflags quillmere) || fail "the writer's header does not compile as C"

cmake -S "$here/cxx_host" -B "$work/cxx_host" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "the C++ host does not configure"
cmake --build "$work/cxx_host" >/dev/null || fail "the C++ host does not build"

mkdir "$work/slides"
"$prefix/bin/mvxslide" synth "$work/slides/a.mvx" --width 1200 --height 900 >/dev/null
for host in c_host cxx_host/cxx_host; do
  out=$work/out-${host##*/}
  mkdir "$out"
  # A hang becomes a failure: timeout ends the host it started.
  timeout 300 "$work/$host" "$work/slides" "$out" >"$out.stdout" || {
    cat "$out.stdout"
    fail "$host failed"
  }
  cat "$out.stdout"
  tiffinfo "$out/a.svs" >/dev/null 2>&1 || fail "libtiff cannot read $host's a.svs"
done
# The TIFF job's completion line: the C host takes the messages into its callback (where it
# prints them after "message: "), the C++ host leaves them on standard output.
grep -qx '存图完' "$work/out-cxx_host.stdout" || fail "the C++ host's stdout lacks the completion line"
! grep -qx '存图完' "$work/out-c_host.stdout" || fail "a message reached the C host's stdout"
grep -qx 'message: 存图完' "$work/out-c_host.stdout" || fail "the C host's callback missed a message"
echo "C host through pkg-config, C++ host through find_package: ok"
