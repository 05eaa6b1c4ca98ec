// The writer thread stores tiles (encoding them itself, storing encoded ones, growing a grid)
// while the job's thread finishes further directories with their blank tiles and a strip.
// Run under ThreadSanitizer; the file is then read back through libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "converter/tiff/tiff_writer.h"
#include "tiff_test_support.h"

namespace pyravert {
namespace {

constexpr int32_t kTile = 64;
constexpr int32_t kAcross = 8;
constexpr int32_t kDown = 6;

std::vector<uint8_t> tileOf(int index) {
  std::vector<uint8_t> pixels(kTile * kTile);
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<uint8_t>(index * 5 + i % 3);
  }
  return pixels;
}

test::DirectoryLayout level(int32_t width, int32_t length) {
  test::DirectoryLayout layout;
  layout.width = width;
  layout.length = length;
  layout.samples = 1;
  layout.photometric = 1;
  layout.compression = 5;
  layout.tile = kTile;
  return layout;
}

TEST(WriterThread, StoresTilesWhileTheJobFinishesDirectories) {
  test::ScratchDir dir;
  const std::string path = dir.file("threads.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  test::DefineDirectory(file, level(kAcross * kTile, kDown * kTile));
  ASSERT_EQ(WriteTiffDirectory(file), 0);

  std::vector<int> order(kAcross * kDown);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  std::thread writer([&] {
    for (size_t n = 0; n < order.size(); ++n) {
      const int index = order[n];
      const std::vector<uint8_t> pixels = tileOf(index);
      TileGrid grid;
      ASSERT_TRUE(FindTileGrid(file, 0, &grid));
      EXPECT_GE(WriteTiffTile(file, 0, (index % kAcross) * kTile, (index / kAcross) * kTile,
                              pixels.data()),
                16);
    }
    // A grid grown while the job works on other directories: one row more at the bottom,
    // so that libtiff's own grid still maps the first rows.
    GrowTileGrid(file, 0, 0, kDown * kTile);
  });

  // Meanwhile the job defines and finishes the next levels and a strip image.
  for (int32_t k = 1; k <= 4; ++k) {
    test::DefineDirectory(file, level(kAcross * kTile >> k, kDown * kTile >> k));
    EXPECT_EQ(WriteTiffDirectory(file), 0);
  }
  test::DirectoryLayout strip;
  strip.width = 40;
  strip.length = 30;
  strip.samples = 3;
  strip.compression = 5;
  strip.predictor = 2;
  test::DefineDirectory(file, strip);
  std::vector<uint8_t> stripPixels(40 * 30 * 3, 0xC8);
  EXPECT_EQ(WriteTiffStrip(file, stripPixels.data(), static_cast<int32_t>(stripPixels.size())), 0);
  EXPECT_EQ(WriteTiffDirectory(file), -1);
  writer.join();
  ASSERT_EQ(CloseTiffFile(file), 0);

  test::TiffPtr tiff = test::OpenWithLibtiff(path);
  ASSERT_TRUE(tiff);
  EXPECT_EQ(TIFFNumberOfDirectories(tiff.get()), 6);
  const test::DumpDirectory first = test::RunTiffDump(path).directories.at(0);
  EXPECT_EQ(first.find(324)->count, static_cast<uint64_t>(kAcross * (kDown + 1)));
  for (int index = 0; index < kAcross * kDown; ++index) {
    std::vector<uint8_t> decoded(kTile * kTile);
    ASSERT_EQ(TIFFReadEncodedTile(tiff.get(), static_cast<uint32_t>(index), decoded.data(),
                                  kTile * kTile),
              kTile * kTile);
    EXPECT_EQ(decoded, tileOf(index)) << "tile " << index;
  }
  for (int k = 1; k <= 4; ++k) {
    ASSERT_EQ(TIFFReadDirectory(tiff.get()), 1);
    std::vector<uint8_t> decoded(kTile * kTile);
    ASSERT_EQ(TIFFReadEncodedTile(tiff.get(), 0, decoded.data(), kTile * kTile), kTile * kTile);
    EXPECT_EQ(decoded, std::vector<uint8_t>(kTile * kTile, 0)) << "blank of level " << k;
  }
  ASSERT_EQ(TIFFReadDirectory(tiff.get()), 1);
  std::vector<uint8_t> decoded(stripPixels.size());
  ASSERT_EQ(
      TIFFReadEncodedStrip(tiff.get(), 0, decoded.data(), static_cast<tmsize_t>(decoded.size())),
      static_cast<tmsize_t>(decoded.size()));
  EXPECT_EQ(decoded, std::vector<uint8_t>(stripPixels.size(), 0xC8));
}

}  // namespace
}  // namespace pyravert
