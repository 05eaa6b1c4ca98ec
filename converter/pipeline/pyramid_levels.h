// The levels of a slide's pyramid, one rule for every output: the TIFF files and the DICOM set
// hold the same levels, so that readers list as many of each.
#pragma once

#include <cstdint>
#include <vector>

#include "converter/source/slide_types.h"

namespace pyravert {

struct PyramidLevel {
  int32_t width = 0;
  int32_t height = 0;
  int32_t across = 0;  // tiles along the width
  int32_t down = 0;    // tiles along the height
  bool last = false;   // the level at which a side is at most the tile
  int64_t tiles() const { return int64_t{across} * down; }
};

// Levels while both sides exceed the tile, each half the one before (rounded down), then one
// last level: the first size at which a side is at most the tile, whose tiles are a row, a
// column or one tile. A slide not above the tile is that one level. 1000 x 600, tile 256:
// 1000 x 600, 500 x 300, 250 x 150. Empty for sizes or a tile of 0 or less; sizes must keep
// usableSlideHeader's bound (tilesAlong stays within 32 bits).
inline std::vector<PyramidLevel> pyramidLevels(int32_t width, int32_t height, int32_t tileSize) {
  std::vector<PyramidLevel> levels;
  if (width <= 0 || height <= 0 || tileSize <= 0) return levels;
  for (;;) {
    PyramidLevel level;
    level.width = width;
    level.height = height;
    level.across = tilesAlong(width, tileSize);
    level.down = tilesAlong(height, tileSize);
    level.last = width <= tileSize || height <= tileSize;
    levels.push_back(level);
    if (level.last) return levels;
    width /= 2;
    height /= 2;
  }
}

// Every tile of every level: what a walk of the pyramid fetches per channel.
inline int64_t pyramidTileCount(const std::vector<PyramidLevel>& levels) {
  int64_t sum = 0;
  for (const PyramidLevel& level : levels) sum += level.tiles();
  return sum;
}

}  // namespace pyravert
