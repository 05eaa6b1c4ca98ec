/*
 * Shrinks one pyramid level to a JPEG by area averaging. Rendering picks a level, maps its columns
 * and rows to thumbnail columns and rows, adds each decoded sample to 64-bit sums, and finally
 * divides by the number of level pixels that landed on each thumbnail pixel. Tiles are decoded one
 * at a time into reused buffers, so the level is never held whole in memory.
 */
#include "scopiora/thumbnail.h"

#include <algorithm>
#include <cstdint>

#include "scopiora/jpeg_codec.h"

namespace scopiora {

void defaultThumbnailSize(const SlideDescription& d, int& width, int& height) {
  long long w = d.width, h = d.height;
  // Both sides halve together, so 1300 x 900 goes through 650 x 450 and 325 x 225 to 162 x 112.
  while (w > 200 || h > 200) {
    w /= 2;
    h /= 2;
  }
  // A long, narrow slide can halve its short side to zero: 100000 x 50 takes nine halvings to 195
  // x 0, which becomes 195 x 1.
  width = static_cast<int>(std::max(1LL, w));
  height = static_cast<int>(std::max(1LL, h));
}

bool renderThumbnail(const SlideFile& file, int width, int height,
                     std::vector<unsigned char>& jpeg) {
  const SlideDescription& d = file.description();
  if (width < 1 || height < 1 || width > kMaxThumbnailEdge || height > kMaxThumbnailEdge)
    return false;
  const auto& levels = file.levels();
  std::size_t chosen = 0;
  // Levels run from the base down, so searching backwards finds the smallest sufficient one first.
  // If none is large enough, the base stays chosen.
  for (std::size_t n = levels.size(); n-- > 0;) {
    if (levels[n].width >= static_cast<std::uint32_t>(width) &&
        levels[n].height >= static_cast<std::uint32_t>(height)) {
      chosen = n;
      break;
    }
  }
  const Level& level = levels[chosen];
  const bool fluorescence = d.kind == SlideKind::fluorescence;
  const std::size_t tw = static_cast<std::size_t>(width), th = static_cast<std::size_t>(height);

  // Level column x lands in thumbnail column x * width / level width; likewise for rows.
  std::vector<std::uint32_t> targetColumn(level.width), targetRow(level.height);
  std::vector<std::uint64_t> columnCount(tw, 0), rowCount(th, 0);
  for (std::uint32_t x = 0; x < level.width; ++x) {
    // The product is formed in 64 bits before dividing, and x < level.width keeps the result below
    // tw. With 325 columns and tw 162, column 324 lands in 161.
    targetColumn[x] = static_cast<std::uint32_t>(std::uint64_t{x} * tw / level.width);
    ++columnCount[targetColumn[x]];
  }
  for (std::uint32_t y = 0; y < level.height; ++y) {
    targetRow[y] = static_cast<std::uint32_t>(std::uint64_t{y} * th / level.height);
    ++rowCount[targetRow[y]];
  }

  // Sums of the level's samples per thumbnail pixel; for fluorescence in units of 1/255.
  std::vector<std::uint64_t> sums(tw * th * 3, 0);
  std::vector<unsigned char> tile, pixels;
  const std::uint32_t t = d.tileSize;
  for (std::uint32_t row = 0; row < level.rows; ++row) {
    for (std::uint32_t column = 0; column < level.columns; ++column) {
      const std::uint32_t x0 = column * t, y0 = row * t;
      // Tiles on the right and bottom edges are cut to the level: at width 1300 and tile size 256,
      // column 5 starts at 1280 and is 20 pixels wide.
      const int expectedWidth = static_cast<int>(std::min(t, level.width - x0));
      const int expectedHeight = static_cast<int>(std::min(t, level.height - y0));
      for (std::uint32_t plane = 0; plane < file.planes(); ++plane) {
        const auto index = file.tileEntry(chosen, x0, y0, plane);
        if (!index) return false;
        const TileEntry& entry = file.entry(*index);
        bool decoded = false;
        if (entry.length > 0) {
          tile.resize(entry.length);
          // A tile listed but unreadable (the file shrank, an I/O error) is no picture of the
          // slide: no thumbnail rather than one with a hole that the slide does not have.
          if (!file.readBytes(entry.offset, entry.length, tile.data())) return false;
          decoded = decodeJpeg(tile.data(), tile.size(), fluorescence ? 1 : 3, expectedWidth,
                               expectedHeight, pixels);
        }
        // The divisor below counts a missing tile's pixels too, so brightfield has to add white
        // explicitly; adding nothing would darken the area towards black.
        if (!decoded) {
          if (fluorescence) continue;  // black adds nothing
          pixels.assign(static_cast<std::size_t>(expectedWidth) * expectedHeight * 3, 255);
        }
        if (fluorescence) {
          const Channel& c = d.channels[plane];
          const std::uint64_t colour[3] = {static_cast<std::uint64_t>(c.red),
                                           static_cast<std::uint64_t>(c.green),
                                           static_cast<std::uint64_t>(c.blue)};
          for (int y = 0; y < expectedHeight; ++y) {
            const std::size_t ty = targetRow[y0 + static_cast<std::uint32_t>(y)];
            const unsigned char* src = pixels.data() + static_cast<std::size_t>(y) * expectedWidth;
            for (int x = 0; x < expectedWidth; ++x) {
              std::uint64_t* sum = &sums[(ty * tw + targetColumn[x0 + x]) * 3];
              for (int k = 0; k < 3; ++k) sum[k] += src[x] * colour[k];
            }
          }
        } else {
          for (int y = 0; y < expectedHeight; ++y) {
            const std::size_t ty = targetRow[y0 + static_cast<std::uint32_t>(y)];
            const unsigned char* src =
                pixels.data() + static_cast<std::size_t>(y) * expectedWidth * 3;
            for (int x = 0; x < expectedWidth; ++x) {
              std::uint64_t* sum = &sums[(ty * tw + targetColumn[x0 + x]) * 3];
              for (int k = 0; k < 3; ++k) sum[k] += src[x * 3 + k];
            }
          }
        }
      }
    }
  }

  std::vector<unsigned char> rgb(tw * th * 3);
  for (std::size_t y = 0; y < th; ++y) {
    for (std::size_t x = 0; x < tw; ++x) {
      // Columns and rows map independently, so the product of their counts is the number of level
      // pixels averaged. Fluorescence sums hold sample times colour, hence the extra 255: sample
      // 128 in colour 255 gives 32640, and (32640 + 127) / 255 is 128.
      const std::uint64_t count = rowCount[y] * columnCount[x] * (fluorescence ? 255 : 1);
      for (int k = 0; k < 3; ++k) {
        const std::size_t i = (y * tw + x) * 3 + k;
        // Count is zero where the thumbnail exceeds the level and no level pixel lands. The cap is
        // needed because overlapping channels can add up beyond 255.
        rgb[i] = static_cast<unsigned char>(
            count == 0 ? 0 : std::min<std::uint64_t>(255, (sums[i] + count / 2) / count));
      }
    }
  }
  JpegEncoder encoder;
  return encoder.valid() && encoder.encode(rgb.data(), width, height, 3, TJSAMP_444, 90, jpeg);
}

}  // namespace scopiora
