#!/usr/bin/env bash
# Builds the Debian packages with Debian's own tooling: dpkg-buildpackage -us -uc -b on the
# packaging in packaging/debian (debhelper, its cmake buildsystem, dpkg-buildflags' hardening).
# debhelper works in a folder of its own under OUT, never in the source tree: OUT/pyravert-VERSION
# holds the packaging and links to the sources, and the packages (.deb), .changes and
# .buildinfo land in OUT.
# usage: build.sh OUT [JOBS]      (JOBS: the build's parallelism, every core by default)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: build.sh OUT [JOBS]" >&2; exit 2; }
out=$1
jobs=${2:-$(nproc)}
fail() { echo "build.sh: $*" >&2; exit 1; }

# The packages' version is the project's, as project() gives it: 0.1.0 is packaged as 0.1.0-1.
version=$(sed -n 's/^project(Pyravert VERSION \([0-9][0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "no version in project() of $source_dir/CMakeLists.txt"
packaged=$(dpkg-parsechangelog -l "$source_dir/packaging/debian/changelog" -S Version)
[ "${packaged%-*}" = "$version" ] ||
  fail "packaging/debian/changelog is at $packaged, the project at $version: add an entry" \
       "(dch -c packaging/debian/changelog -v $version-1)"

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$out/pyravert-$version
rm -rf "$stage"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir "$stage"
# The sources by link (build folders, the demo's output and git's own left out), the packaging
# as a copy that debhelper may write into.
for entry in "$source_dir"/*; do
  name=$(basename "$entry")
  case "$name" in build | build-* | demo) continue ;; esac
  ln -s "$entry" "$stage/$name"
done
cp -r "$source_dir/packaging/debian" "$stage/debian"

# nocheck: the project's own tests run in its CI, not inside the package build.
(cd "$stage" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b) \
  >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; fail "dpkg-buildpackage failed (log: $out/build.log)"; }
ls "$out"/*.deb >/dev/null 2>&1 || fail "no package made (log: $out/build.log)"
echo "packages in $out (log: $out/build.log):"
(cd "$out" && ls -1 ./*.deb ./*.changes ./*.buildinfo | sed 's|^\./|  |')
