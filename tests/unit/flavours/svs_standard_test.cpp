// SvsStandard through the real container writer, read back by libtiff and OpenSlide.
#include "converter/tiff/svs_standard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "converter/tiff/tiff_writer.h"
#include "flavour_test_support.h"

namespace pyravert::test {
namespace {

// Writes whole SVS files to scratch directories and checks the directories, text and pixels that
// come back. The SvsPyramid tests share one six-directory file, built once before the first of
// them and only read afterwards. The two parameterised suites write a small file of their own per
// case, one for the level description and one for strip images whose JPEG is missing, corrupt,
// tiny or of another size than its slot. Writing follows the same path throughout: open the file,
// let one SvsStandard write the directories in order, close it, then reopen by directory index.
// The image colours differ so that a pixel read from the wrong image shows up.
constexpr Rgb kRed{220, 30, 40};
// What a tile that was never stored reads back as. The strip cases that write nothing also carry
// it, but there it is never compared.
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kLabelColour{20, 90, 200};
constexpr Rgb kMacroColour{60, 160, 60};
constexpr Rgb kThumbnailColour{200, 150, 100};

// The file the SVS job writes for a 1000 x 600 slide at 40x with 256-pixel tiles, in the
// job's order: level 0, thumbnail, levels 1 and 2, label, macro. The macro's slot size
// (1200 x 400) differs from its JPEG (600 x 200), as an SDK may report it.
class SvsPyramid : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests must leave the file unchanged. The order of the calls
  // fixes the directory indexes that kSvsDirectories, the pixel cases and openTiffAt rely on.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    path_ = scratch_->file("slide.svs");
    FILE* file = openTiffFile(path_);
    ASSERT_NE(file, nullptr);
    SvsStandard flavour;
    // The second to last argument is 0, 2 and 3 for the three levels, which is where their
    // directories end up: the thumbnail written in between takes index 1.
    flavour.WriteLevel(file, 1000, 600, 256, 40.0f, 0.25f, 0, nullptr);
    const std::vector<uint8_t> tile = solidTile(256, 3, kRed);
    // The only tile stored in the whole pyramid. With its corner at (256, 0) and 256 pixels a side
    // it covers x 256 to 511 and y 0 to 255, so (300, 10) is red while (10, 10) lies in a tile
    // that was never stored.
    WriteTiffTile(file, 0, 256, 0, tile.data());
    const std::vector<uint8_t> thumbnail = makeJpeg(125, 75, kThumbnailColour);
    flavour.WriteThumbnail(file, 125, 75, thumbnail.data(), static_cast<int32_t>(thumbnail.size()));
    flavour.WriteLevel(file, 500, 300, 256, 20.0f, 0.25f, 2, nullptr);
    flavour.WriteLevel(file, 250, 150, 256, 10.0f, 0.25f, 3, nullptr);
    const std::vector<uint8_t> label = makeJpeg(600, 400, kLabelColour);
    flavour.WriteLabel(file, 600, 400, label.data(), static_cast<int32_t>(label.size()));
    const std::vector<uint8_t> macro = makeJpeg(600, 200, kMacroColour);
    flavour.WriteMacro(file, 1200, 400, macro.data(), static_cast<int32_t>(macro.size()));
    // The file must be closed before a test opens it by path, and a failed close ends the setup
    // here.
    ASSERT_EQ(CloseTiffFile(file), 0);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // Held by pointer because the directory has to outlive the single test objects: it is made in
  // SetUpTestSuite and deleted in TearDownTestSuite.
  static ScratchDir* scratch_;
  static std::string path_;
};
ScratchDir* SvsPyramid::scratch_ = nullptr;
std::string SvsPyramid::path_;

// One expected directory. Tags that are missing from the file are expected as the marker values
// readDirectoryFields returns for them: -1 for a number, "<absent>" for a text.
struct DirectoryCase {
  const char* name;
  int newSubfileType, width, height;
  int tileSize;                             // 0: a strip image
  int compression, photometric, predictor;  // predictor -1: absent
  const char* description;
  const char* artist;
};

// Row number equals directory index, so a row has to move when the write order in the fixture
// does. AppMag falls 40, 20, 10 with the levels, while MPP stays 0.250000 because the fixture
// passes 0.25 for all three. The label is the odd one out: LZW with a horizontal predictor (5 and
// 2) on plain RGB, where the others hold JPEG in YCbCr (7 and 6).
const DirectoryCase kSvsDirectories[] = {
    {"level0", 0, 1000, 600, 256, 7, 6, -1,
     "Aperio Format Scanned By MIRVO \n1000x600 [0,0 1000x600] (256x256), JPEG/RGB "
     "Q=30|AppMag = 40|MPP = 0.250000",
     "MIRVO"},
    {"thumbnail", 0, 125, 75, 0, 7, 6, -1, "|thumbnail = thumbnail|", "<absent>"},
    {"level1", 0, 500, 300, 256, 7, 6, -1,
     "Aperio Format Scanned By MIRVO \n500x300 [0,0 500x300] (256x256), JPEG/RGB "
     "Q=30|AppMag = 20|MPP = 0.250000",
     "MIRVO"},
    {"level2", 0, 250, 150, 256, 7, 6, -1,
     "Aperio Format Scanned By MIRVO \n250x150 [0,0 250x150] (256x256), JPEG/RGB "
     "Q=30|AppMag = 10|MPP = 0.250000",
     "MIRVO"},
    {"label", 1, 600, 400, 0, 5, 2, 2, "MIRVO \nlabel 600x400", "<absent>"},
    // Description from the slot, ImageWidth and ImageLength from the JPEG.
    {"macro", 9, 600, 200, 0, 7, 6, -1, "MIRVO \nmacro 1200x400", "<absent>"},
};

TEST_F(SvsPyramid, EveryDirectoryHoldsItsFields) {
  // Checked first and fatally, since the loop opens indexes 0 to 5 and an extra directory would
  // otherwise go unnoticed.
  ASSERT_EQ(countDirectories(path_), 6);
  for (int index = 0; index < 6; ++index) {
    const DirectoryCase& want = kSvsDirectories[index];
    SCOPED_TRACE(want.name);
    TiffHandle tiff = openTiffAt(path_, index);
    ASSERT_TRUE(tiff);
    const DirectoryFields got = readDirectoryFields(tiff.get());
    EXPECT_EQ(got.newSubfileType, want.newSubfileType);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.compression, want.compression);
    EXPECT_EQ(got.photometric, want.photometric);
    EXPECT_EQ(got.predictor, want.predictor);
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.artist, want.artist);
    EXPECT_EQ(got.bitsPerSample, 8);
    EXPECT_EQ(got.samplesPerPixel, 3);
    EXPECT_EQ(got.planarConfig, 1);
    EXPECT_EQ(got.orientation, 1);
    EXPECT_EQ(got.imageDepth, 1);
    if (want.tileSize != 0) {
      EXPECT_EQ(got.tileWidth, want.tileSize);
      EXPECT_EQ(got.tileLength, want.tileSize);
    } else {
      // A strip image must carry no tile tags, and its rows per strip equal its height, so the
      // whole image sits in a single strip: 75 rows for the thumbnail, 400 for the label.
      EXPECT_EQ(got.tileWidth, -1);
      EXPECT_EQ(got.rowsPerStrip, want.height);
    }
  }
}

TEST_F(SvsPyramid, PixelsReadBackThroughLibtiff) {
  struct PixelCase {
    const char* name;
    int directory, x, y;
    Rgb expected;
    // Largest colourDistance allowed. JPEG data gets 8; the label gets 3, as its LZW storage adds
    // no loss to that of the one JPEG decode.
    int tolerance;
  };
  // Covers a stored tile, a missing tile and the three strip images. The label is read at (599,
  // 399), its last pixel, which is only right if the rows are complete to the end.
  const PixelCase cases[] = {
      {"stored tile", 0, 300, 10, kRed, 8},
      {"tile never stored is blank", 0, 10, 10, kWhite, 2},
      {"thumbnail", 1, 60, 30, kThumbnailColour, 8},
      {"label is lossless after its decode", 4, 599, 399, kLabelColour, 3},
      {"macro", 5, 300, 100, kMacroColour, 8},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    TiffHandle tiff = openTiffAt(path_, c.directory);
    ASSERT_TRUE(tiff);
    Rgb got{};
    // Level directories are tiled and the associated images are strips, and the two need different
    // read helpers.
    const bool tiled = TIFFIsTiled(tiff.get());
    ASSERT_TRUE(tiled ? readTilePixel(tiff.get(), c.x, c.y, &got)
                      : readImagePixel(tiff.get(), c.x, c.y, &got));
    EXPECT_LE(colourDistance(got, c.expected), c.tolerance)
        << int(got.r) << "," << int(got.g) << "," << int(got.b);
  }
}

TEST_F(SvsPyramid, OpenSlideReadsItAsAperio) {
  // Runs a reader script on the shared file and takes its findings as text by key. The exit code
  // is checked first, with the script's output in the message, because the facts mean little after
  // a failed run.
  const ReaderFacts facts = runReader("read_svs.py", path_);
  ASSERT_EQ(facts.exitCode, 0) << facts.output;
  // Values are compared as text, so "4" and "0.25" must match to the character. The downsample of
  // level 2 is 1000 / 250 = 600 / 150 = 4. The macro size is that of its JPEG, 600x200, not the
  // 1200x400 slot.
  const std::pair<const char*, const char*> expected[] = {
      {"vendor", "aperio"},
      {"level_count", "3"},
      {"level0.size", "1000x600"},
      {"level1.size", "500x300"},
      {"level2.size", "250x150"},
      {"level2.downsample", "4"},
      {"mpp-x", "0.25"},
      {"mpp-y", "0.25"},
      {"objective-power", "40"},
      {"aperio.AppMag", "40"},
      {"associated", "label,macro,thumbnail"},
      {"associated.thumbnail.size", "125x75"},
      {"associated.label.size", "600x400"},
      {"associated.macro.size", "600x200"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(facts[key], value) << key;
  // Pixels through OpenSlide's own decoder: the stored red tile and a blank one.
  EXPECT_EQ(facts["pixel.10.10"], "255,255,255");
  int r = 0, g = 0, b = 0;
  // Fatal unless all three numbers parse, as the colour check below would otherwise run on the
  // zeros set above. Red went through JPEG and gets a tolerance; the blank pixel has to match
  // exactly.
  ASSERT_EQ(std::sscanf(facts["pixel.300.10"].c_str(), "%d,%d,%d", &r, &g, &b), 3);
  EXPECT_LE(colourDistance(Rgb{uint8_t(r), uint8_t(g), uint8_t(b)}, kRed), 8);
}

// One-level files: the level description follows the magnification and MPP given.
struct LevelTextCase {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
  // underscores: 2.5 is written 2_5.
  const char* name;
  int width, height, tileSize;
  float magnification, micronsPerPixel;
  const char* description;
};

class SvsLevelText : public ::testing::TestWithParam<LevelTextCase> {};

// Writes a file with one level directory and no tile at all, which is enough to read its fields
// back. The scratch directory is local, so cases never share a file.
TEST_P(SvsLevelText, DescribesTheLevel) {
  const LevelTextCase& c = GetParam();
  ScratchDir scratch;
  const std::string path = scratch.file("level.svs");
  FILE* file = openTiffFile(path);
  ASSERT_NE(file, nullptr);
  SvsStandard flavour;
  EXPECT_EQ(flavour.WriteLevel(file, c.width, c.height, c.tileSize, c.magnification,
                               c.micronsPerPixel, 0, nullptr),
            0);
  ASSERT_EQ(CloseTiffFile(file), 0);
  TiffHandle tiff = openTiffAt(path, 0);
  ASSERT_TRUE(tiff);
  const DirectoryFields got = readDirectoryFields(tiff.get());
  EXPECT_EQ(got.description, c.description);
  EXPECT_EQ(got.width, c.width);
  EXPECT_EQ(got.tileWidth, c.tileSize);
}

INSTANTIATE_TEST_SUITE_P(
    Magnifications, SvsLevelText,
    ::testing::Values(
        LevelTextCase{"Wide80000x60000", 80000, 60000, 256, 40.0f, 0.25f,
                      "Aperio Format Scanned By MIRVO \n80000x60000 [0,0 80000x60000] "
                      "(256x256), JPEG/RGB Q=30|AppMag = 40|MPP = 0.250000"},
        LevelTextCase{"AppMag2For2_5", 1000, 600, 256, 2.5f, 0.25f,
                      "Aperio Format Scanned By MIRVO \n1000x600 [0,0 1000x600] (256x256), "
                      "JPEG/RGB Q=30|AppMag = 2|MPP = 0.250000"},
        LevelTextCase{"AppMag0For0_625", 300, 200, 512, 0.625f, 0.5f,
                      "Aperio Format Scanned By MIRVO \n300x200 [0,0 300x200] (512x512), "
                      "JPEG/RGB Q=30|AppMag = 0|MPP = 0.500000"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Strip images from JPEGs that do not match the slot, do not decode at all or are too small to
// show anything. A second strip image follows each, to show that the first finished exactly one
// directory, or none when it was left out.
enum class Jpeg { kValid, kNull, kEmpty, kGarbage };
enum class Slot { kThumbnail, kLabel, kMacro };
using Outcome = flavour_detail::AssociatedImage;

struct StripCase {
  const char* name;
  Slot slot;
  // Size passed to the writer, which goes into the label and macro descriptions; the size of the
  // directory comes from the decoded JPEG.
  int slotWidth, slotHeight;
  Jpeg jpeg;
  int jpegWidth, jpegHeight;
  Outcome outcome;
  // Left at 0, like the empty description, when the outcome is not kDecoded, because the test then
  // skips the checks that use them.
  int width, height;  // of the directory written
  const char* description;
  Rgb pixel;  // at (0, 0)
};

class SvsStripImage : public ::testing::TestWithParam<StripCase> {};

// Builds the JPEG input, writes it to the chosen slot, then writes a good macro behind it. The
// directory count and the position of that macro tell whether the first call left a finished
// directory or nothing.
TEST_P(SvsStripImage, FinishesOneDirectoryOfTheDecodedSizeOrNone) {
  const StripCase& c = GetParam();
  ScratchDir scratch;
  const std::string path = scratch.file("strips.svs");
  // Declared outside the switch because data points into it until the write call is done.
  std::vector<uint8_t> jpeg;
  const uint8_t* data = nullptr;
  int32_t length = 0;
  // Starts with the JPEG start marker FF D8, so a look at the first two bytes would accept it;
  // only decoding shows that it holds no image.
  const uint8_t garbage[] = {0xFF, 0xD8, 0x00, 0x13, 0x37, 0x42, 0x99, 0x00};
  switch (c.jpeg) {
    case Jpeg::kValid:
      // The same colour whatever the slot, so the expected pixel is kLabelColour for thumbnails
      // too. The macro that follows has another colour and cannot be mistaken for it.
      jpeg = makeJpeg(c.jpegWidth, c.jpegHeight, kLabelColour);
      data = jpeg.data();
      length = static_cast<int32_t>(jpeg.size());
      break;
    case Jpeg::kNull:
      length = 1000;  // a length without data must not be read
      break;
    case Jpeg::kEmpty:
      // The pointer is valid and the length stays 0, so the expected kNotGiven, rather than
      // kUndecodable, shows that an empty length counts as no image.
      data = garbage;
      break;
    case Jpeg::kGarbage:
      data = garbage;
      length = sizeof garbage;
      break;
  }
  FILE* file = openTiffFile(path);
  ASSERT_NE(file, nullptr);
  SvsStandard flavour;
  Outcome outcome = Outcome::kDecoded;
  switch (c.slot) {
    case Slot::kThumbnail:
      outcome = flavour.WriteThumbnail(file, c.slotWidth, c.slotHeight, data, length);
      break;
    case Slot::kLabel:
      outcome = flavour.WriteLabel(file, c.slotWidth, c.slotHeight, data, length);
      break;
    case Slot::kMacro:
      outcome = flavour.WriteMacro(file, c.slotWidth, c.slotHeight, data, length);
      break;
  }
  EXPECT_EQ(outcome, c.outcome);
  const std::vector<uint8_t> next = makeJpeg(40, 30, kMacroColour);
  EXPECT_EQ(flavour.WriteMacro(file, 40, 30, next.data(), static_cast<int32_t>(next.size())),
            Outcome::kDecoded);
  ASSERT_EQ(CloseTiffFile(file), 0);

  const bool written = c.outcome == Outcome::kDecoded;
  // Two directories when the first image was written, otherwise the macro alone.
  ASSERT_EQ(countDirectories(path), written ? 2 : 1);
  if (written) {
    TiffHandle tiff = openTiffAt(path, 0);
    ASSERT_TRUE(tiff);
    const DirectoryFields got = readDirectoryFields(tiff.get());
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    EXPECT_EQ(got.rowsPerStrip, c.height);
    EXPECT_EQ(got.description, c.description);
    Rgb pixel{};
    ASSERT_TRUE(readImagePixel(tiff.get(), 0, 0, &pixel));
    EXPECT_LE(colourDistance(pixel, c.pixel), 8);
  }

  // The macro moves up to index 0 when the first image was left out. Its description and width
  // would be wrong if a rejected image had left part of a directory behind.
  TiffHandle following = openTiffAt(path, written ? 1 : 0);
  ASSERT_TRUE(following);
  const DirectoryFields fields = readDirectoryFields(following.get());
  EXPECT_EQ(fields.description, "MIRVO \nmacro 40x30");
  EXPECT_EQ(fields.width, 40);
}

// The size limits come in pairs. An 8x8 label is written, while a macro 7 pixels wide is
// degenerate despite its 200 rows. For thumbnails the slot decides: one pixel is fine for a 1x1
// slot but degenerate for 125x75, whereas a 1x1 label is left out even though its slot is 1x1. In
// the rows where JPEG and slot differ, the directory takes the JPEG's size, so the 800x600 label
// slot gives a 300x200 image.
INSTANTIATE_TEST_SUITE_P(
    Cases, SvsStripImage,
    ::testing::Values(
        StripCase{"Label600x400", Slot::kLabel, 600, 400, Jpeg::kValid, 600, 400, Outcome::kDecoded,
                  600, 400, "MIRVO \nlabel 600x400", kLabelColour},
        StripCase{"LabelJpegSmallerThanSlot", Slot::kLabel, 800, 600, Jpeg::kValid, 300, 200,
                  Outcome::kDecoded, 300, 200, "MIRVO \nlabel 800x600", kLabelColour},
        StripCase{"ThumbnailJpegLargerThanSlot", Slot::kThumbnail, 20, 10, Jpeg::kValid, 190, 150,
                  Outcome::kDecoded, 190, 150, "|thumbnail = thumbnail|", kLabelColour},
        StripCase{"LabelOfOneBlockIsWritten", Slot::kLabel, 8, 8, Jpeg::kValid, 8, 8,
                  Outcome::kDecoded, 8, 8, "MIRVO \nlabel 8x8", kLabelColour},
        StripCase{"ThumbnailOfOnePixelForASlideOfOnePixel", Slot::kThumbnail, 1, 1, Jpeg::kValid, 1,
                  1, Outcome::kDecoded, 1, 1, "|thumbnail = thumbnail|", kLabelColour},
        StripCase{"NullLabelJpegIsNoImage", Slot::kLabel, 600, 400, Jpeg::kNull, 0, 0,
                  Outcome::kNotGiven, 0, 0, "", kWhite},
        StripCase{"EmptyMacroJpegIsNoImage", Slot::kMacro, 300, 100, Jpeg::kEmpty, 0, 0,
                  Outcome::kNotGiven, 0, 0, "", kWhite},
        StripCase{"CorruptThumbnailJpegIsLeftOut", Slot::kThumbnail, 125, 75, Jpeg::kGarbage, 0, 0,
                  Outcome::kUndecodable, 0, 0, "", kWhite},
        StripCase{"CorruptLabelJpegIsLeftOut", Slot::kLabel, 600, 400, Jpeg::kGarbage, 0, 0,
                  Outcome::kUndecodable, 0, 0, "", kWhite},
        StripCase{"LabelOfOnePixelIsLeftOut", Slot::kLabel, 1, 1, Jpeg::kValid, 1, 1,
                  Outcome::kDegenerate, 0, 0, "", kWhite},
        StripCase{"MacroNarrowerThanOneBlockIsLeftOut", Slot::kMacro, 7, 200, Jpeg::kValid, 7, 200,
                  Outcome::kDegenerate, 0, 0, "", kWhite},
        StripCase{"ThumbnailOfOnePixelForALargerSlotIsLeftOut", Slot::kThumbnail, 125, 75,
                  Jpeg::kValid, 1, 1, Outcome::kDegenerate, 0, 0, "", kWhite}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace pyravert::test
