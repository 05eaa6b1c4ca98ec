#!/usr/bin/env bash
# Remakes the seed slides of tests/fuzz/corpus/*/ with the slide maker (same arguments, same
# bytes). Regression inputs (regression-*) are kept as they are.
#   tests/fuzz/make_seeds.sh [MVXSLIDE]   (default build/bin/mvxslide)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
maker=${1:-$here/../../build/bin/mvxslide}
seeds=(
  "brightfield-40x30-tile16.mvx --width 40 --height 30 --tile 16 --images thumbnail"
  "brightfield-70x50-tile32-missing-420.mvx --width 70 --height 50 --tile 32 --missing 0.3 --subsampling 420 --images thumbnail --seed 2"
  "brightfield-16x16-one-tile-444.mvx --width 16 --height 16 --tile 16 --subsampling 444 --images thumbnail --seed 3"
  "brightfield-33x17-edges.mvx --width 33 --height 17 --tile 16 --images thumbnail --seed 4 --quality 30"
  "fluorescence-40x30-two-channels.mvxf --width 40 --height 30 --tile 16 --channels DAPI:0,0,255;FITC:0,255,0 --missing 0.2 --images thumbnail --seed 5"
  "brightfield-40x30-with-macro-and-label.mvx --width 40 --height 30 --tile 16 --seed 6"
)
for target in fuzz_sdk_slide fuzz_convert; do
  mkdir -p "$here/corpus/$target"
  for seed in "${seeds[@]}"; do
    read -r -a args <<<"$seed"
    "$maker" synth "$here/corpus/$target/${args[0]}" "${args[@]:1}" 2>/dev/null
  done
done
