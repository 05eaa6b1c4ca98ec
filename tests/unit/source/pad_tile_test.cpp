/*
 * Compares each byte of padTile's output with the source where the source covers it and with the
 * fill colour elsewhere, for edge, corner, full and oversized tiles.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "converter/source/tile_fetch.h"

namespace pyravert {
namespace {

// A source tile whose every byte tells its position, so a misplaced copy shows.
std::vector<uint8_t> patterned(int width, int height, int samples) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * samples);
  // Values run from 1 to 251, so no source byte can be mistaken for either fill value, 0x00 or
  // 0xFF.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(1 + i % 251);
  return pixels;
}

TEST(PadTile, CopiesTheTileTopLeftAndFillsTheMargins) {
  struct Case {
    const char* name;
    int width, height, tileSize, samples;
  } cases[] = {
      {"narrow rgb edge", 100, 16, 16, 3},   {"short grey edge", 16, 5, 16, 1},
      {"rgb corner", 7, 3, 16, 3},           {"grey corner", 1, 1, 16, 1},
      {"full tile unchanged", 16, 16, 16, 3}, {"one pixel wide rgb", 1, 16, 16, 3},
      {"wider than the tile is cropped", 20, 16, 16, 3},
      {"taller than the tile is cropped", 16, 21, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = patterned(c.width, c.height, c.samples);
    const auto tile = padTile(source.data(), c.width, c.height, c.tileSize, c.samples);
    // Margins are white in RGB and black in grey.
    const uint8_t fill = c.samples == 3 ? 0xFF : 0x00;
    for (int y = 0; y < c.tileSize; ++y) {
      for (int x = 0; x < c.tileSize; ++x) {
        for (int s = 0; s < c.samples; ++s) {
          // The output's rows are tileSize pixels apart, the source's rows width pixels apart. In
          // the 7 by 3 corner case, pixel (0,1) starts at byte 48 of the tile but byte 21 of the
          // source.
          const uint8_t got = tile[(static_cast<size_t>(y) * c.tileSize + x) * c.samples + s];
          const bool inside = x < c.width && y < c.height;
          const uint8_t want =
              inside ? source[(static_cast<size_t>(y) * c.width + x) * c.samples + s] : fill;
          ASSERT_EQ(got, want) << "at " << x << "," << y << " sample " << s;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pyravert
