// The maker writes and the SDK reads back the same values and bytes, for a table of slides.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "converter/source/scopiora_binding.h"
#include "tests/unit/scopiora/slide_fixture.h"

namespace scopiora_test {
namespace {

// Makes a slide with the maker for each row of a table, then reads it twice: with parseSlide, as
// the reference, and through the SDK's function table. Header values, channels and every tile have
// to agree between the two, and tiles are also decoded to check their size and subsampling. A last
// test moves a slide's parts past 4 GiB and expects the SDK to return the same bytes. In both
// tests the order is make, parse, open with the SDK, read, close, since the parsed index tells
// which tiles to ask for.
struct SlideCase {
  const char* name;
  int width, height, tile;
  const char* channels;  // empty: brightfield
  double missing;
  const char* subsampling;
  int scale;
};

// The rows cover the edges of the level and tile rules: a single pixel, a size equal to the tile,
// odd sizes that halve with a remainder, and a last level still wider than a tile. Missing shares
// run from none to all, for brightfield and fluorescence.
const SlideCase kSlides[] = {
    {"OneTile", 200, 150, 256, "", 0, "422", 40},
    {"OnePixel", 1, 1, 256, "", 0, "422", 40},
    {"ExactlyOneTileSize", 256, 256, 256, "", 0, "444", 20},
    {"OddSizes", 1001, 599, 256, "", 0, "422", 40},
    {"Tile240", 1000, 700, 240, "", 0, "420", 40},
    {"Tile256", 1024, 768, 256, "", 0, "444", 40},
    {"Tile512", 1500, 1100, 512, "", 0, "422", 20},
    {"WideLastLevelOnlyWidthAboveTile", 2000, 600, 256, "", 0, "422", 40},
    {"TallOddSizes", 333, 1777, 256, "", 0, "422", 10},
    {"MissingTiles", 1200, 900, 256, "", 0.3, "422", 40},
    {"AllTilesMissing", 600, 500, 256, "", 1.0, "422", 40},
    {"FluorescenceThreeChannels", 900, 700, 256, "DAPI:0,0,255;FITC:0,255,0;TRITC:255,0,0", 0,
     "422", 20},
    {"FluorescenceOneChannelOddSize", 517, 301, 240, "Cy5:255,0,255", 0, "422", 40},
    {"FluorescenceMissingTiles", 1100, 800, 256, "DAPI:0,0,255;FITC:0,255,0", 0.25, "422", 40},
};

void PrintTo(const SlideCase& c, std::ostream* os) { *os << c.name; }

int samplingOf(const std::string& s) {
  return s == "444" ? TJSAMP_444 : s == "420" ? TJSAMP_420 : TJSAMP_422;
}

// The level list, derived here from the documented rule.
std::vector<std::pair<int, int>> expectedLevels(int width, int height, int tile) {
  std::vector<std::pair<int, int>> levels{{width, height}};
  // Both sides must exceed the tile for another level to follow, and halving drops the remainder.
  // With tile 256, 1001 x 599 gives 500 x 299 and then 250 x 149, while 2000 x 600 stops at 500 x
  // 150 although 500 is above 256.
  while (levels.back().first > tile && levels.back().second > tile)
    levels.emplace_back(levels.back().first / 2, levels.back().second / 2);
  return levels;
}

class RoundTrip : public ::testing::TestWithParam<SlideCase> {};

TEST_P(RoundTrip, MakerAndSdkAgreeOnValuesAndBytes) {
  const SlideCase& c = GetParam();
  const bool fluorescence = c.channels[0] != '\0';
  const std::string path = scratchFolder("slide") + (fluorescence ? "/s.mvxf" : "/s.mvx");
  std::vector<std::string> args{"synth",         path,
                                "--width",       std::to_string(c.width),
                                "--height",      std::to_string(c.height),
                                "--tile",        std::to_string(c.tile),
                                "--subsampling", c.subsampling,
                                "--scale",       std::to_string(c.scale),
                                "--mpp",         "0.5",
                                "--seed",        "7"};
  if (fluorescence) args.insert(args.end(), {"--channels", c.channels});
  // The option is passed only for a share above zero, so the other rows also check that the maker
  // leaves out no tiles by default.
  if (c.missing > 0) args.insert(args.end(), {"--missing", std::to_string(c.missing)});
  std::string makerErrors;
  ASSERT_EQ(runMaker(args, &makerErrors), 0) << makerErrors;

  const auto bytes = readFile(path);
  RefSlide ref;
  ASSERT_TRUE(parseSlide(bytes, ref));
  const auto levels = expectedLevels(c.width, c.height, c.tile);
  // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(ref.levels.size(), levels.size());
  for (std::size_t n = 0; n < levels.size(); ++n) {
    EXPECT_EQ(static_cast<int>(ref.levels[n].width), levels[n].first) << n;
    EXPECT_EQ(static_cast<int>(ref.levels[n].height), levels[n].second) << n;
  }

  const auto& api = pyravert::scopiora();
  // A null entry means the SDK could not be loaded. The test stops here, with the loader's error
  // text, before anything is called through the table.
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
  pyravert::SlideHandle slide = nullptr;
  ASSERT_TRUE(api.InitImageFileFunc(&slide, path.c_str()));
  int height = 0, width = 0, scanScale = 0, tileSize = 0;
  double a = -1, b = -1;
  float mpp = 0;
  // Height comes before width in this call, and the handle is passed by value, whereas the open,
  // channel, tile and close calls take its address.
  ASSERT_TRUE(api.GetHeaderInfoFunc(slide, &height, &width, &scanScale, &a, &b, &mpp, &tileSize));
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  EXPECT_EQ(scanScale, c.scale);
  EXPECT_FLOAT_EQ(mpp, 0.5f);
  EXPECT_EQ(tileSize, c.tile);

  int channelCount = -1;
  ASSERT_TRUE(api.GetScanChannelCountFunc(&slide, &channelCount));
  EXPECT_EQ(channelCount, static_cast<int>(ref.channelCount));
  EXPECT_EQ(channelCount == 0, !fluorescence);
  // The SDK numbers channels from 1 and the parsed list from 0, hence the id - 1 below.
  for (int id = 1; id <= channelCount; ++id) {
    // 1024 bytes hold the longest name the maker accepts, 1023 bytes, and its terminating zero.
    char text[1024], name[1024];
    int reserved = 0, red = -1, green = -1, blue = -1;
    ASSERT_TRUE(api.GetChannelInfoFunc(&slide, id, text, name, &reserved, &red, &green, &blue));
    EXPECT_EQ(std::string(name), ref.channels[id - 1].name);
    EXPECT_EQ(red, ref.channels[id - 1].red);
    EXPECT_EQ(green, ref.channels[id - 1].green);
    EXPECT_EQ(blue, ref.channels[id - 1].blue);
  }

  const std::uint32_t planes = fluorescence ? ref.channelCount : 1;
  for (std::size_t n = 0; n < ref.levels.size(); ++n) {
    const RefLevel& level = ref.levels[n];
    // Levels are chosen by magnification, not by number: each one halves the scan scale, so a 40x
    // slide is asked for 40, 20, 10 and so on.
    const float scale = static_cast<float>(c.scale * std::ldexp(1.0, -static_cast<int>(n)));
    std::size_t lacking = 0;
    for (std::uint32_t row = 0; row < level.rows; ++row) {
      for (std::uint32_t column = 0; column < level.columns; ++column) {
        // Positions are in the pixels of the level being read, not of the base level.
        const int x = static_cast<int>(column) * c.tile, y = static_cast<int>(row) * c.tile;
        for (std::uint32_t p = 0; p < planes; ++p) {
          // Entries run by row, then column, then channel. With 5 columns and 2 channels, row 1,
          // column 2, plane 1 is entry (1 * 5 + 2) * 2 + 1 = 15 of its level.
          const RefEntry& e =
              ref.entries[level.firstEntry + (row * level.columns + column) * planes + p];
          int length = -1;
          unsigned char* data = nullptr;
          if (fluorescence) {
            int ra = 0, rb = 0;
            api.greyScaleImageFragment(&slide, scale, x, y, static_cast<int>(p) + 1, &data, &length,
                                       &ra, &rb, 2, "MVXF");
          } else {
            api.GetImageStreamFunc(&slide, scale, x, y, &length, &data);
          }
          // A length the SDK left at -1 becomes 4294967295 in the cast, so a call that did nothing
          // is not mistaken for a missing tile, whose length is 0.
          ASSERT_EQ(static_cast<std::uint32_t>(length), e.length)
              << "level " << n << " x " << x << " y " << y << " plane " << p;
          if (e.length == 0) {
            EXPECT_EQ(data, nullptr);
            // Counted once per position and not once per channel, since the total is compared with
            // the number of positions.
            if (p == 0) ++lacking;
            continue;
          }
          ASSERT_NE(data, nullptr);
          EXPECT_EQ(std::memcmp(data, &bytes[e.offset], e.length), 0);
          // Decoding reads the SDK's buffer, so it has to come before the buffer is released.
          const Decoded d =
              decodeJpeg(data, static_cast<std::size_t>(length), fluorescence ? 1 : 3);
          api.DeleteImageDataFunc(data);
          ASSERT_TRUE(d.ok);
          // Tiles at the right and bottom edges are cut to the level and not padded: at width 1001
          // the fourth column starts at 768 and is 233 pixels wide.
          EXPECT_EQ(d.width, std::min<int>(c.tile, static_cast<int>(level.width) - x));
          EXPECT_EQ(d.height, std::min<int>(c.tile, static_cast<int>(level.height) - y));
          EXPECT_EQ(d.subsampling, fluorescence ? TJSAMP_GRAY : samplingOf(c.subsampling));
        }
      }
    }
    const std::size_t positions = static_cast<std::size_t>(level.columns) * level.rows;
    // The share applies to each level by itself, and halves round up: 0.25 of 20 positions is 5,
    // of 6 is 1.5 and so 2, and of 2 is 0.5 and so 1.
    EXPECT_EQ(lacking, static_cast<std::size_t>(std::llround(c.missing * positions))) << n;
  }

  // One level past the last has no tiles.
  const float beyond =
      static_cast<float>(c.scale * std::ldexp(1.0, -static_cast<int>(ref.levels.size())));
  int length = -1;
  unsigned char* data = nullptr;
  if (fluorescence)
    api.greyScaleImageFragment(&slide, beyond, 0, 0, 1, &data, &length, nullptr, nullptr, 2,
                               "MVXF");
  else
    api.GetImageStreamFunc(&slide, beyond, 0, 0, &length, &data);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(api.UnInitImageFileFunc(&slide));
}

INSTANTIATE_TEST_SUITE_P(Slides, RoundTrip, ::testing::ValuesIn(kSlides),
                         [](const auto& row) { return std::string(row.param.name); });

// A slide whose directory, images and tiles lie beyond 4 GiB (a sparse file: the same slide's
// parts moved past a hole) gives the same tiles and images: every offset is read as 64 bits.
TEST(RoundTrip, PartsBeyondFourGiBReadTheSame) {
  const std::string folder = scratchFolder("slide");
  const std::string small = folder + "/small.mvx";
  ASSERT_EQ(runMaker({"synth", small, "--width", "700", "--height", "500", "--missing", "0.2",
                      "--seed", "3"}),
            0);
  const auto bytes = readFile(small);
  RefSlide ref;
  ASSERT_TRUE(parseSlide(bytes, ref));

  // The extra 12345 makes a lost upper half visible: an offset cut to 32 bits would land 12345
  // bytes away from the right place instead of exactly on it.
  constexpr std::uint64_t kShift = (std::uint64_t{1} << 32) + 12345;
  std::vector<unsigned char> moved(bytes);
  // Every stored offset that is moved has to be raised by the same amount: the directory's in the
  // header, the images' in their 24-byte records and the tiles' in their 16-byte entries. Records
  // with length 0 have no data to point to and stay as they are.
  put64(moved, 48, ref.directoryOffset + kShift);
  for (int i = 0; i < 3; ++i) {
    if (ref.images[i].length > 0)
      put64(moved, ref.imageRecordsOffset + 24 * i + 8, ref.images[i].offset + kShift);
  }
  for (std::size_t i = 0; i < ref.entries.size(); ++i) {
    if (ref.entries[i].length > 0)
      put64(moved, ref.tileIndexOffset + 16 * i, ref.entries[i].offset + kShift);
  }
  const std::string far = folder + "/far.mvx";
  {
    // The stream lives in its own block, so the file is closed before the SDK opens it.
    std::ofstream out(far, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(moved.data()), 64);
    // The first 64 bytes stay at the start and the rest follows after the gap, so a byte once at
    // offset o, from 64 on, is now at o + kShift, which matches the raised offsets.
    out.seekp(static_cast<std::streamoff>(64 + kShift));
    out.write(reinterpret_cast<const char*>(moved.data()) + 64,
              static_cast<std::streamsize>(moved.size() - 64));
    ASSERT_TRUE(out.good()) << "cannot write a sparse file past 4 GiB here";
  }

  const auto& api = pyravert::scopiora();
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
  pyravert::SlideHandle slide = nullptr;
  ASSERT_TRUE(api.InitImageFileFunc(&slide, far.c_str()));
  std::size_t compared = 0;
  for (std::size_t n = 0; n < ref.levels.size(); ++n) {
    const RefLevel& level = ref.levels[n];
    // The slide was made without --scale or --tile, so the maker's defaults of 40x and 256 pixels
    // apply here.
    const float scale = static_cast<float>(40 * std::ldexp(1.0, -static_cast<int>(n)));
    for (std::uint32_t row = 0; row < level.rows; ++row) {
      for (std::uint32_t column = 0; column < level.columns; ++column) {
        const RefEntry& e = ref.entries[level.firstEntry + row * level.columns + column];
        int length = -1;
        unsigned char* data = nullptr;
        ASSERT_TRUE(api.GetImageStreamFunc(&slide, scale, static_cast<int>(column) * 256,
                                           static_cast<int>(row) * 256, &length, &data));
        ASSERT_EQ(static_cast<std::uint32_t>(length), e.length) << n << " " << column << " " << row;
        if (e.length == 0) continue;
        // The reference offsets belong to the small file, so the expected bytes are taken from
        // there.
        EXPECT_EQ(std::memcmp(data, &bytes[e.offset], e.length), 0);
        api.DeleteImageDataFunc(data);
        ++compared;
      }
    }
  }
  // Guards against a loop that only met missing tiles. Seven of the slide's eight tiles are
  // present.
  EXPECT_GT(compared, 0u);
  unsigned char* label = nullptr;
  int length = 0, width = 0, height = 0;
  ASSERT_TRUE(api.GetLableInfoFunc(slide, &label, &length, &width, &height));
  ASSERT_EQ(static_cast<std::uint64_t>(length), ref.images[2].length);
  EXPECT_EQ(std::memcmp(label, &bytes[ref.images[2].offset], ref.images[2].length), 0);
  EXPECT_TRUE(api.UnInitImageFileFunc(&slide));
}

}  // namespace
}  // namespace scopiora_test
