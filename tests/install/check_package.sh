#!/usr/bin/env bash
# Makes the Debian package with cpack, unpacks it into a temporary root and runs the packaged
# pyravert from there. usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >/dev/null ||
  fail "cpack -G DEB failed"
deb=$(ls "$work"/*.deb | head -n 1)
[ -n "$deb" ] || fail "no .deb made"
depends=$(dpkg-deb -f "$deb" Depends)
# Computed from the binaries: the JPEG and DICOM libraries must be among them.
for need in libturbojpeg0 libdcmtk; do
  grep -q "$need" <<<"$depends" || fail "Depends lacks $need: $depends"
done
root=$work/root
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/pyravert" --version | grep -qE '^pyravert [0-9]+\.' || fail "packaged --version"
[ -x "$root/usr/share/pyravert/slurm/pyravert-array.sbatch" ] || fail "packaged job-array script"
mkdir "$work/slides" "$work/out"
"$root/usr/bin/mvxslide" synth "$work/slides/a.mvx" --width 1000 --height 800 >/dev/null
"$root/usr/bin/pyravert" "$work/slides" "$work/out" --mode svs >/dev/null 2>&1 ||
  fail "packaged pyravert failed to convert"
tiffinfo "$work/out/a.svs" >/dev/null 2>&1 || fail "libtiff cannot read the packaged output"
echo "package $(basename "$deb"): ok (Depends: $depends)"
