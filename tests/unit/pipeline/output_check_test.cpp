// The check of an output's structure: whole files made by independent writers (libtiff, DCMTK's
// img2dcm) and by Quillmere pass, in every layout they come in; the same files cut short, grown,
// or with a pointer bent out of the file fail, each with a reason.
#include "converter/pipeline/output_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "quillmere.h"
#include "tests/support/scratch_dir.h"

namespace pyravert {
namespace {

// Binary mode and a whole-stream copy keep zero bytes and line ends as they are, so offsets in the
// string equal offsets in the file.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates first, so a shortened copy does not keep the tail of the longer file it replaces. The
// stream closes on return, before a check opens the path.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

enum class Kind { kTiff, kDicom };

struct Verdict {
  bool whole = false;
  std::string reason;
  int64_t count = 0;  // pages or frames
};

// Runs the checker for the kind on a freshly opened file and folds its result, reason and page or
// frame count into one Verdict, so that both formats are tested alike.
Verdict check(const std::string& path, Kind kind) {
  Verdict v;
  const platform::File file =
      platform::openFile(path, platform::Access::kRead, platform::Creation::kExisting);
  EXPECT_TRUE(file.valid()) << path;
  if (kind == Kind::kTiff) {
    TiffOutline outline;
    v.whole = checkTiffOutput(file, &v.reason, &outline);
    v.count = outline.pages;
  } else {
    DicomOutline outline;
    v.whole = checkDicomFile(file, &v.reason, &outline);
    v.count = outline.frames;
  }
  return v;
}

// A TIFF written by libtiff: `pages` RGB pages, tiled or in strips, in the given mode ("w" classic
// little endian, "wb" big endian, "w8" BigTIFF).
void writeLibtiff(const std::string& path, const char* mode, bool tiled, int pages) {
  TIFF* tif = TIFFOpen(path.c_str(), mode);
  ASSERT_NE(tif, nullptr);
  for (int page = 0; page < pages; ++page) {
    // Each page halves the one before: 300 x 200, 150 x 100, 75 x 50.
    const uint32_t width = 300 >> page;
    const uint32_t height = 200 >> page;
    // The fields belong to the current directory and TIFFWriteDirectory starts an empty one, so
    // they are set again for each page.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "a page written by libtiff");
    if (tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, 64);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, 64);
      // Tiles are written at full size even where they reach past the image, so one buffer of 64 x
      // 64 x 3 bytes serves them all. The first page takes 5 columns and 4 rows of them.
      std::vector<unsigned char> tile(64 * 64 * 3);
      for (uint32_t y = 0; y < height; y += 64)
        for (uint32_t x = 0; x < width; x += 64) {
          for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<unsigned char>(i + x + y);
          ASSERT_GE(TIFFWriteTile(tif, tile.data(), x, y, 0, 0), 0);
        }
    } else {
      // 200 rows at 16 a strip make 13 strips, the last holding 8 rows.
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
      std::vector<unsigned char> row(width * 3);
      for (uint32_t y = 0; y < height; ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * y);
        // Rows go in from top to bottom, as compressed strips cannot be written in random order.
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
      }
    }
    ASSERT_TRUE(TIFFWriteDirectory(tif));
  }
  TIFFClose(tif);
}

// Offsets of the first directory and of its first tile or strip, as libtiff reads them.
struct TiffPlaces {
  uint64_t firstDirectory = 0;
  uint64_t firstPiece = 0;
  uint64_t firstPieceBytes = 0;
};
TiffPlaces placesOf(const std::string& path) {
  TiffPlaces places;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  // ASSERT cannot be used in a function that returns a value, hence the EXPECT and the early
  // return with all places 0.
  EXPECT_NE(tif, nullptr);
  if (tif == nullptr) return places;
  // Opening for reading loads the first directory, so the current offset is that of page one.
  places.firstDirectory = TIFFCurrentDirOffset(tif);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  const bool tiled = TIFFIsTiled(tif);
  TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
  // The arrays belong to libtiff and go with the handle, so their first values are copied out
  // before TIFFClose.
  if (offsets != nullptr && counts != nullptr) {
    places.firstPiece = offsets[0];
    places.firstPieceBytes = counts[0];
  }
  TIFFClose(tif);
  return places;
}

struct TiffFixture {
  const char* name;
  const char* mode;
  bool tiled;
  int pages;
};

class TiffCheck : public ::testing::TestWithParam<TiffFixture> {};

// Writes one layout, requires the untouched file to pass with the right page count, then
// overwrites the same path with one damaged copy after another. Each copy starts from the bytes in
// whole, so damages do not add up.
TEST_P(TiffCheck, WholeFilePassesAndEveryDamageIsFound) {
  const TiffFixture& fixture = GetParam();
  const test::ScratchDir dir;
  const std::string path = dir.file("out.tif");
  writeLibtiff(path, fixture.mode, fixture.tiled, fixture.pages);
  const std::string whole = readBytes(path);
  const Verdict good = check(path, Kind::kTiff);
  ASSERT_TRUE(good.whole) << good.reason;
  EXPECT_EQ(good.count, fixture.pages);

  // Has to come before the loop below, which replaces the file with damaged copies.
  const TiffPlaces places = placesOf(path);
  const bool big = std::strcmp(fixture.mode, "w8") == 0;
  const bool bigEndian = std::strcmp(fixture.mode, "wb") == 0;
  // Puts a number into the file's bytes at `at` in the file's byte order.
  const auto put = [&](std::string bytes, uint64_t at, uint64_t value, int width) {
    // For the value 0x1234 in two bytes, big endian stores 12 34 and little endian 34 12. The
    // bytes are taken by value, so whole stays intact.
    for (int i = 0; i < width; ++i) {
      const int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
      bytes[at + static_cast<uint64_t>(i)] = static_cast<char>((value >> shift) & 0xFF);
    }
    return bytes;
  };
  // A classic TIFF has 4-byte offsets and keeps the first directory's at byte 4; BigTIFF has
  // 8-byte offsets and keeps it at byte 8.
  const int offsetWidth = big ? 8 : 4;
  const uint64_t headerOffsetAt = big ? 8 : 4;
  struct Damage {
    const char* name;
    std::function<std::string()> make;
  };
  // Each copy is made only when its turn comes, so a failure inside a maker is reported under that
  // damage's name. The makers refer to locals of this test and must not outlive it.
  const Damage damages[] = {
      {"cut to nine tenths", [&] { return whole.substr(0, whole.size() * 9 / 10); }},
      {"cut by one byte", [&] { return whole.substr(0, whole.size() - 1); }},
      {"only the header", [&] { return whole.substr(0, big ? 16 : 8); }},
      {"bytes appended", [&] { return whole + std::string(100, 'x'); }},
      {"no directory", [&] { return put(whole, headerOffsetAt, 0, offsetWidth); }},
      {"first directory past the end",
       [&] { return put(whole, headerOffsetAt, whole.size() + 8, offsetWidth); }},
      {"a directory that loops",
       [&] {
         // The first directory's next-directory offset pointing back at itself.
         const uint64_t at = places.firstDirectory;
         // The directory opens with its entry count, 2 bytes in a classic file and 8 in BigTIFF,
         // in the file's byte order.
         uint64_t entries = 0;
         for (int i = 0; i < (big ? 8 : 2); ++i) {
           const int shift = bigEndian ? 8 * ((big ? 8 : 2) - 1 - i) : 8 * i;
           entries |= static_cast<uint64_t>(static_cast<unsigned char>(whole[at + i])) << shift;
         }
         // The next-directory offset follows the count and the entries, which take 12 bytes each,
         // or 20 in BigTIFF. A classic directory at 1000 with 12 entries has it at 1000 + 2 + 144
         // = 1146.
         const uint64_t next = at + (big ? 8 : 2) + entries * (big ? 20 : 12);
         return put(whole, next, at, offsetWidth);
       }},
      {"the first piece's bytes zeroed past the file",
       [&] {
         // Replaces the first tile's or strip's offset (found by value in the table) with one
         // beyond the file.
         std::string bytes = whole;
         // Tries each byte position after the first 8 and takes the first one that holds the
         // piece's offset as the table entry. The piece's own first bytes are passed over.
         for (uint64_t at = 8; at + offsetWidth <= bytes.size(); ++at) {
           uint64_t value = 0;
           for (int i = 0; i < offsetWidth; ++i) {
             const int shift = bigEndian ? 8 * (offsetWidth - 1 - i) : 8 * i;
             value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << shift;
           }
           if (value == places.firstPiece && at != places.firstPiece) {
             // The piece now starts inside the file but its second half lies past the end: 1000
             // bytes in a file of 50000 would run from 49500 to 50500. Checking the start alone
             // would not find this.
             return put(bytes, at, whole.size() - places.firstPieceBytes / 2, offsetWidth);
           }
         }
         ADD_FAILURE() << "the first piece's offset was not found in the file";
         return bytes;
       }},
      {"not a TIFF", [&] { return std::string("PK") + whole.substr(2); }},
  };
  // A reason is required along with the refusal, so that no damage is rejected silently.
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    writeBytes(path, damage.make());
    const Verdict v = check(path, Kind::kTiff);
    EXPECT_FALSE(v.whole);
    EXPECT_FALSE(v.reason.empty());
  }
}

// The name of each row becomes part of the test's name, so it must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffCheck,
    ::testing::Values(TiffFixture{"ClassicTiled", "w", true, 3},
                      TiffFixture{"ClassicStrips", "w", false, 1},
                      TiffFixture{"BigEndianTiled", "wb", true, 2},
                      TiffFixture{"BigTiffTiled", "w8", true, 3},
                      TiffFixture{"BigTiffStrips", "w8", false, 2}),
    [](const auto& row) { return std::string(row.param.name); });

// This plain test can share the name TiffCheck, since the parameterised suite is registered as
// Layouts/TiffCheck.
TEST(TiffCheck, AHugeClaimedPageIsRefusedWithoutReadingIt) {
  // A page that claims a table of 2^32 - 1 tiles in a file of a few hundred bytes.
  const test::ScratchDir dir;
  const std::string path = dir.file("huge.tif");
  writeLibtiff(path, "w", true, 1);
  std::string bytes = readBytes(path);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  const uint64_t at = TIFFCurrentDirOffset(tif);
  TIFFClose(tif);
  // The entry count is put together low byte first, matching the little-endian file that mode "w"
  // gives here.
  const uint16_t entries = static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
  for (uint16_t i = 0; i < entries; ++i) {
    // Entries follow the 2-byte count at 12 bytes each: tag in 2, type in 2, count in 4, then the
    // value or its offset in 4. The count is therefore at entry + 4.
    const uint64_t entry = at + 2 + 12u * i;
    const uint16_t tag = static_cast<uint16_t>(static_cast<unsigned char>(bytes[entry]) |
                                               static_cast<unsigned char>(bytes[entry + 1]) << 8);
    if (tag == 324) std::memset(&bytes[entry + 4], 0xFF, 4);  // TileOffsets count
  }
  writeBytes(path, bytes);
  const Verdict v = check(path, Kind::kTiff);
  EXPECT_FALSE(v.whole);
  // Pins the reason as well, so that a refusal on some other ground does not let the test pass.
  EXPECT_NE(v.reason.find("more than the file holds"), std::string::npos) << v.reason;
}

// ---- DICOM ----

// A multi-frame level file written by Quillmere, and a single-frame file written by img2dcm.
std::string quillmereLevelFile(const std::string& folder, int frames) {
  using quillmere_test::makeJpeg;
  constexpr int kTile = 64;
  // The writer is driven in a fixed order: set up, announce the size, begin the level file, add
  // frames, end it, rewrite the size. The frames form a single row, so 5 of them make an image of
  // 320 x 64.
  EXPECT_EQ(InitDcmWriter(folder.c_str(), 1, kTile, kTile, 20.0f), 0);
  EXPECT_EQ(DcmAnnounceSizeData(1.0, 1.0, kTile * frames, kTile), 0);
  EXPECT_EQ(DcmBeginLevelFile(1, frames), 0);
  for (int i = 0; i < frames; ++i) {
    const std::vector<unsigned char> frame = makeJpeg(kTile, kTile, i);
    const unsigned char* pointer = frame.data();
    const int size = static_cast<int>(frame.size());
    // Frames go in one per call, as arrays of one pointer and one size.
    EXPECT_EQ(DcmWriteFrames(&pointer, &size, 1), 0);
  }
  EXPECT_EQ(DcmEndLevelFile(), 0);
  EXPECT_EQ(DcmRewriteSizeData(1.0, 1.0, kTile * frames, kTile), 0);
  // Repeats the name the writer gives the file; for 5 frames it is downsample-1-frames-0-5.dcm. A
  // change of that naming has to be followed here.
  return folder + "/downsample-1-frames-0-" + std::to_string(frames) + ".dcm";
}

// Needs DCMTK's img2dcm on the search path. Its error output is merged into the result, so a
// failed run shows why.
std::string img2dcmFile(const std::string& folder) {
  const std::vector<unsigned char> jpeg = quillmere_test::makeJpeg(80, 60, 3);
  writeBytes(folder + "/in.jpg", std::string(jpeg.begin(), jpeg.end()));
  const std::string out = folder + "/img2dcm.dcm";
  const auto result = quillmere_test::runCommand("img2dcm " + quillmere_test::shellQuote(folder +
                                                 "/in.jpg") + " " + quillmere_test::shellQuote(out) +
                                                 " 2>&1");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return out;
}

// Puts a file from each writer through the same steps: the whole file must pass with its frame
// count, then each damaged copy must fail with a reason.
TEST(DicomCheck, WholeFilesPassAndEveryDamageIsFound) {
  const quillmere_test::ScratchDir dir;
  const struct {
    const char* name;
    std::string path;
    int64_t frames;
  } fixtures[] = {{"Quillmere level file", quillmereLevelFile(dir / "set", 5), 5},
                  {"img2dcm", img2dcmFile(dir.path()), 1}};
  for (const auto& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    const std::string whole = readBytes(fixture.path);
    const Verdict good = check(fixture.path, Kind::kDicom);
    ASSERT_TRUE(good.whole) << good.reason;
    EXPECT_EQ(good.count, fixture.frames);
    // Damaged copies get a path of their own, so the fixture files stay whole.
    const std::string damaged = dir / "damaged.dcm";
    // The last fragment's item header: the sequence delimiter is the file's last 8 bytes.
    const size_t delimiter = whole.size() - 8;
    // The 132 bytes used below are the 128-byte preamble and the four letters DICM. Cutting there
    // leaves no elements, and the 64 bytes appended from there on repeat the start of the file's
    // own elements.
    const struct {
      const char* name;
      std::string bytes;
    } damages[] = {
        {"cut to nine tenths", whole.substr(0, whole.size() * 9 / 10)},
        {"cut before the delimiter", whole.substr(0, delimiter)},
        {"cut by one byte", whole.substr(0, whole.size() - 1)},
        {"only the preamble", whole.substr(0, 132)},
        {"not DICOM", std::string(128, '\0') + "DICX" + whole.substr(132)},
        {"bytes appended", whole + std::string(7, 'x')},
        {"zeros appended", whole + std::string(512, '\0')},
        {"an element appended again", whole + whole.substr(132, 64)},
    };
    for (const auto& damage : damages) {
      SCOPED_TRACE(damage.name);
      writeBytes(damaged, damage.bytes);
      const Verdict v = check(damaged, Kind::kDicom);
      EXPECT_FALSE(v.whole);
      EXPECT_FALSE(v.reason.empty());
    }
  }
}

TEST(DicomCheck, FewerFragmentsThanFramesIsNotWhole) {
  // Number of Frames raised from 5 to 9 in place ("5" and "9" take the same bytes).
  const quillmere_test::ScratchDir dir;
  const std::string path = quillmereLevelFile(dir / "set", 5);
  std::string bytes = readBytes(path);
  // Group 0028, element 0008 in little endian, then its type IS. The length 6 is given because the
  // literal contains zero bytes, at which the string would otherwise end.
  const std::string tag("\x28\x00\x08\x00IS", 6);
  const size_t at = bytes.find(tag);
  ASSERT_NE(at, std::string::npos);
  // The value comes after 4 bytes of tag, 2 of type and 2 of length.
  const size_t value = at + 8;
  // Makes sure the match is the real element before a byte is changed.
  ASSERT_EQ(bytes[value], '5');
  bytes[value] = '9';
  writeBytes(path, bytes);
  const Verdict v = check(path, Kind::kDicom);
  EXPECT_FALSE(v.whole);
  // Both numbers must show in the reason, which proves that the fragments were counted and
  // compared with the claimed frames.
  EXPECT_NE(v.reason.find("5 fragments for 9 frames"), std::string::npos) << v.reason;
}

TEST(OutputCheck, AFolderOrFifoIsNotAnOutput) {
  const test::ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens this FIFO, so the open must return without waiting for one. The helper
  // check() does not pass the fourth argument, hence the direct call.
  const platform::File file =
      platform::openFile(fifo, platform::Access::kRead, platform::Creation::kExisting, true);
  ASSERT_TRUE(file.valid());
  std::string reason;
  // Called without an outline, which callers that want only the verdict may leave out.
  EXPECT_FALSE(checkTiffOutput(file, &reason));
  EXPECT_NE(reason.find("not a regular file"), std::string::npos) << reason;
  EXPECT_FALSE(checkDicomFile(file, &reason));
}

}  // namespace
}  // namespace pyravert
