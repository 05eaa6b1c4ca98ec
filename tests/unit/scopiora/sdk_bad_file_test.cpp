// Missing, truncated and damaged slide files are refused cleanly: InitImageFileFunc returns
// false and leaves the handle null, without reading outside the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "converter/source/scopiora_binding.h"
#include "tests/unit/scopiora/slide_fixture.h"

namespace scopiora_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Damages valid slides one field at a time and expects both the SDK and the slide maker's info
// command to refuse them. Two samples, one brightfield and one fluorescence, are made once for the
// suite. Each case reads a fresh copy, lets parseSlide find where the tables lie, applies its
// change and writes the result to a new file for opening. A second, smaller group passes unusable
// paths and null pointers to the SDK. Handles start out non-null there and after the damage, so
// that a refusal has to clear them.
struct Damage {
  const char* name;
  bool fluorescence;  // damage the MVXF sample instead of the MVX one
  std::function<void(Bytes&, const RefSlide&)> apply;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Callers pass a size below the current one; a larger one would append zero bytes instead of
// cutting.
void truncateTo(Bytes& b, std::uint64_t size) { b.resize(static_cast<std::size_t>(size)); }

// Sets the size a JPEG stream's frame header states (big-endian fields after the marker).
void claimJpegSize(Bytes& b, std::uint64_t start, std::uint16_t width, std::uint16_t height) {
  // Walks the segments that follow the start marker until it reaches the frame header.
  std::uint64_t at = start + 2;  // after SOI
  // The 9 bytes reach from the marker to the low byte of the width, so no access below leaves the
  // buffer.
  while (at + 9 <= b.size() && b[at] == 0xFF) {
    const unsigned marker = b[at + 1];
    // Frame headers use the markers C0 to CF, except C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic coding conditioning).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // The height comes before the width, high byte first: 65000 is stored as FD E8. Bytes 2 to 4
      // hold the segment length and the sample precision, which stay as they are.
      b[at + 5] = static_cast<unsigned char>(height >> 8);
      b[at + 6] = static_cast<unsigned char>(height);
      b[at + 7] = static_cast<unsigned char>(width >> 8);
      b[at + 8] = static_cast<unsigned char>(width);
      return;
    }
    // A segment's length includes its own two bytes but not the marker's two, hence the added 2: a
    // stated length of 16 moves on by 18.
    at += 2 + ((std::uint64_t{b[at + 2]} << 8) | b[at + 3]);
  }
  // Fails the test instead of quietly leaving the stream unchanged, which would make the case test
  // something else.
  ADD_FAILURE() << "no frame header in the stream at " << start;
}

// Returns the file position of an index entry, not of the tile's data. An entry takes 16 bytes,
// with the offset first and the length at byte 8. Missing tiles are passed over because their
// length is 0; if all are missing, the first entry is returned.
std::uint64_t firstTile(const RefSlide& s) {
  for (std::size_t i = 0; i < s.entries.size(); ++i)
    if (s.entries[i].length > 0) return s.tileIndexOffset + i * 16;
  return s.tileIndexOffset;
}

// Header fields are addressed by fixed positions: version 8, kind 12, width 16, height 20, tile
// size 24, scan scale 28, microns per pixel 32, level count 36, channel count 40, directory offset
// 48 and directory length 56. Tables are found through the parsed slide, so those cases follow the
// sample's layout. An image record takes 24 bytes: width, height, offset at 8 and length at 16.
// The microns are float bits: 0x7fc00000 is a NaN and 0xbf800000 is -1.
const Damage kDamages[] = {
    {"EmptyFile", false, [](Bytes& b, const RefSlide&) { b.clear(); }},
    {"TruncatedInsideMagic", false, [](Bytes& b, const RefSlide&) { truncateTo(b, 5); }},
    {"TruncatedInsideHeader", false, [](Bytes& b, const RefSlide&) { truncateTo(b, 63); }},
    {"TruncatedAfterHeader", false, [](Bytes& b, const RefSlide&) { truncateTo(b, 64); }},
    {"TruncatedInsideTiles", false,
     [](Bytes& b, const RefSlide& s) { truncateTo(b, s.directoryOffset / 2); }},
    {"TruncatedInsideDirectory", false,
     [](Bytes& b, const RefSlide& s) { truncateTo(b, s.directoryOffset + s.directoryLength / 2); }},
    {"TruncatedByOneByte", false, [](Bytes& b, const RefSlide&) { truncateTo(b, b.size() - 1); }},
    {"TruncatedInsideChannelTable", true,
     [](Bytes& b, const RefSlide& s) { truncateTo(b, s.channelTableOffset + 500); }},
    {"WrongMagic", false, [](Bytes& b, const RefSlide&) { b[0] = 'X'; }},
    {"WrongVersion", false, [](Bytes& b, const RefSlide&) { put32(b, 8, 2); }},
    {"UnknownKind", false, [](Bytes& b, const RefSlide&) { put32(b, 12, 7); }},
    {"BrightfieldMarkedFluorescence", false, [](Bytes& b, const RefSlide&) { put32(b, 12, 1); }},
    {"ZeroWidth", false, [](Bytes& b, const RefSlide&) { put32(b, 16, 0); }},
    {"AbsurdHeight", false, [](Bytes& b, const RefSlide&) { put32(b, 20, 0x7fffffff); }},
    {"ChangedWidth", false, [](Bytes& b, const RefSlide& s) { put32(b, 16, s.width * 2); }},
    {"ZeroTileSize", false, [](Bytes& b, const RefSlide&) { put32(b, 24, 0); }},
    {"AbsurdTileSize", false, [](Bytes& b, const RefSlide&) { put32(b, 24, 1u << 30); }},
    {"ZeroScanScale", false, [](Bytes& b, const RefSlide&) { put32(b, 28, 0); }},
    {"NegativeScanScale", false, [](Bytes& b, const RefSlide&) { put32(b, 28, 0xffffffffu); }},
    {"NotANumberMicronsPerPixel", false,
     [](Bytes& b, const RefSlide&) { put32(b, 32, 0x7fc00000u); }},
    {"NegativeMicronsPerPixel", false,
     [](Bytes& b, const RefSlide&) { put32(b, 32, 0xbf800000u); }},
    {"LevelCountOneMore", false,
     [](Bytes& b, const RefSlide& s) { put32(b, 36, s.levelCount + 1); }},
    {"AbsurdLevelCount", false, [](Bytes& b, const RefSlide&) { put32(b, 36, 0xffffffffu); }},
    {"BrightfieldWithChannels", false, [](Bytes& b, const RefSlide&) { put32(b, 40, 2); }},
    {"AbsurdChannelCount", true, [](Bytes& b, const RefSlide&) { put32(b, 40, 100000); }},
    {"ChannelCountOneLess", true,
     [](Bytes& b, const RefSlide& s) { put32(b, 40, s.channelCount - 1); }},
    {"DirectoryOffsetPastEnd", false,
     [](Bytes& b, const RefSlide&) { put64(b, 48, b.size() + 16); }},
    {"DirectoryOffsetInsideHeader", false, [](Bytes& b, const RefSlide&) { put64(b, 48, 8); }},
    {"DirectoryOffsetWrapsAround", false,
     [](Bytes& b, const RefSlide&) {
       // Offset plus length overflows 64 bits: with a directory of 100 bytes the sum is 91, which
       // a plain comparison with the file size would accept.
       put64(b, 48, std::numeric_limits<std::uint64_t>::max() - 8);
     }},
    {"DirectoryLongerByOneEntry", false,
     [](Bytes& b, const RefSlide& s) { put64(b, 56, s.directoryLength + 16); }},
    {"ChannelNameWithoutEnd", true,
     [](Bytes& b, const RefSlide& s) {
       // Fills the whole 1024-byte name field, leaving no terminating zero; a reader looking for
       // one would run on into the colour.
       for (int i = 0; i < 1024; ++i) b[s.channelTableOffset + i] = 'A';
     }},
    {"ChannelColourOutOfRange", true,
     [](Bytes& b, const RefSlide& s) { put32(b, s.channelTableOffset + 1024, 300); }},
    {"ThumbnailOffsetPastEnd", false,
     [](Bytes& b, const RefSlide& s) { put64(b, s.imageRecordsOffset + 8, b.size()); }},
    {"MacroLengthPastEnd", false,
     [](Bytes& b, const RefSlide& s) { put64(b, s.imageRecordsOffset + 24 + 16, b.size()); }},
    {"LabelLengthAbsurd", false,
     [](Bytes& b, const RefSlide& s) { put64(b, s.imageRecordsOffset + 48 + 16, ~0ull); }},
    {"ThumbnailSizeUnlikeItsJpeg", false,
     [](Bytes& b, const RefSlide& s) { put32(b, s.imageRecordsOffset, s.images[0].width + 1); }},
    {"LabelNotJpeg", false,
     [](Bytes& b, const RefSlide& s) {
       // Overwrites the two bytes of the JPEG start marker while the record's offset and length
       // stay valid, so only a look at the stream itself can find this.
       b[s.images[2].offset] = 0;
       b[s.images[2].offset + 1] = 0;
     }},
    // Record and stream agree, but 25 KB cannot hold a whole 65,000 x 65,000 image: a reader
    // that decoded it would size 12 GB from the file's own numbers.
    {"LabelTooShortForItsStatedSize", false,
     [](Bytes& b, const RefSlide& s) {
       // Record and frame header must change together; otherwise the mismatch alone would be
       // reason to refuse, as in ThumbnailSizeUnlikeItsJpeg.
       put32(b, s.imageRecordsOffset + 48, 65000);
       put32(b, s.imageRecordsOffset + 48 + 4, 65000);
       claimJpegSize(b, s.images[2].offset, 65000, 65000);
     }},
    {"LevelRecordWrongWidth", false,
     [](Bytes& b, const RefSlide& s) { put32(b, s.levelTableOffset + 16, 12345); }},
    {"LevelRecordWrongColumns", false,
     [](Bytes& b, const RefSlide& s) { put32(b, s.levelTableOffset + 8, 1000000); }},
    {"TileOffsetPastEnd", false,
     [](Bytes& b, const RefSlide& s) { put64(b, firstTile(s), b.size() + 100); }},
    {"TileEndingOneBytePastEnd", false,
     [](Bytes& b, const RefSlide& s) {
       const std::uint64_t at = firstTile(s);
       // The division turns the entry's position back into its index. The tile then ends one byte
       // too far: in a file of 5000 bytes, a length of 100 gives offset 4901 and end 5001.
       put64(b, at, b.size() - (s.entries[(at - s.tileIndexOffset) / 16].length - 1));
     }},
    {"TileOffsetInsideHeader", false,
     [](Bytes& b, const RefSlide& s) { put64(b, firstTile(s), 10); }},
    {"TileLengthAbsurd", false,
     [](Bytes& b, const RefSlide& s) { put32(b, firstTile(s) + 8, 0xffffffffu); }},
    {"LastTileEntryOffsetWraps", true,
     [](Bytes& b, const RefSlide& s) {
       // The last entry shows that the check covers the whole index and not just its start.
       const std::uint64_t at = s.tileIndexOffset + (s.entries.size() - 1) * 16;
       // The offset is 2^64 - 5, so adding the length of 100 wraps around to 95, which looks like
       // a position inside the file.
       put64(b, at, ~0ull - 4);
       put32(b, at + 8, 100);
     }},
};

class BadFile : public ::testing::TestWithParam<Damage> {
 protected:
  // The samples are shared by all cases and only read afterwards; damage goes to a copy in memory.
  static void SetUpTestSuite() {
    const std::string folder = scratchFolder("samples");
    brightfieldPath_ = folder + "/good.mvx";
    fluorescencePath_ = folder + "/good.mvxf";
    ASSERT_EQ(runMaker({"synth", brightfieldPath_, "--width", "700", "--height", "500"}), 0);
    ASSERT_EQ(runMaker({"synth", fluorescencePath_, "--width", "600", "--height", "400",
                        "--channels", "DAPI:0,0,255;FITC:0,255,0"}),
              0);
  }
  static std::string brightfieldPath_, fluorescencePath_;
};
std::string BadFile::brightfieldPath_, BadFile::fluorescencePath_;

TEST_P(BadFile, IsRefusedCleanly) {
  const Damage& damage = GetParam();
  const std::string& good = damage.fluorescence ? fluorescencePath_ : brightfieldPath_;
  Bytes bytes = readFile(good);
  RefSlide ref;
  // Positions have to be taken from the intact bytes, since a damaged file may no longer parse.
  ASSERT_TRUE(parseSlide(bytes, ref));
  const auto& api = pyravert::scopiora();
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();

  // The undamaged sample opens, so the refusal below is the damage's doing.
  pyravert::SlideHandle slide = nullptr;
  ASSERT_TRUE(api.InitImageFileFunc(&slide, good.c_str()));
  ASSERT_TRUE(api.UnInitImageFileFunc(&slide));

  damage.apply(bytes, ref);
  // The extension matches the sample's kind, so that a wrong extension cannot be the reason for
  // the refusal.
  const std::string path =
      scratchFolder("damaged") + (damage.fluorescence ? "/bad.mvxf" : "/bad.mvx");
  writeFile(path, bytes);
  // A dummy value that must not be used as a slide. It makes the null check below meaningful,
  // because the handle is null again after closing.
  slide = reinterpret_cast<pyravert::SlideHandle>(0x1);
  EXPECT_FALSE(api.InitImageFileFunc(&slide, path.c_str()));
  EXPECT_EQ(slide, nullptr);

  // The slide maker's info refuses it too, with a message.
  std::string message;
  EXPECT_NE(runMaker({"info", path}, &message), 0);
  EXPECT_NE(message.find("cannot read"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Damages, BadFile, ::testing::ValuesIn(kDamages),
                         [](const auto& row) { return std::string(row.param.name); });

// The path is a function so that it is built inside the running test and not while the static
// table is initialised.
struct PathCase {
  const char* name;
  std::function<std::string()> path;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class BadPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(BadPath, IsRefusedCleanly) {
  const auto& api = pyravert::scopiora();
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
  const std::string path = GetParam().path();
  pyravert::SlideHandle slide = reinterpret_cast<pyravert::SlideHandle>(0x1);
  EXPECT_FALSE(api.InitImageFileFunc(&slide, path.c_str()));
  EXPECT_EQ(slide, nullptr);
}

const PathCase kPaths[] = {
    {"MissingFile", [] { return scratchFolder("none") + "/absent.mvx"; }},
    {"Folder", [] { return scratchFolder("folder"); }},
    {"EmptyPath", [] { return std::string(); }},
};
INSTANTIATE_TEST_SUITE_P(Paths, BadPath, ::testing::ValuesIn(kPaths),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(BadPath, NullPathAndNullHandleAreRefused) {
  const auto& api = pyravert::scopiora();
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
  pyravert::SlideHandle slide = reinterpret_cast<pyravert::SlideHandle>(0x1);
  // With a null path the handle must still be cleared, although there is no file to try.
  EXPECT_FALSE(api.InitImageFileFunc(&slide, nullptr));
  EXPECT_EQ(slide, nullptr);
  // Here there is nowhere to store a handle, so the call has to return false without writing
  // through the pointer.
  EXPECT_FALSE(api.InitImageFileFunc(nullptr, "/nonexistent.mvx"));
}

}  // namespace
}  // namespace scopiora_test
