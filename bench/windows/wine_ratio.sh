#!/usr/bin/env bash
# The Windows build under wine against the Linux build, on one slide: FOR REGRESSIONS ONLY.
# wine is not Windows (its file system calls go through wineserver and the Unix kernel, its
# loader and C runtime are its own), so the ratio says nothing about speed on Windows; a ratio
# that grows between two commits of the same machine says that the Windows side got slower.
#
#   bench/windows/wine_ratio.sh
#
# One slide (WIDTH x HEIGHT, made by the Linux mvxslide) is converted in mode 1 (SVS) and
# mode 5 (DICOM) by the Linux CLI and by pyravert.exe under wine, RUNS times each after one
# untimed run of each (the page cache, and for wine its server and prefix, warm); the best of
# the runs is kept. Prints: mode, Linux s, wine s, ratio wine/Linux; a first row "start" is
# the program started with --version and converting nothing, the fixed cost in every row.
#
# Environment:
#   PYRAVERT_BUILD        the Linux build folder (default: build/), bin/pyravert, bin/mvxslide
#   PYRAVERT_WIN_BUILD    the Windows build folder (default: build-win/), bin/*.exe and *.dll
#   PYRAVERT_BENCH_DATA   where the slide and outputs live (default: build-bench/windows)
#   BENCH_RUNS            timed runs per row (default 3)
#   WIDTH, HEIGHT         the slide's size (default 8000 x 6000)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
linux_build=${PYRAVERT_BUILD:-$root/build}
win_build=${PYRAVERT_WIN_BUILD:-$root/build-win}
data=${PYRAVERT_BENCH_DATA:-$root/build-bench/windows}
runs=${BENCH_RUNS:-3}
width=${WIDTH:-8000}
height=${HEIGHT:-6000}
wine_run=$root/tools/windows/wine-run

for file in "$linux_build/bin/pyravert" "$linux_build/bin/mvxslide"; do
  [ -x "$file" ] || { echo "missing $file (./run build)" >&2; exit 1; }
done
for file in pyravert.exe Pyravert.dll Quillmere.dll Scopiora.dll; do
  [ -f "$win_build/bin/$file" ] || { echo "missing $win_build/bin/$file (./run build --windows)" >&2; exit 1; }
done
case "$runs" in '' | *[!0-9]* | 0) echo "BENCH_RUNS must be a whole number above 0" >&2; exit 2 ;; esac

# Other developers rebuild both build folders at any moment: every figure of a run comes from
# copies taken now. The SDK binding finds libScopiora.so beside libPyravert.so (and
# Scopiora.dll beside Pyravert.dll), so each copy is complete as it is.
snapshot=$data/binaries
rm -rf "$snapshot"
mkdir -p "$snapshot/linux/bin" "$snapshot/linux/lib" "$snapshot/win/bin" "$data/slides"
cp -p "$linux_build/bin/pyravert" "$linux_build/bin/mvxslide" "$snapshot/linux/bin/"
cp -P -p "$linux_build"/lib/*.so* "$snapshot/linux/lib/"
cp -p "$win_build"/bin/pyravert.exe "$win_build"/bin/*.dll "$snapshot/win/bin/"
export LD_LIBRARY_PATH=$snapshot/linux/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

slide=$data/slides/bench.mvx
if [ ! -f "$slide" ] || [ "$(cat "$data/slides/.size" 2>/dev/null)" != "${width}x$height" ]; then
  echo "making a $width x $height slide (Linux mvxslide)" >&2
  "$snapshot/linux/bin/mvxslide" synth "$slide" --width "$width" --height "$height" --seed 1 >/dev/null
  echo "${width}x$height" >"$data/slides/.size"
fi

# Seconds of one conversion into a fresh DEST; the command's own failure stops the run.
seconds() {
  local dest=$1
  shift
  rm -rf "$dest"
  mkdir -p "$dest"
  local t0 t1
  t0=$(date +%s%N)
  if ! "$@" >"$dest.log" 2>&1; then
    echo "failed: $* (its output: $dest.log)" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

# The best (least) of RUNS timings, after one untimed run.
best() {
  local dest=$1
  shift
  seconds "$dest" "$@" >/dev/null
  local least="" t
  for _ in $(seq "$runs"); do
    t=$(seconds "$dest" "$@")
    if [ -z "$least" ] || awk -v a="$t" -v b="$least" 'BEGIN { exit !(a < b) }'; then least=$t; fi
  done
  echo "$least"
}

# wine's Z: drive is the Unix root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

echo "slide: $width x $height, best of $runs run(s); $(nproc) cores," \
  "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
printf '%-6s %10s %10s %16s\n' mode "Linux s" "wine s" "ratio wine/Linux"
# What every row holds besides its conversion: the program's start and end, converting
# nothing (for wine also its loader and the DLLs' start).
linux=$(best "$data/out-linux-start" "$snapshot/linux/bin/pyravert" --version)
wine=$(best "$data/out-wine-start" "$wine_run" "$snapshot/win/bin/pyravert.exe" --version)
printf '%-6s %10s %10s %16s\n' start "$linux" "$wine" \
  "$(awk -v w="$wine" -v l="$linux" 'BEGIN { printf "%.2f", w / l }')"
for mode in 1 5; do
  linux=$(best "$data/out-linux-$mode" "$snapshot/linux/bin/pyravert" "$data/slides" \
    "$data/out-linux-$mode" --mode "$mode" --quiet)
  wine=$(best "$data/out-wine-$mode" "$wine_run" "$snapshot/win/bin/pyravert.exe" \
    "$(winpath "$data/slides")" "$(winpath "$data/out-wine-$mode")" --mode "$mode" --quiet)
  printf '%-6s %10s %10s %16s\n' "$mode" "$linux" "$wine" \
    "$(awk -v w="$wine" -v l="$linux" 'BEGIN { printf "%.2f", w / l }')"
done
