// The container writer, read back by libtiff and tiffdump: entries, types, counts, inline and
// out-of-line placement, the header and the directory chain, tile tables whatever the
// arrival order, blank tiles, grown grids, strips, BigTIFF, and the failure paths.
#include "converter/tiff/tiff_writer.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "converter/tiff/lzw.h"
#include "platform/files.h"
#include "tests/support/fake_sync.h"
#include "tiff_test_support.h"

namespace pyravert {
namespace {

using test::DirectoryLayout;
using test::Dump;
using test::DumpDirectory;
using test::DumpEntry;

// ---- The layout decision -----------------------------------------------------------------

struct LayoutCase {
  // One row of the table for NeedsBigTiff: four inputs plus the image size, and whether the file
  // must then be BigTIFF.
  const char* name;
  // Where the image data ends in the file; the rows add the estimate to it and compare the sum
  // with the 32-bit limit.
  uint64_t dataEnd;
  uint32_t estimate;
  bool extraTags;
  int32_t width;
  int32_t length;
  bool bigTiff;
};

// The parameterised fixture holds no state of its own; a row of the table is all a test gets.
class LayoutDecision : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutDecision, ChoosesClassicOrBigTiff) {
  const LayoutCase& c = GetParam();
  EXPECT_EQ(NeedsBigTiff(c.dataEnd, c.estimate, c.extraTags, c.width, c.length), c.bigTiff);
}

// The sum may reach 4294967294 but not 4294967295: 4294967000 + 294 stays classic, and one byte
// more turns to BigTIFF. The other rows trip one condition at a time in a file of a few hundred
// bytes: extra tags, a width of 65536 or a length of 65536, the first values a 16-bit field cannot
// hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutDecision,
    testing::Values(LayoutCase{"EndPlusEstimateJustBelowLimit", 4294967000u, 294, false, 1000, 1000,
                               false},
                    LayoutCase{"EndPlusEstimateAtLimit", 4294967000u, 295, false, 1000, 1000, true},
                    LayoutCase{"DataAloneAtLimit", 4294967295u, 0, false, 1000, 1000, true},
                    LayoutCase{"DataBeyond4GiB", 5000000000u, 500, false, 1000, 1000, true},
                    LayoutCase{"SmallFile", 16, 396, false, 1000, 1000, false},
                    LayoutCase{"ExtraTagsOnFirstDirectory", 16, 396, true, 1000, 1000, true},
                    LayoutCase{"Width65535", 16, 396, false, 65535, 65535, false},
                    LayoutCase{"Width65536", 16, 396, false, 65536, 100, true},
                    LayoutCase{"Length65536", 16, 396, false, 100, 65536, true}),
    test::CaseName());

// One row for EstimateDirectoryBytes: the figures of the directories in the file and the byte
// total they must give.
struct EstimateCase {
  const char* name;
  std::vector<DirectorySizeFigures> directories;
  // 32 bits wide like the function's result, so a row can state the wrapped sum.
  uint32_t expected;
};

class Estimate : public testing::TestWithParam<EstimateCase> {};

// The total is kept in 32 bits on purpose of this table: a caller must expect a huge tile count to
// come out as a small number and not as an error.
TEST_P(Estimate, SumsInThirtyTwoBits) {
  EXPECT_EQ(EstimateDirectoryBytes(GetParam().directories), GetParam().expected);
}

// A directory costs 16 bytes per tile, its three other figures, 3 and a flat 396. OneLevel gives
// 192 + 100 + 5 + 3 + 396 = 696; LevelAndStrip gives 300 + 23 + 792 = 1115; with no directory even
// the flat part falls away.
INSTANTIATE_TEST_SUITE_P(
    Cases, Estimate,
    testing::Values(EstimateCase{"NoDirectory", {}, 0},
                    EstimateCase{"OneLevel", {{12, 100, 0, 5}}, 16 * 12 + 100 + 5 + 3 + 396},
                    EstimateCase{"LevelAndStrip",
                                 {{12, 100, 0, 5}, {0, 20, 0, 0}},
                                 (16 * 12 + 100 + 5 + 3) + (20 + 3) + 2 * 396},
                    // 16 x 2^28 tiles is 2^32: it wraps to nothing.
                    EstimateCase{"WrapsAround", {{1 << 28, 0, 0, 0}}, 3 + 396}),
    test::CaseName());

// ---- Writing files -----------------------------------------------------------------------

void writeFile(const std::string& path, const std::vector<DirectoryLayout>& layouts) {
  // The ASSERT macros in this helper leave the helper and not the test that called it. After a
  // failure here the test is marked failed but runs on, against a file that may be missing or
  // incomplete.
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  test::WriteImages(file, layouts);
  // The result of the close matters as much as the writes: a failure while storing is reported
  // here, so a file is worth reading back when this is 0.
  ASSERT_EQ(CloseTiffFile(file), 0);
}

// Bytes per value of a type as tiffdump names it. ASCII and BYTE take the fallback of 1, and so
// would a type name this function does not know, which then shows up as a size mismatch in the
// Entries test.
int typeBytes(const std::string& type) {
  if (type == "SHORT") return 2;
  if (type == "LONG") return 4;
  if (type == "LONG8" || type == "RATIONAL") return 8;
  return 1;
}

// Puts the low `size` bytes of the values one after the other, lowest byte first: 1000 with size 2
// gives E8 03. Higher bytes are dropped silently, so size must suit the values.
std::vector<uint8_t> littleEndian(const std::vector<uint64_t>& values, int size) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

// The bytes an entry's value must have: numbers as tiffdump decoded them, texts and
// rationals as the test set them.
std::vector<uint8_t> expectedValueBytes(const DumpEntry& e, const DirectoryLayout& layout) {
  // The text comes from the layout because tiffdump prints an escaped form of it. The closing NUL
  // belongs to the value and to its count: "abc" gives 4 bytes. A tag the layout does not hold
  // makes at() throw, which fails the test.
  if (e.type == "ASCII") {
    std::string text = layout.texts.at(e.tag);
    std::vector<uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
  }
  // A rational travels through extraTags as one 64-bit number with the numerator in the low half
  // and the denominator in the high half, so (1 << 32) | 40000 is stored as 40000 and then 1.
  if (e.type == "RATIONAL") {
    const auto packed = static_cast<uint64_t>(layout.extraTags.at(e.tag));
    return littleEndian({packed & 0xFFFFFFFFu, packed >> 32}, 4);
  }
  // These bytes derive from the same file that they are compared with, so they prove placement and
  // padding but not that the number itself is right. Tests that care about a number check it
  // separately.
  return littleEndian(test::Numbers(e.values), typeBytes(e.type));
}

// What one directory entry must look like in the file, apart from its value.
struct Expected {
  int tag;
  const char* type;
  // Number of values, not bytes: three SHORTs count 3 and take 6 bytes, a text counts its
  // characters and the NUL.
  uint64_t count;
  // True when the value sits in the entry itself, false when the entry holds an offset to it.
  bool inlineValue;
};

// One file with a single directory: its layout, the container it must lead to, and the entries to
// look for.
struct EntryCase {
  const char* name;
  DirectoryLayout layout;
  bool bigTiff;
  std::vector<Expected> entries;
  // Tags that must not appear at all, so that a field the layout leaves unset is not written with
  // some default.
  std::vector<int> absent;
};

class Entries : public testing::TestWithParam<EntryCase> {};

// Two independent views are compared: tiffdump's listing gives type, count and decoded numbers,
// while the raw bytes of the entry tell where the value lies, which the listing does not show.
TEST_P(Entries, HaveTheirTypeCountAndPlacement) {
  const EntryCase& c = GetParam();
  test::ScratchDir dir;
  const std::string path = dir.file("entries.tif");
  writeFile(path, {c.layout});
  const Dump dump = test::RunTiffDump(path);
  ASSERT_EQ(dump.directories.size(), 1u);
  EXPECT_EQ(dump.bigTiff, c.bigTiff);
  const DumpDirectory& d = dump.directories[0];
  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  // The room in an entry's value field decides the placement: a value of up to 4 bytes stays
  // inline in a classic file, of up to 8 in BigTIFF.
  const size_t fieldBytes = c.bigTiff ? 8 : 4;

  for (const Expected& x : c.entries) {
    SCOPED_TRACE("tag " + std::to_string(x.tag));
    const DumpEntry* e = d.find(x.tag);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, x.type);
    EXPECT_EQ(e->count, x.count);
    const test::RawEntry raw = test::ReadRawEntry(bytes, d.offset, c.bigTiff, x.tag);
    ASSERT_TRUE(raw.found);
    const std::vector<uint8_t> value = expectedValueBytes(*e, c.layout);
    // Checked before the bytes are compared, so that a wrong count or a text of another length is
    // reported as such and not as a difference in content.
    ASSERT_EQ(value.size(), x.count * static_cast<uint64_t>(typeBytes(x.type)));
    if (x.inlineValue) {
      // Left-aligned in the value field, the rest zero.
      std::vector<uint8_t> field = value;
      // The width 1000 as a classic SHORT gives E8 03 00 00. Stray bytes behind a short value
      // would fail the comparison.
      field.resize(fieldBytes, 0);
      EXPECT_EQ(raw.field, field);
    } else {
      const uint64_t at = raw.fieldAsOffset();
      // Must hold before the comparison below, which would otherwise read past the end of the
      // buffer when the offset is wrong.
      ASSERT_LE(at + value.size(), bytes.size());
      // Out-of-line values follow their directory; one lying in front of it, among the image data,
      // is an error even if its bytes match.
      EXPECT_GT(at, d.offset);
      EXPECT_TRUE(std::equal(value.begin(), value.end(), bytes.begin() + static_cast<long>(at)));
    }
  }
  for (int tag : c.absent) EXPECT_EQ(d.find(tag), nullptr) << "tag " << tag;
  // Ascending tag order in the file.
  for (size_t i = 1; i < d.entries.size(); ++i) {
    // Strictly less, so a tag written twice fails here as well.
    EXPECT_LT(d.entries[i - 1].tag, d.entries[i].tag);
  }
}

// A colour level cut into 256-pixel tiles: 1000 x 700 makes 4 x 3 = 12 tiles, so both tile tables
// are too long to be inline. It has no extra tags and therefore stays classic.
DirectoryLayout rgbLevel() {
  DirectoryLayout s;
  s.width = 1000;
  s.length = 700;
  s.samples = 3;
  s.compression = 7;
  s.photometric = 6;
  s.tile = 256;
  // Zero is a value to write and not the same as unset, which is -1: the table expects tag 254 for
  // this layout.
  s.newSubfileType = 0;
  // Chosen around the 4-byte limit: "abc" and its NUL just fit, while "seven77" takes 8 bytes and
  // must go out of line. The same text is inline in a BigTIFF file.
  s.texts = {{tifftag::kArtist, "abc"}, {tifftag::kImageDescription, "seven77"}};
  return s;
}

// A small image, 200 x 100, inside one 256-pixel tile. Its extra tags alone make the file BigTIFF,
// which widens the fields and moves the inline limit to 8 bytes.
DirectoryLayout qptiffLikeSingleTile() {
  DirectoryLayout s;
  s.width = 200;
  s.length = 100;
  s.samples = 3;
  s.compression = 7;
  s.photometric = 2;
  s.tile = 256;
  // The three rationals are packed with the denominator in the high half: both resolutions are
  // 40000/1 and the X position is 2035503359/4294967295. That last one has its top bit set and is
  // negative as an int64_t, so it must be unpacked as unsigned, or its denominator is lost.
  s.extraTags = {{tifftag::kXResolution, (int64_t{1} << 32) | 40000},
                 {tifftag::kYResolution, (int64_t{1} << 32) | 40000},
                 {tifftag::kXPosition, static_cast<int64_t>(0xFFFFFFFF795350FFull)},
                 {tifftag::kResolutionUnit, 3},
                 {tifftag::kSMinSampleValue, 27},
                 {tifftag::kSMaxSampleValue, 254}};
  // With their NULs the texts take 8, 16, 20 and 15 bytes, so the first one exactly fills a
  // BigTIFF value field and the others go out of line.
  s.texts = {{tifftag::kImageDescription, "seven77"},
             {tifftag::kSoftware, "PerkinElmer-QPI"},
             {tifftag::kDateTime, "2020:06:12 08:35:23"},
             {tifftag::kSecondaryDescription, "FullResolution"}};
  return s;
}

// The same fields change type with the container: sizes are SHORT in the classic rows and LONG in
// the BigTIFF rows, offsets and byte counts LONG and LONG8. Placement follows from count times
// size: 12 LONGs are 48 bytes and go out, one is 4 bytes and stays in, three LONGs are 12 bytes
// and overflow even the 8-byte field.
INSTANTIATE_TEST_SUITE_P(
    Cases, Entries,
    testing::Values(EntryCase{"ClassicRgbLevel",
                              rgbLevel(),
                              false,
                              {{254, "LONG", 1, true},
                               {256, "SHORT", 1, true},
                               {257, "SHORT", 1, true},
                               {258, "SHORT", 3, false},  // 6 bytes
                               {259, "SHORT", 1, true},
                               {262, "SHORT", 1, true},
                               {270, "ASCII", 8, false},  // 7 characters do not fit 4 bytes
                               {277, "SHORT", 1, true},
                               {284, "SHORT", 1, true},
                               {315, "ASCII", 4, true},  // 3 characters and NUL fit
                               {322, "SHORT", 1, true},
                               {323, "SHORT", 1, true},
                               {324, "LONG", 12, false},
                               {325, "LONG", 12, false}},
                              {273, 274, 278, 279, 285, 305, 306, 317, 9270, 32997}},
                    EntryCase{
                        "ClassicSingleGreyTileIsInline",
                        test::GreySingleTile(),
                        false,
                        {{258, "SHORT", 1, true}, {324, "LONG", 1, true}, {325, "LONG", 1, true}},
                        {254, 270, 315}},
                    EntryCase{"ClassicWidth65535IsShort",
                              test::StripOfWidth(65535),
                              false,
                              {{256, "SHORT", 1, true},
                               {273, "LONG", 1, true},
                               {278, "SHORT", 1, true},
                               {279, "LONG", 1, true}},
                              {322, 323, 324, 325}},
                    EntryCase{"Width65536IsLongAndBigTiffWithLong8Strip",
                              test::StripOfWidth(65536),
                              true,
                              {{256, "LONG", 1, true},
                               {258, "LONG", 1, true},
                               {273, "LONG8", 1, true},
                               {278, "LONG", 1, true},
                               {279, "LONG8", 1, true}},
                              {322, 323, 324, 325}},
                    EntryCase{"BigTiffExtraTags",
                              qptiffLikeSingleTile(),
                              true,
                              {{258, "LONG", 3, false},  // 12 bytes
                               {270, "ASCII", 8, true},  // 7 characters fit 8 bytes
                               {282, "RATIONAL", 1, true},
                               {283, "RATIONAL", 1, true},
                               {286, "RATIONAL", 1, true},
                               {296, "LONG", 1, true},
                               {305, "ASCII", 16, false},
                               {306, "ASCII", 20, false},
                               {322, "LONG", 1, true},
                               {323, "LONG", 1, true},
                               {324, "LONG8", 1, true},
                               {325, "LONG8", 1, true},
                               {340, "BYTE", 3, true},
                               {341, "BYTE", 3, true},
                               {9270, "ASCII", 15, false}},
                              {254, 273, 274, 315, 32997}}),
    test::CaseName());

// Pins the numbers themselves, which the table above cannot do because it takes them from the
// listing. TEST makes a plain suite here, separate from the parameterised one of the same name.
TEST(Entries, SampleRangeBytesAreFixed) {
  test::ScratchDir dir;
  const std::string path = dir.file("range.tif");
  writeFile(path, {qptiffLikeSingleTile()});
  // A copy and not a reference: the Dump that owns the directory is a temporary and is gone after
  // this statement.
  const DumpDirectory d = test::RunTiffDump(path).directories.at(0);
  // The layout gives one number per tag, but the file holds three bytes. The two tags differ in
  // shape: 0, 0, 27 for the minimum and 254 in all three places for the maximum.
  EXPECT_EQ(test::Numbers(d.find(340)->values), (std::vector<uint64_t>{0, 0, 27}));
  EXPECT_EQ(test::Numbers(d.find(341)->values), (std::vector<uint64_t>{254, 254, 254}));
}

// Walks the out-of-line values with a running offset. Any gap, overlap or change of order shifts
// the expected position and fails at the first value concerned.
TEST(Entries, OutOfLineValuesFollowInTheirOrderWithoutGaps) {
  DirectoryLayout s;
  // 500 x 200 with 256-pixel tiles makes two tiles, enough to push both tables out of line: two
  // LONGs are 8 bytes.
  s.width = 500;
  s.length = 200;
  s.samples = 3;
  s.compression = 1;
  s.tile = 256;
  // All six texts are longer than 3 characters, so in a classic file they all go out of line and
  // take part in the order.
  s.texts = {{tifftag::kPageName, "page-name"},
             {tifftag::kImageDescription, "a description"},
             {tifftag::kSecondaryDescription, "second text"},
             {tifftag::kArtist, "the artist"},
             {tifftag::kSoftware, "some software"},
             {tifftag::kDateTime, "2020:06:12 08:35:23"}};
  // The second directory has a single value that does not fit its entry, the 17 characters and NUL
  // of this text, which keeps the sum for the end of the file simple.
  DirectoryLayout strip = test::StripOfWidth(10);
  strip.texts = {{tifftag::kImageDescription, "strip description"}};
  test::ScratchDir dir;
  const std::string path = dir.file("order.tif");
  writeFile(path, {s, strip});
  const Dump dump = test::RunTiffDump(path);
  ASSERT_EQ(dump.directories.size(), 2u);
  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  const DumpDirectory& d = dump.directories[0];

  // A classic directory is a 2-byte entry count, 12 bytes per entry and the 4-byte offset of the
  // next directory; the first value starts right behind that.
  uint64_t expectedAt = d.offset + 2 + 12 * d.entries.size() + 4;
  // The order of the values is not the order of the tags: bits per sample and the tile tables come
  // first, then the texts in a sequence of their own, with 285 before 270 and 9270 before 315.
  for (int tag : {258, 324, 325, 285, 270, 9270, 315, 305, 306}) {
    SCOPED_TRACE("tag " + std::to_string(tag));
    const test::RawEntry raw = test::ReadRawEntry(bytes, d.offset, false, tag);
    ASSERT_TRUE(raw.found);
    EXPECT_EQ(raw.fieldAsOffset(), expectedAt);
    // No padding is added to reach an even offset: "the artist" and its NUL are 11 bytes, and the
    // next value must follow directly.
    expectedAt += d.find(tag)->count * static_cast<uint64_t>(typeBytes(d.find(tag)->type));
  }
  // The next block starts right after this one's values; the file ends with the last block.
  EXPECT_EQ(d.next, expectedAt);
  // The link in the first directory and the place where tiffdump found the second must agree with
  // the same running offset.
  EXPECT_EQ(dump.directories[1].offset, expectedAt);
  const DumpDirectory& last = dump.directories[1];
  EXPECT_EQ(last.next, 0u);
  // The 18 bytes are the description and its NUL; the directory's other values are inline, and
  // nothing may trail behind.
  EXPECT_EQ(bytes.size(), last.offset + 2 + 12 * last.entries.size() + 4 + 18);
}

// ---- Header and chain ----------------------------------------------------------------------

struct HeaderCase {
  // The start of a file in one of the two containers, as far as it is the same whatever the file
  // holds.
  const char* name;
  DirectoryLayout first;
  std::vector<uint8_t> start;  // bytes 0 to 7 before the offset
  // Width of the first directory's offset: 4 bytes in a classic header, 8 in a BigTIFF one.
  int offsetBytes;
};

class Header : public testing::TestWithParam<HeaderCase> {};

// The header is compared as a whole with the fixed start plus the offset that tiffdump reports, so
// both the container's mark and the final position of the directory are covered.
TEST_P(Header, PointsAtTheFirstDirectory) {
  const HeaderCase& c = GetParam();
  test::ScratchDir dir;
  const std::string path = dir.file("header.tif");
  writeFile(path, {c.first});
  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  const Dump dump = test::RunTiffDump(path);
  ASSERT_FALSE(dump.directories.empty());
  std::vector<uint8_t> expected = c.start;
  const std::vector<uint8_t> offset = littleEndian({dump.directories[0].offset}, c.offsetBytes);
  expected.insert(expected.end(), offset.begin(), offset.end());
  // Both containers keep 16 bytes in front of the data. A classic header fills 4 + 4 of them and
  // the other 8 must be zero; a BigTIFF header fills 8 + 8.
  expected.resize(16, 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Header,
    testing::Values(HeaderCase{"Classic", test::GreySingleTile(), {0x49, 0x49, 0x2A, 0x00}, 4},
                    HeaderCase{"BigTiff",
                               qptiffLikeSingleTile(),
                               {0x49, 0x49, 0x2B, 0x00, 0x08, 0x00, 0x00, 0x00},
                               8}),
    test::CaseName());

// An order given to the close, and the image widths a reader must then meet one after the other.
struct ChainCase {
  const char* name;
  std::vector<int32_t> order;  // empty: creation order
  std::vector<uint32_t> widths;
};

class Chain : public testing::TestWithParam<ChainCase> {};

// Three strip images that differ in width serve as markers: the widths seen while following the
// chain show the order of the directories.
TEST_P(Chain, LibtiffWalksTheDirectoriesInOrder) {
  const ChainCase& c = GetParam();
  test::ScratchDir dir;
  const std::string path = dir.file("chain.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  test::WriteImages(file, {test::StripOfWidth(100), test::StripOfWidth(200), test::StripOfWidth(300)});
  // The order is an argument of the close, so it can be chosen after all images have been written.
  // Without one the directories are linked as they were created.
  ASSERT_EQ(CloseTiffFile(file, c.order.empty() ? nullptr : &c.order), 0);

  test::TiffPtr tiff = test::OpenWithLibtiff(path);
  ASSERT_TRUE(tiff);
  std::vector<uint32_t> widths;
  // Opening has already loaded the first directory, hence the loop reads the width before it moves
  // on. It ends when libtiff has no further directory to load.
  do {
    uint32_t width = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    widths.push_back(width);
  } while (TIFFReadDirectory(tiff.get()) == 1);
  EXPECT_EQ(widths, c.widths);
  // The last directory must end the chain with 0; a leftover link would send a reader on to
  // something else.
  EXPECT_EQ(test::RunTiffDump(path).directories.back().next, 0u);
}

// The list names the directories in the order they are to appear: {2, 0, 1} gives 300, 100, 200.
// Read the other way, as the new place of each directory, it would give 200, 300, 100, so the row
// tells the two meanings apart.
INSTANTIATE_TEST_SUITE_P(Cases, Chain,
                         testing::Values(ChainCase{"CreationOrder", {}, {100, 200, 300}},
                                         ChainCase{"GivenOrder", {2, 0, 1}, {300, 100, 200}}),
                         test::CaseName());

// ---- Tiles ---------------------------------------------------------------------------------

constexpr int32_t kTile = 16;

// Pixels that differ from tile to tile, so that a swapped table entry shows when decoded. The
// largest value is 5 * 40 + 18 = 218, which fits a byte, so no two of the six tiles become equal
// by wrapping.
std::vector<uint8_t> tilePixels(int index) {
  std::vector<uint8_t> pixels(kTile * kTile);
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<uint8_t>(index * 40 + (i % 7) * 3);
  }
  return pixels;
}

// How the tiles of one run reach the writer: their compression and who encodes them.
struct ArrivalCase {
  const char* name;
  int32_t compression;
  bool preEncoded;  // through StoreEncodedTile rather than WriteTiffTile
};

class TileArrival : public testing::TestWithParam<ArrivalCase> {};

// Tiles arrive out of order, as they may from parallel encoders. The table must still be ordered
// by position, which libtiff checks by decoding each index and, where offsets are known, the dump
// checks directly.
TEST_P(TileArrival, EveryTableEntryPointsAtItsOwnTile) {
  const ArrivalCase& c = GetParam();
  DirectoryLayout layout;
  layout.width = 40;  // 3 x 2 tiles, the last column and row partly outside the image
  layout.length = 20;
  layout.samples = 1;
  layout.photometric = 1;
  layout.compression = c.compression;
  layout.tile = kTile;
  test::ScratchDir dir;
  const std::string path = dir.file("arrival.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  test::WriteImages(file, {layout});

  // Row-major tile numbers in the order they are handed over; the last tile of the image comes
  // before the first.
  const int arrival[] = {4, 1, 5, 0, 3, 2};
  // The -1 marks a tile without an offset. Left in place it would become a huge unsigned number
  // further down and fail the comparison.
  std::vector<int64_t> offsets(6, -1);
  int64_t previous = 0;
  for (int index : arrival) {
    const std::vector<uint8_t> pixels = tilePixels(index);
    // For tile 5 this gives x = 35 and y = 21. Row 21 is already below the 20 rows of the image
    // but still inside the tile, so a position is judged by the tile grid and not by the image
    // size.
    const int32_t x = (index % 3) * kTile + 3;  // any pixel inside the tile selects it
    const int32_t y = (index / 3) * kTile + 5;
    if (c.preEncoded) {
      std::vector<uint8_t> bytes = pixels;
      // The caller must deliver bytes in the directory's compression. For the uncompressed case
      // the pixels already are, for LZW they are encoded here first.
      if (c.compression == 5) {
        // Twice the pixel size leaves room for data that LZW makes larger; the buffer is cut to
        // the encoded length afterwards, since the stored byte count comes from it.
        bytes.assign(2 * pixels.size(), 0);
        const int64_t n = LzwEncode(pixels.data(), static_cast<int64_t>(pixels.size()),
                                    bytes.data(), static_cast<int64_t>(bytes.size()));
        ASSERT_GT(n, 0);
        bytes.resize(static_cast<size_t>(n));
      }
      StoreEncodedTile(file, 0, x, y, bytes.data(), static_cast<int32_t>(bytes.size()));
    } else {
      // This way in takes plain pixels, encodes them as the directory says and returns the offset
      // where the tile landed.
      offsets[static_cast<size_t>(index)] = WriteTiffTile(file, 0, x, y, pixels.data());
      // Data lands in arrival order, each tile behind the one before.
      EXPECT_GT(offsets[static_cast<size_t>(index)], previous);
      previous = offsets[static_cast<size_t>(index)];
    }
  }
  ASSERT_EQ(CloseTiffFile(file), 0);

  // Offsets are collected just in the runs that encode through the writer; the other runs rely on
  // the decoding below.
  if (!c.preEncoded) {
    const DumpDirectory d = test::RunTiffDump(path).directories.at(0);
    std::vector<uint64_t> expected(offsets.begin(), offsets.end());
    EXPECT_EQ(test::Numbers(d.find(324)->values), expected);
  }
  test::TiffPtr tiff = test::OpenWithLibtiff(path);
  ASSERT_TRUE(tiff);
  ASSERT_EQ(TIFFNumberOfTiles(tiff.get()), 6u);
  for (int index = 0; index < 6; ++index) {
    // A full 16 x 16 tile is decoded even at the right and lower edge, so the part outside the
    // image must come back as it was given.
    std::vector<uint8_t> decoded(kTile * kTile);
    ASSERT_EQ(TIFFReadEncodedTile(tiff.get(), static_cast<uint32_t>(index), decoded.data(),
                                  static_cast<tmsize_t>(decoded.size())),
              static_cast<tmsize_t>(decoded.size()));
    EXPECT_EQ(decoded, tilePixels(index)) << "tile " << index;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TileArrival,
                         testing::Values(ArrivalCase{"UncompressedEncodedByWriter", 1, false},
                                         ArrivalCase{"LzwEncodedByWriter", 5, false},
                                         ArrivalCase{"UncompressedStoredAsGiven", 1, true},
                                         ArrivalCase{"LzwStoredAsGiven", 5, true}),
                         test::CaseName());

// The kind of image, and the sample value that stands for a tile nobody supplied.
struct BlankCase {
  const char* name;
  int32_t samples;
  int32_t compression;
  int32_t photometric;
  // Adds a tag that turns the file into BigTIFF, so that the blank tile is tried in that container
  // too.
  bool extraTags;
  int expected;  // every sample of a tile that never arrives
};

class BlankTiles : public testing::TestWithParam<BlankCase> {};

// One tile of six is written, and the rest must still decode to full size. That needs a real blank
// tile in the directory's own format, because a reader looks up an offset and a length for every
// position.
TEST_P(BlankTiles, DecodeToWhiteOrBlackAtTheTileSize) {
  const BlankCase& c = GetParam();
  DirectoryLayout layout;
  layout.width = 300;  // 3 x 2 tiles of 128
  layout.length = 200;
  layout.samples = c.samples;
  layout.compression = c.compression;
  layout.photometric = c.photometric;
  layout.tile = 128;
  if (c.extraTags) layout.extraTags = {{tifftag::kResolutionUnit, 3}};
  test::ScratchDir dir;
  const std::string path = dir.file("blank.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  test::WriteImages(file, {layout});
  const std::vector<uint8_t> grey(128 * 128 * static_cast<size_t>(c.samples), 0x80);
  // Position (128, 0) is tile 1, so a missing tile comes before it and four come after it.
  ASSERT_GT(WriteTiffTile(file, 0, 128, 0, grey.data()), 0);
  ASSERT_EQ(CloseTiffFile(file), 0);

  const DumpDirectory d = test::RunTiffDump(path).directories.at(0);
  const std::vector<uint64_t> offsets = test::Numbers(d.find(324)->values);
  ASSERT_EQ(offsets.size(), 6u);
  // The five missing tiles share one stored blank, so their table entries hold the same offset; a
  // sparse image costs one tile and not five.
  for (size_t i : {2u, 3u, 4u, 5u}) EXPECT_EQ(offsets[i], offsets[0]);
  EXPECT_NE(offsets[1], offsets[0]);

  test::TiffPtr tiff = test::OpenWithLibtiff(path);
  ASSERT_TRUE(tiff);
  // Asks libtiff to turn the decoded YCbCr into RGB. It must come before the tile size is queried,
  // because the mode decides in what form and size the samples are delivered.
  if (c.photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tiff.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  ASSERT_EQ(TIFFTileSize(tiff.get()), static_cast<tmsize_t>(grey.size()));
  for (uint32_t tile = 0; tile < 6; ++tile) {
    std::vector<uint8_t> decoded(grey.size());
    ASSERT_EQ(TIFFReadEncodedTile(tiff.get(), tile, decoded.data(),
                                  static_cast<tmsize_t>(decoded.size())),
              static_cast<tmsize_t>(decoded.size()));
    const std::vector<uint8_t> expected(decoded.size(),
                                        static_cast<uint8_t>(tile == 1 ? 0x80 : c.expected));
    // One step of difference is allowed for the rounding of JPEG and of the colour conversion.
    EXPECT_LE(test::MaxDifference(decoded, expected), 1) << "tile " << tile;
  }
}

// Three-sample images get white and single-sample images black, whatever the compression. Both
// JPEG colour forms are listed because white has different sample values in YCbCr and in RGB.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlankTiles,
    testing::Values(BlankCase{"YCbCrJpegIsWhite", 3, 7, PHOTOMETRIC_YCBCR, false, 255},
                    BlankCase{"RgbColourSpaceJpegIsWhite", 3, 7, PHOTOMETRIC_RGB, true, 255},
                    BlankCase{"GreyJpegIsBlack", 1, 7, PHOTOMETRIC_MINISBLACK, false, 0},
                    BlankCase{"RgbLzwIsWhite", 3, 5, PHOTOMETRIC_RGB, false, 255},
                    BlankCase{"GreyUncompressedIsBlack", 1, 1, PHOTOMETRIC_MINISBLACK, false, 0}),
    test::CaseName());

// Growing adds a column, which changes the row-major number of the tiles below the first row. An
// entry stored before the change must move along with its tile.
TEST(TileGrid, GrowsToTheTileBeyondItAndKeepsEveryEntry) {
  DirectoryLayout layout;
  layout.width = 1000;  // 4 x 3 tiles of 256
  layout.length = 700;
  layout.samples = 1;
  layout.photometric = 1;
  layout.tile = 256;
  test::ScratchDir dir;
  const std::string path = dir.file("grow.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  test::WriteImages(file, {layout});
  TileGrid grid;
  ASSERT_TRUE(FindTileGrid(file, 0, &grid));
  EXPECT_EQ(grid.tilesAcross, 4);
  EXPECT_EQ(grid.tilesDown, 3);

  const std::vector<uint8_t> pixels(256 * 256, 0x33);
  const int64_t inner = WriteTiffTile(file, 0, 256, 256, pixels.data());  // column 1, row 1
  // The grid has columns 0 to 3 and x = 1024 falls into column 4, so the tile is refused until the
  // grid has grown.
  EXPECT_EQ(WriteTiffTile(file, 0, 1024, 0, pixels.data()), -1) << "outside the grid";
  // The arguments are a pixel position, like those of the tile calls: 1024 / 256 = 4 needs five
  // columns, while row 0 leaves the number of rows alone.
  GrowTileGrid(file, 0, 1024, 0);
  ASSERT_TRUE(FindTileGrid(file, 0, &grid));
  EXPECT_EQ(grid.tilesAcross, 5);
  EXPECT_EQ(grid.tilesDown, 3);
  const int64_t beyond = WriteTiffTile(file, 0, 1024, 0, pixels.data());
  GrowTileGrid(file, 0, 0, 0);  // never shrinks
  ASSERT_TRUE(FindTileGrid(file, 0, &grid));
  EXPECT_EQ(grid.tilesAcross, 5);
  ASSERT_EQ(CloseTiffFile(file), 0);

  const DumpDirectory d = test::RunTiffDump(path).directories.at(0);
  // The grid may be wider than the image: the width tag keeps its 1000 although the tables now
  // describe five columns.
  EXPECT_EQ(test::Numbers(d.find(256)->values), (std::vector<uint64_t>{1000}));
  const std::vector<uint64_t> offsets = test::Numbers(d.find(324)->values);
  ASSERT_EQ(offsets.size(), 15u);
  // Tile 0 was never written, so its entry gives the offset of the shared blank tile.
  const uint64_t blank = offsets[0];
  for (size_t i = 0; i < offsets.size(); ++i) {
    // The inner tile was number 1 * 4 + 1 = 5 when stored and is 1 * 5 + 1 = 6 in the grown grid.
    // The tile in the new column of row 0 is number 4.
    const uint64_t expected = i == 6   ? static_cast<uint64_t>(inner)
                              : i == 4 ? static_cast<uint64_t>(beyond)
                                       : blank;
    EXPECT_EQ(offsets[i], expected) << "entry " << i;
  }
  // libtiff still opens the file and reads the image's own tiles.
  test::TiffPtr tiff = test::OpenWithLibtiff(path);
  ASSERT_TRUE(tiff);
}

// ---- Strips ----------------------------------------------------------------------------------

struct StripCase {
  // One encoding of a 120 x 80 colour image held in a single strip.
  const char* name;
  int32_t compression;
  int32_t photometric;
  int32_t predictor;
  bool extraTags;  // makes the file BigTIFF
  // Largest difference allowed per sample: 0 for the lossless rows, 16 for JPEG.
  int tolerance;
};

class Strips : public testing::TestWithParam<StripCase> {};

TEST_P(Strips, LibtiffReadsTheStripBack) {
  const StripCase& c = GetParam();
  DirectoryLayout layout;
  layout.width = 120;
  layout.length = 80;
  layout.samples = 3;
  layout.compression = c.compression;
  layout.photometric = c.photometric;
  layout.predictor = c.predictor;
  if (c.extraTags) layout.extraTags = {{tifftag::kResolutionUnit, 3}};
  // The untouched copy is what the decoded strip is compared with; the writer gets a second one
  // that it may change.
  const std::vector<uint8_t> original = test::Gradient(120, 80, 3, 4);
  std::vector<uint8_t> pixels = original;  // the predictor works in place

  test::ScratchDir dir;
  const std::string path = dir.file("strip.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  // The directory is left open here, because the strip goes into the directory under construction;
  // without one WriteTiffStrip returns -1.
  test::DefineDirectory(file, layout);
  ASSERT_EQ(WriteTiffStrip(file, pixels.data(), static_cast<int32_t>(pixels.size())), 0);
  // The -1 is expected at this point and does not spoil the file: the close still returns 0 and
  // libtiff finds the image.
  EXPECT_EQ(WriteTiffDirectory(file), -1);
  ASSERT_EQ(CloseTiffFile(file), 0);

  test::TiffPtr tiff = test::OpenWithLibtiff(path);
  ASSERT_TRUE(tiff);
  // The two must match in both directions: extra tags give BigTIFF, and a small image without them
  // stays classic.
  EXPECT_EQ(TIFFIsBigTIFF(tiff.get()) != 0, c.extraTags);
  if (c.photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tiff.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  std::vector<uint8_t> decoded(original.size());
  // The byte count is the full 120 * 80 * 3 = 28800; a short read is a failure even if the bytes
  // that arrived are right.
  ASSERT_EQ(
      TIFFReadEncodedStrip(tiff.get(), 0, decoded.data(), static_cast<tmsize_t>(decoded.size())),
      static_cast<tmsize_t>(decoded.size()));
  EXPECT_LE(test::MaxDifference(decoded, original), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Strips,
    testing::Values(StripCase{"ClassicUncompressed", 1, PHOTOMETRIC_RGB, 0, false, 0},
                    StripCase{"ClassicLzwWithPredictor", 5, PHOTOMETRIC_RGB, 2, false, 0},
                    StripCase{"ClassicLzw", 5, PHOTOMETRIC_RGB, 0, false, 0},
                    StripCase{"ClassicJpegYCbCr", 7, PHOTOMETRIC_YCBCR, 0, false, 16},
                    StripCase{"BigTiffUncompressed", 1, PHOTOMETRIC_RGB, 0, true, 0}),
    test::CaseName());

// ---- BigTIFF -----------------------------------------------------------------------------------

TEST(BigTiff, FirstDirectory65536WideIsReadByLibtiff) {
  DirectoryLayout layout;
  layout.width = 65536;  // 256 tiles across
  layout.length = 256;
  layout.samples = 1;
  layout.photometric = 1;
  layout.tile = 256;
  test::ScratchDir dir;
  const std::string path = dir.file("wide.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  // The width of the first directory makes the whole file BigTIFF, including the narrow strip
  // image behind it.
  test::WriteImages(file, {layout, test::StripOfWidth(50)});
  std::vector<uint8_t> first(256 * 256, 0x11), last(256 * 256, 0xEE);
  // The last tile goes in before the first. Pixel 65535 lies in column 255, the far end of the
  // table.
  ASSERT_GT(WriteTiffTile(file, 0, 65535, 0, last.data()), 0);
  ASSERT_GT(WriteTiffTile(file, 0, 0, 0, first.data()), 0);
  ASSERT_EQ(CloseTiffFile(file), 0);

  test::TiffPtr tiff = test::OpenWithLibtiff(path);
  ASSERT_TRUE(tiff);
  EXPECT_TRUE(TIFFIsBigTIFF(tiff.get()));
  uint32_t width = 0;
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width), 1);
  EXPECT_EQ(width, 65536u);
  EXPECT_EQ(TIFFNumberOfTiles(tiff.get()), 256u);
  // Tile 100 is not written, so it must read as the blank of a grey image, which is black.
  const std::vector<uint8_t> black(256 * 256, 0);
  const std::pair<uint32_t, const std::vector<uint8_t>*> tiles[] = {
      {0, &first}, {255, &last}, {100, &black}};
  for (const auto& [tile, expected] : tiles) {
    std::vector<uint8_t> decoded(256 * 256);
    ASSERT_EQ(TIFFReadEncodedTile(tiff.get(), tile, decoded.data(), 256 * 256), 256 * 256);
    EXPECT_EQ(decoded, *expected) << "tile " << tile;
  }
  // Moves on to the second directory. The reads that follow refer to the strip image.
  ASSERT_EQ(TIFFReadDirectory(tiff.get()), 1);
  std::vector<uint8_t> strip(50);
  ASSERT_EQ(TIFFReadEncodedStrip(tiff.get(), 0, strip.data(), 50), 50);
  // WriteImages fills strips with 0x5A, and a row of 50 grey pixels is 50 bytes.
  EXPECT_EQ(strip, std::vector<uint8_t>(50, 0x5A));
}

TEST(BigTiff, ExtraTagsAreReadByLibtiff) {
  DirectoryLayout level = qptiffLikeSingleTile();
  // Numerator 4294967295 and denominator 1432258699, a position of about 2.9987. Halves of full
  // 32-bit size show whether either is cut or taken as signed.
  level.extraTags[tifftag::kYPosition] = static_cast<int64_t>(0x555E888BFFFFFFFFull);
  // The helper makes a grey strip; the next lines turn it into RGB before it is written, so the
  // strip is 64 * 3 bytes long.
  DirectoryLayout strip = test::StripOfWidth(64);
  strip.samples = 3;
  strip.photometric = 2;
  strip.extraTags = {{tifftag::kXResolution, (int64_t{1} << 32) | 4},
                     {tifftag::kResolutionUnit, 3}};
  test::ScratchDir dir;
  const std::string path = dir.file("extra.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  test::WriteImages(file, {level, strip});
  // The picture covers the whole 256 x 256 tile although the image is 200 x 100, since the writer
  // takes complete tiles.
  const std::vector<uint8_t> pixels = test::Gradient(256, 256, 3, 5);
  ASSERT_GT(WriteTiffTile(file, 0, 0, 0, pixels.data()), 0);
  ASSERT_EQ(CloseTiffFile(file), 0);

  test::TiffPtr tiff = test::OpenWithLibtiff(path);
  ASSERT_TRUE(tiff);
  EXPECT_TRUE(TIFFIsBigTIFF(tiff.get()));
  float xResolution = 0, yResolution = 0, xPosition = 0, yPosition = 0;
  uint16_t unit = 0;
  // Points into memory that libtiff owns, so it must not be freed and is valid only while the file
  // is open on this directory.
  char* software = nullptr;
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &xResolution), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &yResolution), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_XPOSITION, &xPosition), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_YPOSITION, &yPosition), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &unit), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_SOFTWARE, &software), 1);
  EXPECT_FLOAT_EQ(xResolution, 40000.0f);
  EXPECT_FLOAT_EQ(yResolution, 40000.0f);
  // The X position is about 0.4739. The tolerances allow for libtiff handing out rationals as
  // single-precision floats.
  EXPECT_NEAR(xPosition, 2035503359.0 / 4294967295.0, 1e-6);
  EXPECT_NEAR(yPosition, 4294967295.0 / 1432258699.0, 1e-5);
  EXPECT_EQ(unit, RESUNIT_CENTIMETER);
  EXPECT_STREQ(software, "PerkinElmer-QPI");
  std::vector<uint8_t> decoded(pixels.size());
  ASSERT_EQ(
      TIFFReadEncodedTile(tiff.get(), 0, decoded.data(), static_cast<tmsize_t>(decoded.size())),
      static_cast<tmsize_t>(decoded.size()));
  EXPECT_LE(test::MaxDifference(decoded, pixels), 16);

  ASSERT_EQ(TIFFReadDirectory(tiff.get()), 1);
  ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &xResolution), 1);
  // The second directory has a resolution of its own, 4/1, so a value carried over from the first
  // one, 40000, would show.
  EXPECT_FLOAT_EQ(xResolution, 4.0f);
  std::vector<uint8_t> stripBytes(64 * 3);
  ASSERT_EQ(TIFFReadEncodedStrip(tiff.get(), 0, stripBytes.data(), 64 * 3), 64 * 3);
  EXPECT_EQ(stripBytes, std::vector<uint8_t>(64 * 3, 0x5A));
  const DumpDirectory d = test::RunTiffDump(path).directories.at(0);
  // tiffdump prints the closing NUL as a backslash and a zero, and those two characters are part
  // of the expected text.
  EXPECT_EQ(d.find(9270)->values, "FullResolution\\0");
}

// ---- Failures ------------------------------------------------------------------------------

std::string contents(const std::string& path) {
  // Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
  // cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file the writer cannot stream into gives no handle and is left as it was.
struct StreamFailureCase {
  // Which kind of unusable file is handed to OpenTiffStream.
  const char* name;
  bool opened;  // false: a File that holds nothing
};

class StreamFails : public testing::TestWithParam<StreamFailureCase> {};

TEST_P(StreamFails, GivesNoHandleAndLeavesTheFile) {
  test::ScratchDir dir;
  const std::string path = dir.file("read-only.tif");
  { std::ofstream(path) << "x"; }
  platform::File file;
  if (GetParam().opened)
    file = platform::openFile(path, platform::Access::kRead, platform::Creation::kExisting);
  // Confirms the setup: the read-only file did open, so the failure that follows is about its
  // access and not about a missing file.
  ASSERT_EQ(file.valid(), GetParam().opened);
  // A successful call does not reset errno, so it is cleared to make sure that a value found
  // afterwards was set by the attempt.
  errno = 0;
  EXPECT_EQ(OpenTiffStream(file), nullptr);
  EXPECT_NE(errno, 0) << "errno names why";
  // A stream that truncated the file before finding out that it cannot write would have lost this
  // byte.
  EXPECT_EQ(contents(path), "x");
  EXPECT_EQ(file.valid(), GetParam().opened) << "the caller's file is the caller's";
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamFails,
                         testing::Values(StreamFailureCase{"NoFile", false},
                                         StreamFailureCase{"ReadOnlyFile", true}),
                         test::CaseName());

// Calls that have a result must report -1 or false; for the ones without a checked result, the
// empty file at the end is the proof that they did nothing.
TEST(UnregisteredFile, EveryOperationDoesNothing) {
  test::ScratchDir dir;
  const platform::File file =
      platform::openFile(dir.file("stranger"), platform::Access::kReadWrite,
                         platform::Creation::kCreateNew);
  FILE* stranger = file.openStream();  // a stream the writer never registered
  ASSERT_NE(stranger, nullptr) << std::strerror(errno);
  std::vector<uint8_t> pixels(16 * 16 * 3, 1);
  EXPECT_EQ(SetTiffField(stranger, tifftag::kImageWidth, 16), -1);
  SetTiffText(stranger, tifftag::kArtist, "x");
  EXPECT_EQ(WriteTiffDirectory(stranger), -1);
  EXPECT_EQ(WriteTiffStrip(stranger, pixels.data(), static_cast<int32_t>(pixels.size())), -1);
  EXPECT_EQ(WriteTiffTile(stranger, 0, 0, 0, pixels.data()), -1);
  StoreEncodedTile(stranger, 0, 0, 0, pixels.data(), 10);
  GrowTileGrid(stranger, 0, 100, 100);
  EXPECT_FALSE(FindTileGrid(stranger, 0, nullptr));
  // Refusing also means not closing: the stream still belongs to the caller, who seeks in it and
  // closes it below.
  EXPECT_EQ(CloseTiffFile(stranger), -1);
  EXPECT_EQ(std::fseek(stranger, 0, SEEK_END), 0);
  EXPECT_EQ(std::ftell(stranger), 0) << "nothing was written";
  EXPECT_EQ(std::fclose(stranger), 0);
}

// The same calls on a registered file that has no directory yet. They must fail without failing
// the file for good through a system error, which the 0 in errorNumber shows at the end.
TEST(Misuse, CallsWithoutTheirDirectoryReturnMinusOne) {
  test::ScratchDir dir;
  const std::string path = dir.file("misuse.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> pixels(16, 1);
  EXPECT_EQ(WriteTiffDirectory(file), -1);
  EXPECT_EQ(WriteTiffStrip(file, pixels.data(), 16), -1);
  EXPECT_EQ(WriteTiffTile(file, 0, 0, 0, pixels.data()), -1);  // no directory 0 yet
  EXPECT_FALSE(FindTileGrid(file, 0, nullptr));
  // Without any directory the file cannot become a readable TIFF; no system call failed.
  TiffFailure failure;
  EXPECT_EQ(CloseTiffFile(file, nullptr, &failure), -1);
  EXPECT_STREQ(failure.step, "writing");
  // Zero tells this case from a full disk, which names the same step but carries an error number.
  EXPECT_EQ(failure.errorNumber, 0);
}

// The writer streams over duplicates of the caller's file: what the caller's file holds after
// the close is the whole TIFF file, and the file is still the caller's to read, sync and name.
TEST(Stream, TheCallersFileHoldsTheOutputAndStaysOpen) {
  // The test keeps its own handle next to the writer's stream and uses it after the stream is
  // gone.
  test::ScratchDir dir;
  const std::string path = dir.file("staged.tif");
  platform::File file =
      platform::openFile(path, platform::Access::kReadWrite, platform::Creation::kCreateNew);
  ASSERT_TRUE(file.valid()) << std::strerror(errno);
  FILE* stream = OpenTiffStream(file);
  ASSERT_NE(stream, nullptr);
  test::WriteImages(stream, {test::GreySingleTile(), test::StripOfWidth(10)});
  // The close ends the writer's stream but must leave the caller's handle open, as the next lines
  // check.
  ASSERT_EQ(CloseTiffFile(stream), 0);
  ASSERT_TRUE(file.valid());
  platform::FileInfo info;
  ASSERT_TRUE(file.info(&info)) << std::strerror(errno);
  const std::string written = contents(path);
  // The size seen through the handle equals what is read by name, so no output is left in a buffer
  // after the close.
  EXPECT_EQ(info.size, static_cast<int64_t>(written.size()));
  std::string head(4, '\0');
  ASSERT_TRUE(file.readAt(0, head.data(), head.size())) << "still open: " << std::strerror(errno);
  EXPECT_EQ(head, written.substr(0, 4));
  EXPECT_TRUE(file.dataSync()) << std::strerror(errno);
  EXPECT_EQ(test::RunTiffDump(path).directories.size(), 2u);
}

TEST(Misuse, OrderWithoutAValidIndexIsAFailure) {
  test::ScratchDir dir;
  const std::string path = dir.file("order.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  test::WriteImages(file, {test::StripOfWidth(10)});
  // The file has directory 0 alone, so neither index names a directory and the chain would be
  // empty.
  const std::vector<int32_t> order = {5, -1};
  EXPECT_EQ(CloseTiffFile(file, &order), -1);
}

TEST(Misuse, TileOutsideTheGridIsNotStored) {
  test::ScratchDir dir;
  const std::string path = dir.file("outside.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  // One tile of 256 pixels is the whole grid, so the valid pixel positions are 0 to 255 in both
  // directions.
  test::WriteImages(file, {test::GreySingleTile()});
  const std::vector<uint8_t> pixels(256 * 256, 0x77);
  StoreEncodedTile(file, 0, 256, 0, pixels.data(), static_cast<int32_t>(pixels.size()));
  // In C++ -1 / 256 is 0, so the tile number alone would pass for the first column; a negative
  // position has to be caught as such.
  StoreEncodedTile(file, 0, -1, 0, pixels.data(), static_cast<int32_t>(pixels.size()));
  EXPECT_EQ(WriteTiffTile(file, 0, 0, 256, pixels.data()), -1);
  // Directory 1 does not exist: a tile needs a known directory as well as a position inside its
  // grid.
  EXPECT_EQ(WriteTiffTile(file, 1, 0, 0, pixels.data()), -1);
  ASSERT_EQ(CloseTiffFile(file), 0);
  const DumpDirectory d = test::RunTiffDump(path).directories.at(0);
  ASSERT_EQ(d.find(324)->count, 1u);
  // Only the blank tile lies in front of the directory.
  EXPECT_EQ(d.offset, 16 + test::Numbers(d.find(325)->values).at(0));
}

}  // namespace
}  // namespace pyravert

namespace pyravert {
namespace {

// The file each sync ran on, as its identity: every one must be the output file.
std::mutex syncedLock;
// Filled by the sync hook and emptied by syncedFileIs; the lock lets the hook run on a thread
// other than the test's.
std::vector<platform::FileId> synced;  // guarded by syncedLock

// Stands in for the real data sync: notes which file it was given, then returns what FakeSync
// decides. If the file cannot be queried, an empty identity is noted, which is meant to match no
// real file.
int syncAndNoteTheFile(platform::File& file) {
  platform::FileInfo info;
  const platform::FileId id = file.info(&info) ? info.id : platform::FileId{};
  {
    // Held for the push alone, so that the sync itself runs without the lock.
    std::lock_guard<std::mutex> hold(syncedLock);
    synced.push_back(id);
  }
  return test::FakeSync::syncFile(file);
}

// Whether there were syncs and every one ran on the file `id`; forgets them.
bool syncedFileIs(const platform::FileId& id) {
  std::lock_guard<std::mutex> hold(syncedLock);
  // The check for emptiness is needed because all_of is true for an empty list, which would pass a
  // run that had no sync at all.
  const bool all =
      !synced.empty() && std::all_of(synced.begin(), synced.end(),
                                     [&id](const platform::FileId& s) { return s == id; });
  // Cleared for the next case, whose output is a different file with a different identity.
  synced.clear();
  return all;
}

// The data syncs that run while a large file grows run on the output file; a failed one fails
// the file (its error would otherwise be taken from the file's next sync, which then reports
// success), one that cannot sync the file at all does not.
TEST(TiffWriter, SyncWhileWritingRunsAndItsFailureFailsTheFile) {
  // EIO is a real loss of data and must fail the close; EINVAL means that the file does not
  // support syncing, and the close must still succeed.
  const struct {
    int error;
    int closeResult;
  } cases[] = {{0, 0}, {EIO, -1}, {EINVAL, 0}};
  for (const auto& c : cases) {
    test::FakeSync::reset(c.error);
    // Installed before the file is opened and removed after the close, so that the syncs made for
    // this file go through the hook.
    SetTiffDataSyncForTesting(syncAndNoteTheFile);
    test::ScratchDir dir;
    const std::string path = dir.file("large.tif");
    FILE* file = test::OpenTiffAt(path);
    ASSERT_NE(file, nullptr);
    // 40 tiles of 1 MiB are stored so that syncing starts while data is still being written; a
    // small file would leave the list empty.
    test::StoreLargeTiles(file, 40);  // past the first sync
    TiffFailure failure;
    EXPECT_EQ(CloseTiffFile(file, nullptr, &failure), c.closeResult) << "errno " << c.error;
    SetTiffDataSyncForTesting(nullptr);
    EXPECT_GE(test::FakeSync::calls.load(), 1) << "errno " << c.error;
    platform::FileInfo output;
    ASSERT_TRUE(platform::pathInfo(path, &output));
    // The hook saw a handle and this identity was found by path, so the comparison holds even if
    // the writer syncs through a duplicate of the handle.
    EXPECT_TRUE(syncedFileIs(output.id)) << "the syncs ran on the output file";
    if (c.closeResult != 0) {
      // The step tells a failed sync from a failed write, which is reported as "writing".
      EXPECT_STREQ(failure.step, "syncing");
      EXPECT_EQ(failure.errorNumber, c.error);
    }
  }
}

}  // namespace
}  // namespace pyravert
