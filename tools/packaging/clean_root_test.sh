#!/usr/bin/env bash
# Installs the packages of PACKAGES (build.sh's OUT) into a clean Debian 12 root and uses them
# as a site would: apt resolves their dependencies from Debian's archive, the installed mvxslide
# makes a slide, the installed pyravert converts it (SVS and a DICOM set) with the stand-in SDK
# from its own folder, and the output is read back by tiffinfo and by `pyravert report`. Then a
# library put beside libPyravert, as a site's real SDK would be, must be the one loaded, and
# purging the packages must leave none of their files.
#
# The root is debootstrap's minbase bookworm, made once into CACHE (default: beside PACKAGES,
# clean-root/) and copied for each run; apt's downloads are kept there too, so a second run is
# quick. Runs as root (chroot, mount). Everything it mounts is unmounted when it ends, also on
# failure or interruption, before its copy of the root is removed.
# usage: clean_root_test.sh PACKAGES [CACHE]
#   PYRAVERT_DEBIAN_MIRROR: the archive (default http://deb.debian.org/debian)
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: clean_root_test.sh PACKAGES [CACHE]" >&2; exit 2; }
fail() { echo "clean_root_test.sh: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mount)"
started=$(date +%s)
packages=$(cd "$1" && pwd)
cache=${2:-$(dirname "$packages")/clean-root}
mirror=${PYRAVERT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
base=$cache/bookworm-minbase
partial=$cache/bookworm-minbase.partial
archives=$cache/apt-archives
mkdir -p "$archives/partial"

debs=()
for deb in "$packages"/*.deb; do
  case "$deb" in *-dbgsym_*) ;; *) debs+=("$deb") ;; esac
done
[ ${#debs[@]} -gt 0 ] && [ -e "${debs[0]}" ] || fail "no .deb in $packages (run build.sh first)"
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
version=$(dpkg-deb -f "${debs[0]}" Version)

# Unmounts whatever is mounted under a folder, deepest first (also what an interrupted
# debootstrap left), then removes the folder; never removes one that is still mounted on.
mounts_under() {
  awk -v d="$1/" '{ gsub(/\\040/, " ", $2); if (index($2 "/", d) == 1) print $2 }' /proc/mounts |
    sort -r
}
release() {
  local folder=$1 m
  [ -e "$folder" ] || return 0
  while IFS= read -r m; do
    [ -n "$m" ] || continue
    umount "$m" 2>/dev/null || umount -l "$m" || echo "could not unmount $m" >&2
  done < <(mounts_under "$folder")
  if [ -n "$(mounts_under "$folder")" ]; then
    echo "clean_root_test.sh: $folder is still mounted on; left in place" >&2
    return 1
  fi
  rm -rf "$folder"
}
# Commands that may run long (debootstrap, apt, the checks) run in a process group of their own,
# so that an interruption ends them, by that group's id, before their root is unmounted.
child=""
run_child() {
  local rc=0
  setsid "$@" &
  child=$!
  wait "$child" || rc=$?
  child=""
  return $rc
}
exec 3>&2  # the cleanup's messages go here, whatever a command's output was sent to
work=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  exec 1>&3 2>&3
  [ -n "$work" ] && { release "$work" || status=1; }
  release "$partial" || status=1
  exit $status
}
on_signal() {
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null || kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  exit "$1"
}
trap cleanup EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

# The base root, made once. A partial one (an interrupted debootstrap) is never taken.
if [ ! -e "$base/.complete" ]; then
  release "$base"
  release "$partial"
  echo "debootstrap --variant=minbase bookworm (once, into $base)"
  run_child debootstrap --variant=minbase bookworm "$partial" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap (log: $cache/debootstrap.log)"; }
  security=${mirror%/debian}/debian-security
  [ "$security" != "$mirror" ] || security=http://deb.debian.org/debian-security
  cat >"$partial/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
  # A package's dependencies only, as `apt-get install --no-install-recommends` would.
  echo 'APT::Install-Recommends "false";' >"$partial/etc/apt/apt.conf.d/90no-recommends"
  # The downloads stay in CACHE (bind-mounted), not in the copies, which are removed.
  echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' \
    >"$partial/etc/apt/apt.conf.d/90keep-downloads"
  [ -z "$(mounts_under "$partial")" ] || fail "debootstrap left mounts under $partial"
  touch "$partial/.complete"
  mv "$partial" "$base"
fi

work=$(mktemp -d "$cache/run.XXXXXX")
root=$work/root
cp -a "$base" "$root"
rm -f "$root/.complete"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
chmod -R a+rX "$root/tmp/debs"
mount -t proc proc "$root/proc"
mount --bind "$archives" "$root/var/cache/apt/archives"

in_root() {
  run_child chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

echo "installing ${names[*]} $version into a clean root"
in_root apt-get update -qq >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get update"; }
# libtiff-tools: an independent reader for the SVS output.
inside=()
for deb in "${debs[@]}"; do inside+=("/tmp/debs/$(basename "$deb")"); done
in_root apt-get install -y -qq "${inside[@]}" libtiff-tools \
  >>"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log" >&2; fail "apt-get install"; }

for name in "${names[@]}"; do
  got=$(in_root dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null) || true
  [ "$got" = "install ok installed $version" ] || fail "$name: $got"
done

# The checks run inside the root, with only what the packages and their dependencies brought.
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)  # the packages were built here, for this system
cat >"$root/tmp/check.sh" <<'EOF'
#!/bin/sh
set -eu
triplet=$1 version=$2
standin=/usr/lib/$triplet/pyravert/sdk-standin/libScopiora.so
fail() { echo "in the clean root: FAIL: $*" >&2; exit 1; }
# Which libScopiora.so the converter loaded, from the loader's own account.
loaded_sdk() {
  sed -n 's/.*file=\([^ ]*libScopiora\.so\) \[0\];  generating link map.*/\1/p' "$1" | sort -u
}

[ "$(pyravert --version)" = "pyravert ${version%-*}" ] ||
  fail "pyravert --version: $(pyravert --version)"
[ -e "$standin" ] || fail "$standin not installed"
# The stand-in never lies where the loader or a site's real SDK would be found.
found=$(find / -xdev -name 'libScopiora.so*' ! -path "/usr/lib/$triplet/pyravert/sdk-standin/*" |
  head -n 5)
[ -z "$found" ] || fail "libScopiora outside the stand-in's folder: $found"
! ldconfig -p | grep -q Scopiora || fail "the loader's cache lists libScopiora"
for page in pyravert mvxslide; do
  [ -e /usr/share/man/man1/$page.1.gz ] || fail "man page $page.1"
done
[ -x /usr/share/pyravert/slurm/pyravert-array.sbatch ] || fail "the Slurm job-array script"

mkdir -p /tmp/slides /tmp/svs /tmp/dicom /tmp/site
mvxslide synth /tmp/slides/a.mvx --width 1500 --height 1100 >/dev/null
LD_DEBUG=files pyravert /tmp/slides /tmp/svs --mode svs >/tmp/svs.txt 2>/tmp/svs.ld ||
  { cat /tmp/svs.txt; fail "pyravert --mode svs"; }
[ "$(loaded_sdk /tmp/svs.ld)" = "$standin" ] || fail "the SDK loaded: $(loaded_sdk /tmp/svs.ld)"
tiffinfo /tmp/svs/a.svs >/tmp/tiffinfo.txt 2>&1 || fail "tiffinfo: $(cat /tmp/tiffinfo.txt)"
grep -q 'Image Width: 1500 Image Length: 1100' /tmp/tiffinfo.txt ||
  fail "tiffinfo: no 1500 x 1100 level"
grep -q 'Compression Scheme: JPEG' /tmp/tiffinfo.txt || fail "tiffinfo: not JPEG tiles"
pyravert /tmp/slides /tmp/dicom --mode dicom >/tmp/dicom.txt 2>&1 ||
  { cat /tmp/dicom.txt; fail "pyravert --mode dicom"; }
ls /tmp/dicom/a/*.dcm >/dev/null 2>&1 || fail "no DICOM files in /tmp/dicom/a"
for dest in svs dicom; do
  report=/tmp/report-$dest.json
  pyravert report /tmp/slides /tmp/$dest --json >"$report" || fail "pyravert report ($dest)"
  grep -q '"problems": \[\]' "$report" && grep -q '"converted": 1,' "$report" ||
    fail "the report of $dest: $(cat /tmp/report-$dest.json)"
done

# A site's SDK beside libPyravert wins over the stand-in (here a copy of it under that name).
cp "$(readlink -f "$standin")" "/usr/lib/$triplet/libScopiora.so"
LD_DEBUG=files pyravert /tmp/slides /tmp/site --mode svs >/tmp/site.txt 2>/tmp/site.ld ||
  { cat /tmp/site.txt; fail "pyravert with the site's SDK"; }
case "$(loaded_sdk /tmp/site.ld)" in
  /usr/lib/$triplet/libScopiora.so | /lib/$triplet/libScopiora.so) ;;
  *) fail "with a site's SDK beside libPyravert the converter loaded: $(loaded_sdk /tmp/site.ld)" ;;
esac
rm "/usr/lib/$triplet/libScopiora.so"
echo "in the clean root: pyravert $version converted with the stand-in from $standin;" \
  "a site's SDK beside libPyravert was taken first"
EOF
chmod +x "$root/tmp/check.sh"
in_root /tmp/check.sh "$triplet" "$version"

# Purged, the packages leave none of their files behind.
in_root apt-get purge -y -qq "${names[@]}" >>"$work/apt.log" 2>&1 || fail "apt-get purge"
for path in "usr/lib/$triplet/pyravert" usr/include/pyravert usr/include/scopiora \
            usr/share/pyravert usr/bin/pyravert usr/bin/mvxslide; do
  [ ! -e "$root/$path" ] || fail "/$path is left after purging"
done
echo "clean root: ${#names[@]} packages installed, used and purged in $(($(date +%s) - started)) s"
