#!/usr/bin/env bash
# Installs the build into a temporary prefix, then proves the tree is usable by someone else:
# SONAMEs and relative run paths, man pages, a consumer built with find_package and with
# pkg-config, and the installed tools run from a copy of the tree in another place.
# usage: check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$prefix" && ls -d lib*/ | head -n 1)
libdir=${libdir%/}

for lib in Pyravert Quillmere Scopiora; do
  so=$(ls "$prefix/$libdir/lib$lib.so."*.*.* 2>/dev/null | head -n 1)
  [ -n "$so" ] || fail "lib$lib.so.X.Y.Z not installed"
  soname=$(objdump -p "$so" | awk '/SONAME/ {print $2}')
  [[ "$soname" =~ ^lib$lib\.so\.[0-9]+$ ]] || fail "lib$lib has SONAME '$soname'"
  [ -e "$prefix/$libdir/$soname" ] || fail "$soname link missing"
done
# The converter loads the SDK by its plain name from its own folder.
[ -e "$prefix/$libdir/libScopiora.so" ] || fail "libScopiora.so missing beside libPyravert"
for f in "$prefix"/bin/* "$prefix/$libdir"/lib*.so.*.*.*; do
  if objdump -p "$f" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "$f has a run path into the build tree"
  fi
done
for h in pyravert/pyravert.h pyravert/quillmere.h scopiora/scopiora.h; do
  [ -f "$prefix/include/$h" ] || fail "header $h not installed"
done
for page in pyravert mvxslide; do
  man_file=$prefix/share/man/man1/$page.1
  [ -f "$man_file" ] || fail "man page $page.1 not installed"
  # The page carries the tool's current --help: every option the tool names is in it.
  "$prefix/bin/$page" --help | grep -oE -- '--[a-z-]+' | sort -u | while read -r opt; do
    grep -qF -- "${opt//-/\\-}" "$man_file" || grep -qF -- "$opt" "$man_file" ||
      fail "$page.1 does not mention $opt"
  done
  out=$(man -l "$man_file" 2>&1 >/dev/null) && [ -z "$out" ] || fail "man warns on $page.1: $out"
done
[ -x "$prefix/share/pyravert/slurm/pyravert-array.sbatch" ] ||
  fail "share/pyravert/slurm/pyravert-array.sbatch not installed as a program"

# A copy of the installed tree in another place still runs (relative run paths).
moved=$work/moved
cp -a "$prefix" "$moved"
rm -rf "$prefix"
"$moved/bin/pyravert" --version | grep -qE '^pyravert [0-9]+\.[0-9]+\.[0-9]+$' ||
  fail "pyravert --version from a moved tree"

mkdir "$work/slides" "$work/out-cmake" "$work/out-pc"
"$moved/bin/mvxslide" synth "$work/slides/a.mvx" --width 1200 --height 900 >/dev/null

for how in cmake pc; do
  args=(-DCMAKE_PREFIX_PATH="$moved")
  [ "$how" = pc ] && args+=(-DUSE_PKG_CONFIG=ON)
  PKG_CONFIG_PATH="$moved/$libdir/pkgconfig" cmake -S "$source/tests/install/consumer" \
    -B "$work/consumer-$how" "${args[@]}" >/dev/null || fail "consumer ($how) does not configure"
  cmake --build "$work/consumer-$how" >/dev/null || fail "consumer ($how) does not build"
  # The consumer's own run path (pkg-config gives none) is the host's business.
  LD_LIBRARY_PATH="$moved/$libdir" "$work/consumer-$how/consumer" "$work/slides" \
    "$work/out-$how" || fail "consumer ($how) failed"
  tiffinfo "$work/out-$how/a.svs" >/dev/null 2>&1 || fail "libtiff cannot read ($how) a.svs"
done
echo "install tree, consumers and moved tree: ok"
