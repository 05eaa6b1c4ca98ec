// What a tile request tells its caller: a stream, a tile the slide has no data for (true with
// length 0), or a tile that is listed but cannot be delivered (false): unreadable, or a stream
// whose JPEG header does not state the tile's true size. Also what such tiles do to a
// thumbnail made from the pyramid.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "converter/source/scopiora_binding.h"
#include "tests/unit/scopiora/address_space_cap.h"
#include "tests/unit/scopiora/slide_fixture.h"

namespace scopiora_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Offset of the frame header's height field (then width) inside a JPEG stream, by walking its
// markers up to the first start-of-frame.
std::optional<std::uint64_t> frameSizeField(const Bytes& b, std::uint64_t start,
                                            std::uint64_t length) {
  std::uint64_t at = start + 2;  // after SOI
  const std::uint64_t end = start + length;
  while (at + 4 <= end) {
    if (b[at] != 0xFF) return std::nullopt;
    const unsigned marker = b[at + 1];
    const std::uint64_t segment = (std::uint64_t{b[at + 2]} << 8) | b[at + 3];
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return at + 5;
    at += 2 + segment;
  }
  return std::nullopt;
}

void putBig16(Bytes& b, std::uint64_t at, unsigned v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}

// The slides: MVX 700 x 500 and MVXF 600 x 400 with two channels, 256-pixel tiles, 30 % of
// the tile positions missing. Level 0 of the MVX slide has 3 x 2 tiles, the last column 188
// pixels wide and the last row 244 pixels high.
struct Sample {
  std::string path;
  Bytes bytes;
  RefSlide ref;
};
const Sample& sample(bool fluorescence) {
  static const Sample* samples[2] = {nullptr, nullptr};
  if (samples[fluorescence] == nullptr) {
    auto* s = new Sample;  // kept for the whole test program
    const std::string folder = scratchFolder(fluorescence ? "outcome-f" : "outcome-b");
    s->path = folder + (fluorescence ? "/good.mvxf" : "/good.mvx");
    std::vector<std::string> args{"synth", s->path, "--missing", "0.3"};
    if (fluorescence)
      args.insert(args.end(),
                  {"--width", "600", "--height", "400", "--channels", "DAPI:0,0,255;FITC:0,255,0"});
    else
      args.insert(args.end(), {"--width", "700", "--height", "500"});
    EXPECT_EQ(runMaker(args), 0);
    s->bytes = readFile(s->path);
    EXPECT_TRUE(parseSlide(s->bytes, s->ref));
    samples[fluorescence] = s;
  }
  return *samples[fluorescence];
}

const RefEntry& entryAt(const RefSlide& s, std::size_t level, int x, int y, std::uint32_t plane) {
  const RefLevel& l = s.levels[level];
  const std::uint64_t position =
      static_cast<std::uint64_t>(y / static_cast<int>(s.tileSize)) * l.columns +
      static_cast<std::uint64_t>(x / static_cast<int>(s.tileSize));
  return s.entries[l.firstEntry + position * s.planes + plane];
}

// The first tile position of level 0 that the slide holds (present) or lacks, scanning row by
// row; pickEdge asks for one in the last column.
struct Position {
  int x = -1, y = -1;
};
Position findTile(const RefSlide& s, bool present, bool pickEdge) {
  const RefLevel& l = s.levels[0];
  for (std::uint32_t row = 0; row < l.rows; ++row)
    for (std::uint32_t column = pickEdge ? l.columns - 1 : 0; column < l.columns; ++column) {
      const int x = static_cast<int>(column * s.tileSize), y = static_cast<int>(row * s.tileSize);
      if ((entryAt(s, 0, x, y, 0).length > 0) == present) return {x, y};
    }
  return {};
}

enum class Outcome { stream, noData, refused };

struct TileCase {
  const char* name;
  bool fluorescence;
  bool present;  // ask for a tile the slide holds, else one it lacks
  bool edge;     // in the last column
  // Changes the tile's stream in the file; null leaves the slide as made.
  std::function<void(Bytes&, const RefEntry&)> damage;
  Outcome outcome;
};
void PrintTo(const TileCase& c, std::ostream* os) { *os << c.name; }

void claimSize(Bytes& b, const RefEntry& e, unsigned width, unsigned height) {
  const auto field = frameSizeField(b, e.offset, e.length);
  ASSERT_TRUE(field.has_value());
  putBig16(b, *field, height);
  putBig16(b, *field + 2, width);
}

const TileCase kTiles[] = {
    {"HeldTile", false, true, false, nullptr, Outcome::stream},
    {"HeldEdgeTile", false, true, true, nullptr, Outcome::stream},
    {"LackedTileIsNoDataNotAFailure", false, false, false, nullptr, Outcome::noData},
    {"HeaderClaiming60000SquareIsRefused", false, true, false,
     [](Bytes& b, const RefEntry& e) { claimSize(b, e, 60000, 60000); }, Outcome::refused},
    {"EdgeTileClaimingTheFullTileSizeIsRefused", false, true, true,
     [](Bytes& b, const RefEntry& e) { claimSize(b, e, 256, 256); }, Outcome::refused},
    {"HeaderOneRowShortIsRefused", false, true, false,
     [](Bytes& b, const RefEntry& e) { claimSize(b, e, 256, 255); }, Outcome::refused},
    {"StreamWithoutJpegHeaderIsRefused", false, true, false,
     [](Bytes& b, const RefEntry& e) {
       for (int i = 0; i < 16; ++i) b[e.offset + i] = 0;
     },
     Outcome::refused},
    {"DamageAfterTheHeaderIsHandedOutAsItIs", false, true, false,
     [](Bytes& b, const RefEntry& e) {
       for (std::uint64_t i = e.length - 40; i < e.length - 8; ++i) b[e.offset + i] ^= 0x5a;
     },
     Outcome::stream},
    {"GreyTile", true, true, false, nullptr, Outcome::stream},
    {"LackedGreyTileIsNoData", true, false, false, nullptr, Outcome::noData},
    {"GreyHeaderClaiming60000SquareIsRefused", true, true, false,
     [](Bytes& b, const RefEntry& e) { claimSize(b, e, 60000, 60000); }, Outcome::refused},
};

class TileOutcome : public ::testing::TestWithParam<TileCase> {};

TEST_P(TileOutcome, TellsStreamNoDataAndFailureApart) {
  const TileCase& c = GetParam();
  const Sample& s = sample(c.fluorescence);
  const Position at = findTile(s.ref, c.present, c.edge);
  ASSERT_GE(at.x, 0) << "the sample has no such tile";
  Bytes bytes = s.bytes;
  const RefEntry& entry = entryAt(s.ref, 0, at.x, at.y, 0);
  if (c.damage) c.damage(bytes, entry);
  const std::string path =
      scratchFolder("outcome") + (c.fluorescence ? "/slide.mvxf" : "/slide.mvx");
  writeFile(path, bytes);

  const auto& api = pyravert::scopiora();
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
  pyravert::SlideHandle slide = nullptr;
  ASSERT_TRUE(api.InitImageFileFunc(&slide, path.c_str()));
  int length = -1, reservedA = -1, reservedB = -1;
  unsigned char* data = reinterpret_cast<unsigned char*>(0x1);
  const bool result = c.fluorescence
                          ? api.greyScaleImageFragment(&slide, 40, at.x, at.y, 1, &data, &length,
                                                       &reservedA, &reservedB, 2, "MVXF")
                          : api.GetImageStreamFunc(&slide, 40, at.x, at.y, &length, &data);
  EXPECT_EQ(result, c.outcome != Outcome::refused);
  if (c.outcome == Outcome::stream) {
    ASSERT_EQ(static_cast<std::uint32_t>(length), entry.length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data, data + length),
              Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(entry.offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.length)));
    if (c.fluorescence) {
      EXPECT_EQ(reservedA, std::min(256, static_cast<int>(s.ref.width) - at.x));
      EXPECT_EQ(reservedB, std::min(256, static_cast<int>(s.ref.height) - at.y));
    }
  } else {
    EXPECT_EQ(length, 0);
    EXPECT_EQ(data, nullptr);
    if (c.fluorescence) {
      EXPECT_EQ(reservedA, 0);
      EXPECT_EQ(reservedB, 0);
    }
  }
  EXPECT_TRUE(api.DeleteImageDataFunc(data));
  EXPECT_TRUE(api.UnInitImageFileFunc(&slide));
}

INSTANTIATE_TEST_SUITE_P(Tiles, TileOutcome, ::testing::ValuesIn(kTiles),
                         [](const auto& row) { return std::string(row.param.name); });

// A slide cut short while it is open: the tiles still in the file are delivered, those listed
// beyond its new end are read errors (false), the lacking ones stay "no data" (true), and a
// thumbnail that needs an unreadable tile is not made.
TEST(TileOutcome, SlideTruncatedWhileOpenGivesReadErrorsNotMissingTiles) {
  const Sample& s = sample(false);
  const std::string path = scratchFolder("truncated") + "/slide.mvx";
  writeFile(path, s.bytes);
  const auto& api = pyravert::scopiora();
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
  pyravert::SlideHandle slide = nullptr;
  ASSERT_TRUE(api.InitImageFileFunc(&slide, path.c_str()));

  // The maker stores tiles in index order: cut inside the first tile of level 1.
  const RefLevel& second = s.ref.levels[1];
  std::optional<RefEntry> cut;
  int cutX = 0;
  for (std::uint32_t column = 0; column < second.columns && !cut; ++column) {
    const RefEntry& e = entryAt(s.ref, 1, static_cast<int>(column * 256), 0, 0);
    if (e.length > 0) {
      cut = e;
      cutX = static_cast<int>(column * 256);
    }
  }
  ASSERT_TRUE(cut.has_value());
  std::error_code failed;
  std::filesystem::resize_file(path, cut->offset + cut->length / 2, failed);
  ASSERT_FALSE(failed) << failed.message();

  const Position held = findTile(s.ref, true, false), lacked = findTile(s.ref, false, false);
  ASSERT_GE(held.x, 0);
  ASSERT_GE(lacked.x, 0);
  struct Ask {
    const char* what;
    float scale;
    int x, y;
    bool result;
    bool stream;
  } asks[] = {
      {"tile before the cut", 40, held.x, held.y, true, true},
      {"lacked tile", 40, lacked.x, lacked.y, true, false},
      {"tile across the cut", 20, cutX, 0, false, false},
  };
  for (const Ask& a : asks) {
    int length = -1;
    unsigned char* data = reinterpret_cast<unsigned char*>(0x1);
    EXPECT_EQ(api.GetImageStreamFunc(&slide, a.scale, a.x, a.y, &length, &data), a.result)
        << a.what;
    EXPECT_EQ(length > 0, a.stream) << a.what;
    EXPECT_EQ(data != nullptr, a.stream) << a.what;
    api.DeleteImageDataFunc(data);
  }

  // The stored thumbnail (175 x 125) was loaded when the slide was opened; one of 120 x 80 is
  // made from level 1, whose first tile is gone.
  unsigned char* data = nullptr;
  int length = 0, width = 175, height = 125;
  EXPECT_TRUE(api.GetThumnailImageFunc(slide, &data, &length, &width, &height));
  width = 120;
  height = 80;
  EXPECT_FALSE(api.GetThumnailImageFunc(slide, &data, &length, &width, &height));
  EXPECT_EQ(length, 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(api.UnInitImageFileFunc(&slide));
}

// A tile whose header claims 60,000 x 60,000 pixels once made the thumbnail decode into a
// 10 GiB buffer. Within 512 MiB the thumbnail is made, the tile taken as missing (white).
TEST(TileOutcome, ThumbnailOverATileClaiming60000SquareStaysSmall) {
  const Sample& s = sample(false);
  Bytes bytes = s.bytes;
  const RefEntry* damaged = nullptr;
  for (std::uint32_t column = 0; column < s.ref.levels[1].columns && damaged == nullptr; ++column)
    if (const RefEntry& e = entryAt(s.ref, 1, static_cast<int>(column * 256), 0, 0); e.length > 0)
      damaged = &e;
  ASSERT_NE(damaged, nullptr);
  claimSize(bytes, *damaged, 60000, 60000);
  const std::string path = scratchFolder("claims") + "/slide.mvx";
  writeFile(path, bytes);

  const auto& api = pyravert::scopiora();
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
  pyravert::SlideHandle slide = nullptr;
  ASSERT_TRUE(api.InitImageFileFunc(&slide, path.c_str()));
  unsigned char* data = nullptr;
  int length = 0, width = 120, height = 80;  // made from level 1
  bool made = false;
  {
    const AddressSpaceCap cap(512u << 20);
    made = api.GetThumnailImageFunc(slide, &data, &length, &width, &height);
  }
  ASSERT_TRUE(made);
  const Decoded d = decodeJpeg(data, static_cast<std::size_t>(length), 3);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 120);
  EXPECT_EQ(d.height, 80);
  EXPECT_TRUE(api.UnInitImageFileFunc(&slide));
}

}  // namespace
}  // namespace scopiora_test
