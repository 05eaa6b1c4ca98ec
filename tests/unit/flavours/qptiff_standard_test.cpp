// The QPTIFF flavours through the real container writer, read back by tifffile (with an XML
// parser) and libtiff.
#include "converter/tiff/qptiff_standard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "converter/tiff/tiff_writer.h"
#include "flavour_test_support.h"

namespace pyravert::test {
namespace {

// kRed fills the one tile stored in the brightfield file, and kWhite is what a brightfield tile
// that was never given must decode to. kWhite also fills the unused pixel column of strip cases
// that write no directory.
constexpr Rgb kRed{220, 30, 40};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kStripColour{40, 120, 200};

// Ends every line, the last one included, with CR LF, because the descriptions are compared byte
// for byte.
std::string lines(std::initializer_list<const char*> texts) {
  std::string out;
  for (const char* text : texts) (out += text) += "\r\n";
  return out;
}

// The description of every directory up to the optional parts, which the cases add.
std::string descriptionHead(const char* imageType) {
  // The identifier, slide name and 40x objective are the values expected from a flavour on which
  // SetSlideIdentity was not called, as in both fixtures below. Changing the defaults of the
  // identity therefore means changing this text.
  return lines({R"(<?xml version="1.0" encoding="utf-16"?>)", "<PerkinElmer-QPI-ImageDescription>",
                "  <DescriptionVersion>2</DescriptionVersion>",
                "  <AcquisitionSoftware>VectraPolaris 1.0</AcquisitionSoftware>"}) +
         "  <ImageType>" + imageType + "</ImageType>\r\n" +
         lines({"  <Identifier>73486742-cf31-4a34-9879-ac050a98565f</Identifier>",
                "  <SlideID>G1_8</SlideID>", "  <Barcode />",
                "  <IsUnmixedComponent>False</IsUnmixedComponent>",
                "  <ExposureTime>1000</ExposureTime>", "  <SignalUnits>64</SignalUnits>"}) +
         "  <ComputerName>" + std::string(kQptiffComputerName) + "</ComputerName>\r\n" +
         "  <Objective>40x</Objective>\r\n";
}

// Expected on the first directory of a file alone. It goes after the channel fragment, if there is
// one, and before the tail.
std::string scanProfile(const char* mode) {
  return lines({"  <ScanProfile>", "    <SampleIsTMA>false</SampleIsTMA>",
                "    <BarcodeFormats>NoFormat</BarcodeFormats>",
                "    <CoverslipThickness>Normal</CoverslipThickness>",
                "    <Compression>JPEG</Compression>", "    <JPEGQuality>75</JPEGQuality>"}) +
         "    <Mode>" + mode + "</Mode>\r\n  </ScanProfile>\r\n";
}

std::string descriptionTail() {
  return "  <ValidationCode>" + std::string(kQptiffValidationCode) +
         "</ValidationCode>\r\n</PerkinElmer-QPI-ImageDescription>\r\n";
}

// The filter identifier runs the channel name and its three colour numbers together without
// separators: DAPI with 0, 0, 255 becomes DAPI00255 between the prefix and the word Channel.
const char* const kDapiFragment =
    "  <Name>DAPI</Name>\r\n"
    "  <Color>0,0,255</Color>\r\n"
    "  <Responsivity>\r\n"
    "    <Filter>\r\n"
    "      <Name>DAPI</Name>\r\n"
    "      <Response>1339.00168751895</Response>\r\n"
    "      <Date>2020-06-12T05:53:43.9913881Z</Date>\r\n"
    "      <FilterID>MIRVO:DAPI00255Channel</FilterID>\r\n"
    "    </Filter>\r\n"
    "  </Responsivity>\r\n";

// For 500, 300, 20 and 0.250000 this gives 500x300 [0,0 500x300] (256x256) with AppMag = 20 after
// the first line. The wording JPEG/RGB is expected on grey fluorescence levels as well.
std::string levelText(int w, int h, int appMag, const char* mpp) {
  return "Aperio Format Scanned By MIRVO \n" + std::to_string(w) + "x" + std::to_string(h) +
         " [0,0 " + std::to_string(w) + "x" + std::to_string(h) +
         "] (256x256), JPEG/RGB Q=75|AppMag = " + std::to_string(appMag) + "|MPP = " + mpp;
}

// Reads through libtiff, which returns the raw text, so line ends and indentation count. The two
// markers tell a directory that could not be opened from one without a description.
std::string imageDescription(const std::string& path, int directory) {
  TiffHandle tiff = openTiffAt(path, directory);
  return tiff ? readDirectoryFields(tiff.get()).description : "<no directory>";
}

// true when text has exactly size characters, all from alphabet.
bool isWordOf(const std::string& text, size_t size, std::string_view alphabet) {
  return text.size() == size && text.find_first_not_of(alphabet) == std::string::npos;
}

// What one page must look like to tifffile; fixed values are checked for every page.
struct PageCase {
  const char* imageType;
  // 1 for the reduced levels; full resolution, thumbnail, overview and label all have 0.
  int newSubfileType;
  // Height first, then width, then samples if there are three: 600x1000x3 is an RGB image 1000
  // wide, 600x1000 a grey one.
  const char* shape;
  bool tiled;
  // TIFF codes: compression 7 is JPEG and 1 is none; photometric 2 is RGB and 1 is grey with 0 as
  // black.
  int compression, photometric;
  bool scanProfile;
  const char* mode;
  const char* name;  // "<absent>" for brightfield and strip images
  const char* colour;
  const char* filterId;
  // The level text for pyramid pages, or the plain image name for thumbnail, overview and label.
  std::string secondary;
  // Numerator/denominator as stored, expected for both the X and the Y resolution.
  const char* resolution;
};

// An absent tag must be printed by the script as <absent>; a key the script never printed reads as
// <missing> and fails too. The fatal assertions leave just this function, so a page without
// readable XML ends the checks of all later pages.
void expectPages(const ReaderFacts& facts, const std::vector<PageCase>& pages) {
  ASSERT_EQ(facts.exitCode, 0) << facts.output;
  EXPECT_EQ(facts["is_bigtiff"], "True");
  EXPECT_EQ(facts["is_qpi"], "True");
  ASSERT_EQ(facts["pages"], std::to_string(pages.size()));
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageCase& want = pages[i];
    const std::string p = "page" + std::to_string(i) + ".";
    SCOPED_TRACE(p + want.imageType);
    // One x in the shape means two dimensions and so a grey page: in 600x1000 the first and last x
    // are the same, in 600x1000x3 they differ.
    const bool grey = std::string(want.shape).find('x') == std::string(want.shape).rfind('x');
    ASSERT_EQ(facts[p + "xml"], "ok");
    EXPECT_EQ(facts[p + "Root"], "PerkinElmer-QPI-ImageDescription");
    EXPECT_EQ(facts[p + "ImageType"], want.imageType);
    EXPECT_EQ(facts[p + "NewSubfileType"], std::to_string(want.newSubfileType));
    EXPECT_EQ(facts[p + "shape"], want.shape);
    EXPECT_EQ(facts[p + "tiled"], want.tiled ? "True" : "False");
    if (want.tiled) {
      EXPECT_EQ(facts[p + "tile"], "256x256");
    }
    EXPECT_EQ(facts[p + "Compression"], std::to_string(want.compression));
    EXPECT_EQ(facts[p + "PhotometricInterpretation"], std::to_string(want.photometric));
    EXPECT_EQ(facts[p + "SamplesPerPixel"], grey ? "1" : "3");
    EXPECT_EQ(facts[p + "BitsPerSample"], grey ? "8" : "8,8,8");
    EXPECT_EQ(facts[p + "PlanarConfiguration"], "1");
    EXPECT_EQ(facts[p + "ScanProfile"], want.scanProfile ? "True" : "False");
    EXPECT_EQ(facts[p + "Mode"], want.mode);
    EXPECT_EQ(facts[p + "Name"], want.name);
    // The name appears twice in a channel's XML, once for the channel and once inside its filter,
    // and both must agree.
    EXPECT_EQ(facts[p + "FilterName"], want.name);
    EXPECT_EQ(facts[p + "Color"], want.colour);
    EXPECT_EQ(facts[p + "FilterID"], want.filterId);
    EXPECT_EQ(facts[p + "Secondary"], want.secondary);
    EXPECT_EQ(facts[p + "XResolution"], want.resolution);
    EXPECT_EQ(facts[p + "YResolution"], want.resolution);
    EXPECT_EQ(facts[p + "ResolutionUnit"], "3");
    EXPECT_EQ(facts[p + "Software"], "PerkinElmer-QPI");
    EXPECT_EQ(facts[p + "DateTime"], "2020:06:12 08:35:23");
    // Fixed positions of about 0.474 and 2.999. The value below 1 has the largest 32 bit number as
    // its denominator, the value above 1 has it as its numerator.
    EXPECT_EQ(facts[p + "XPosition"], "2035503359/4294967295");
    EXPECT_EQ(facts[p + "YPosition"], "4294967295/1432258699");
    // Expected to be the same on all pages of a kind whatever their pixels are, so these are
    // constants and not measured sample ranges.
    EXPECT_EQ(facts[p + "SMinSampleValue"], grey ? "0" : "0,0,27");
    EXPECT_EQ(facts[p + "SMaxSampleValue"], grey ? "254" : "254,254,254");
    // These three tags must not be written at all; a default value in the file would fail here.
    EXPECT_EQ(facts[p + "Orientation"], "<absent>");
    EXPECT_EQ(facts[p + "ImageDepth"], "<absent>");
    EXPECT_EQ(facts[p + "Artist"], "<absent>");
    // Only the form of these two is checked here: length and alphabet. Their exact text is covered
    // by the byte-exact description tests.
    EXPECT_TRUE(isWordOf(facts[p + "ComputerName"], 15, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
        << facts[p + "ComputerName"];
    EXPECT_TRUE(isWordOf(facts[p + "ValidationCode"], 64, "0123456789ABCDEF"))
        << facts[p + "ValidationCode"];
  }
}

// Level 0, thumbnail, levels 1 and 2, overview, label: the brightfield job's order.
class BrightfieldQptiff : public ::testing::Test {
 protected:
  // Runs once for the suite: all tests read the same closed file and none may change it. The order
  // of the calls is the order of the directories, which the page numbers in the tests rely on.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    path_ = scratch_->file("bright.qptiff");
    FILE* file = openTiffFile(path_);
    ASSERT_NE(file, nullptr);
    BFQptifStandard flavour;
    flavour.WriteLevel(file, 1000, 600, 256, 40.0f, 0.25f, 0, nullptr);
    const std::vector<uint8_t> tile = solidTile(256, 3, kRed);
    // Stores one tile, at x 256 and y 0. The decoding test reads (300, 10) inside it and (10, 10)
    // in its left neighbour, which is never given any pixels.
    WriteTiffTile(file, 0, 256, 0, tile.data());
    const std::vector<uint8_t> thumbnail = makeJpeg(125, 75, kStripColour);
    flavour.WriteThumbnail(file, 125, 75, thumbnail.data(), static_cast<int32_t>(thumbnail.size()));
    // The index goes from 0 to 2 because the thumbnail took directory 1.
    flavour.WriteLevel(file, 500, 300, 256, 20.0f, 0.25f, 2, nullptr);
    flavour.WriteLevel(file, 250, 150, 256, 10.0f, 0.25f, 3, nullptr);
    const std::vector<uint8_t> overview = makeJpeg(600, 200, kStripColour);
    flavour.WriteMacro(file, 600, 200, overview.data(), static_cast<int32_t>(overview.size()));
    const std::vector<uint8_t> label = makeJpeg(300, 100, kStripColour);
    flavour.WriteLabel(file, 300, 100, label.data(), static_cast<int32_t>(label.size()));
    // The file must be closed before the readers open it, and a failed close must show here, not
    // as a puzzling reader error.
    ASSERT_EQ(CloseTiffFile(file), 0);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  // Static because the suite's set-up is static and gtest makes a new fixture object for each
  // test. The pointer ties the folder's lifetime to the suite.
  static ScratchDir* scratch_;
  static std::string path_;
};
ScratchDir* BrightfieldQptiff::scratch_ = nullptr;
std::string BrightfieldQptiff::path_;

// The microns per pixel stay 0.250000 on all levels because the set-up passes 0.25 each time,
// while AppMag and the resolution halve from level to level.
TEST_F(BrightfieldQptiff, TifffileReadsEveryPage) {
  const char* none = "<absent>";
  expectPages(
      runReader("read_qptiff.py", path_),
      {
          {"FullResolution", 0, "600x1000x3", true, 7, 2, true, "im_Brightfield", none, none, none,
           levelText(1000, 600, 40, "0.250000"), "40000/1"},
          {"Thumbnail", 0, "75x125x3", false, 1, 2, false, none, none, none, none, "Thumbnail",
           "4/1"},
          {"ReducedResolution", 1, "300x500x3", true, 7, 2, false, none, none, none, none,
           levelText(500, 300, 20, "0.250000"), "20000/1"},
          {"ReducedResolution", 1, "150x250x3", true, 7, 2, false, none, none, none, none,
           levelText(250, 150, 10, "0.250000"), "10000/1"},
          {"Overview", 0, "200x600x3", false, 1, 2, false, none, none, none, none, "Overview",
           "4/1"},
          {"Label", 0, "100x300x3", false, 1, 2, false, none, none, none, none, "Label", "4/1"},
      });
}

// The thumbnail sits between levels 0 and 1, yet tifffile must still gather directories 0, 2 and 3
// into one pyramid. The series it calls Macro is the page whose image type is Overview.
TEST_F(BrightfieldQptiff, TifffileGroupsThePyramid) {
  const ReaderFacts facts = runReader("read_qptiff.py", path_);
  ASSERT_EQ(facts.exitCode, 0) << facts.output;
  EXPECT_EQ(facts["series"], "Baseline,Thumbnail,Macro,Label");
  EXPECT_EQ(facts["series.Baseline.levels"], "600x1000x3,300x500x3,150x250x3");
  EXPECT_EQ(facts["series.Macro.levels"], "200x600x3");
}

// Directory 0 has the scan profile; the thumbnail and the reduced level must go straight from the
// head to the tail.
TEST_F(BrightfieldQptiff, DescriptionsAreByteExact) {
  EXPECT_EQ(imageDescription(path_, 0),
            descriptionHead("FullResolution") + scanProfile("im_Brightfield") + descriptionTail());
  EXPECT_EQ(imageDescription(path_, 1), descriptionHead("Thumbnail") + descriptionTail());
  EXPECT_EQ(imageDescription(path_, 2), descriptionHead("ReducedResolution") + descriptionTail());
}

TEST_F(BrightfieldQptiff, StripsAreUncompressedRgbOfTheirSize) {
  const ReaderFacts facts = runReader("read_qptiff.py", path_);
  ASSERT_EQ(facts.exitCode, 0) << facts.output;
  // Directory number and expected byte count. A single count equal to the whole image, such as 125
  // * 75 * 3 = 28125 for the thumbnail, also shows that there is just one strip.
  const std::pair<int, int> strips[] = {{1, 125 * 75 * 3}, {4, 600 * 200 * 3}, {5, 300 * 100 * 3}};
  for (const auto& [page, bytes] : strips) {
    const std::string p = "page" + std::to_string(page) + ".";
    EXPECT_EQ(facts[p + "StripByteCounts"], std::to_string(bytes)) << p;
    int r = 0, g = 0, b = 0;
    // All three numbers must be read; a missing key gives no number and stops the test here
    // instead of comparing black.
    ASSERT_EQ(std::sscanf(facts[p + "pixel0"].c_str(), "%d,%d,%d", &r, &g, &b), 3) << p;
    EXPECT_LE(colourDistance(Rgb{uint8_t(r), uint8_t(g), uint8_t(b)}, kStripColour), 3) << p;
  }
}

TEST_F(BrightfieldQptiff, RgbJpegTilesDecodeThroughLibtiff) {
  TiffHandle tiff = openTiffAt(path_, 0);
  ASSERT_TRUE(tiff);
  Rgb stored{}, blank{};
  ASSERT_TRUE(readTilePixel(tiff.get(), 300, 10, &stored));
  ASSERT_TRUE(readTilePixel(tiff.get(), 10, 10, &blank));
  // The limits leave room for JPEG loss: a saturated red may drift further than plain white.
  EXPECT_LE(colourDistance(stored, kRed), 8);
  EXPECT_LE(colourDistance(blank, kWhite), 2);
}

// Three channels, one with every XML special character and one with a control character.
class FluorescenceQptiff : public ::testing::Test {
 protected:
  // Directories come out as 0 to 2 for the channels of level 0, 3 for the thumbnail, 4 to 6 and 7
  // to 9 for the smaller levels, 10 for the overview and 11 for the label.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    path_ = scratch_->file("fluo.qptiff");
    FILE* file = openTiffFile(path_);
    ASSERT_NE(file, nullptr);
    ChannelInfo channels[3];
    channels[0] = {1, 0, 0, 255, "DAPI"};
    channels[1] = {2, 255, 128, 0, R"(A&B <x> "q" 'a')"};
    channels[2] = {3, 255, 0, 255, "Cy5\x01"};
    FLQptifStandard flavour;
    // Checked on the fresh object, so it has to stay ahead of the first WriteLevel.
    EXPECT_EQ(flavour.fullResolutionScale, -1.0f);
    int index = 0;
    const std::vector<uint8_t> thumbnail = makeJpeg(125, 75, kStripColour);
    const std::pair<int, int> levels[] = {{1000, 600}, {500, 300}, {250, 150}};
    float magnification = 40.0f;
    for (const auto& [w, h] : levels) {
      for (const ChannelInfo& channel : channels) {
        flavour.WriteLevel(file, w, h, 256, magnification, 0.25f, index++, &channel);
      }
      // True once, after the three channels of level 0; the later levels end at 7 and 10. The
      // extra step of the index accounts for the thumbnail's directory, so level 1 starts at 4.
      if (index == 3) {
        const std::vector<uint8_t> tile = solidTile(256, 1, Rgb{100, 0, 0});
        // Three levels have been started by now, but the tile is meant for directory 0, the first
        // channel, where the decoding test looks for it.
        WriteTiffTile(file, 0, 256, 0, tile.data());
        flavour.WriteThumbnail(file, 125, 75, thumbnail.data(),
                               static_cast<int32_t>(thumbnail.size()));
        ++index;
      }
      // Follows the halved sizes: 40, 20, 10.
      magnification *= 0.5f;
    }
    flavour.WriteMacro(file, 125, 75, thumbnail.data(), static_cast<int32_t>(thumbnail.size()));
    flavour.WriteLabel(file, 125, 75, thumbnail.data(), static_cast<int32_t>(thumbnail.size()));
    ASSERT_EQ(CloseTiffFile(file), 0);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static ScratchDir* scratch_;
  static std::string path_;
};
ScratchDir* FluorescenceQptiff::scratch_ = nullptr;
std::string FluorescenceQptiff::path_;

TEST_F(FluorescenceQptiff, TifffileReadsEveryPageWithItsChannel) {
  const char* none = "<absent>";
  struct Channel {
    const char* name;
    const char* colour;
    const char* filterId;
  };
  // What the XML parser must give back. Markup characters return unchanged, which needs correct
  // escaping in the file. The control character, which XML 1.0 cannot hold, has become a question
  // mark in both the name and the filter identifier.
  const Channel channels[] = {
      {"DAPI", "0,0,255", "MIRVO:DAPI00255Channel"},
      {R"(A&B <x> "q" 'a')", "255,128,0", R"(MIRVO:A&B <x> "q" 'a'2551280Channel)"},
      {"Cy5?", "255,0,255", "MIRVO:Cy5?2550255Channel"},
  };
  const char* shapes[] = {"600x1000", "300x500", "150x250"};
  const int widths[] = {1000, 500, 250};
  const char* resolutions[] = {"40000/1", "20000/1", "10000/1"};
  std::vector<PageCase> pages;
  for (int level = 0; level < 3; ++level) {
    for (int c = 0; c < 3; ++c) {
      // Of the three full resolution pages just the first channel's has the scan profile and mode.
      const bool first = level == 0 && c == 0;
      // The heights follow from the widths, 1000 * 3 / 5 = 600, 300 and 150, and the shift gives
      // the magnifications 40, 20 and 10.
      pages.push_back({level == 0 ? "FullResolution" : "ReducedResolution", level == 0 ? 0 : 1,
                       shapes[level], true, 7, 1, first, first ? "im_Fluorescence" : none,
                       channels[c].name, channels[c].colour, channels[c].filterId,
                       levelText(widths[level], widths[level] * 3 / 5, 40 >> level, "0.250000"),
                       resolutions[level]});
    }
    // Added after the third channel of level 0, which makes it page 3 as in the set-up.
    if (level == 0) {
      pages.push_back({"Thumbnail", 0, "75x125x3", false, 1, 2, false, none, none, none, none,
                       "Thumbnail", "4/1"});
    }
  }
  pages.push_back(
      {"Overview", 0, "75x125x3", false, 1, 2, false, none, none, none, none, "Overview", "4/1"});
  pages.push_back(
      {"Label", 0, "75x125x3", false, 1, 2, false, none, none, none, none, "Label", "4/1"});
  expectPages(runReader("read_qptiff.py", path_), pages);
}

TEST_F(FluorescenceQptiff, TifffileGroupsChannelsAndLevels) {
  const ReaderFacts facts = runReader("read_qptiff.py", path_);
  ASSERT_EQ(facts.exitCode, 0) << facts.output;
  EXPECT_EQ(facts["series"], "Baseline,Thumbnail,Macro,Label");
  // Each level must appear as one stack of three channels, although every channel has a directory
  // of its own.
  EXPECT_EQ(facts["series.Baseline.levels"], "3x600x1000,3x300x500,3x150x250");
}

TEST_F(FluorescenceQptiff, FirstChannelDescriptionIsByteExact) {
  EXPECT_EQ(imageDescription(path_, 0), descriptionHead("FullResolution") + kDapiFragment +
                                            scanProfile("im_Fluorescence") + descriptionTail());
  // Directory 4 is the first channel of level 1, after three full resolution channels and the
  // thumbnail. It keeps the channel fragment but has no scan profile.
  EXPECT_EQ(imageDescription(path_, 4),
            descriptionHead("ReducedResolution") + kDapiFragment + descriptionTail());
}

// The RGBA reader repeats a grey sample in all three colours, so 100 reads as 100, 100, 100. A
// tile never given must be black here, where brightfield expects white.
TEST_F(FluorescenceQptiff, GreyJpegTilesDecodeThroughLibtiff) {
  TiffHandle tiff = openTiffAt(path_, 0);
  ASSERT_TRUE(tiff);
  Rgb stored{}, blank{};
  ASSERT_TRUE(readTilePixel(tiff.get(), 300, 10, &stored));
  ASSERT_TRUE(readTilePixel(tiff.get(), 10, 10, &blank));
  EXPECT_LE(colourDistance(stored, Rgb{100, 100, 100}), 3);
  EXPECT_LE(colourDistance(blank, Rgb{0, 0, 0}), 2);
}

// One brightfield level per magnification; XResolution is magnification x 1000 per cm.
TEST(QptiffResolution, RationalOfEachMagnification) {
  struct Case {
    float magnification;
    const char* rational;
  };
  // Whole values are stored over 1. Otherwise the largest 32 bit number is one side of the
  // fraction: 4294967295 / 312.5 is about 13743895.3, stored as 13743895, and 0.48828125 *
  // 4294967295 rounds to 2097152000. Zero must give 0/1 and not a division by zero.
  const Case cases[] = {
      {40.0f, "40000/1"},
      {20.0f, "20000/1"},
      {10.0f, "10000/1"},
      {5.0f, "5000/1"},
      {2.5f, "2500/1"},
      {1.25f, "1250/1"},
      {0.625f, "625/1"},
      {0.3125f, "4294967295/13743895"},                  // 312.5: not whole, above 1
      {std::ldexp(1.0f, -11), "2097152000/4294967295"},  // 0.48828125: below 1
      {0.0f, "0/1"},
  };
  ScratchDir scratch;
  const std::string path = scratch.file("resolutions.qptiff");
  FILE* file = openTiffFile(path);
  ASSERT_NE(file, nullptr);
  BFQptifStandard flavour;
  int index = 0;
  for (const Case& c : cases) {
    flavour.WriteLevel(file, 300, 300, 256, c.magnification, 0.25f, index++, nullptr);
  }
  // Written last, so its page number equals the number of levels.
  const std::vector<uint8_t> thumbnail = makeJpeg(16, 16, kStripColour);
  flavour.WriteThumbnail(file, 16, 16, thumbnail.data(), static_cast<int32_t>(thumbnail.size()));
  ASSERT_EQ(CloseTiffFile(file), 0);

  const ReaderFacts facts = runReader("read_qptiff.py", path);
  ASSERT_EQ(facts.exitCode, 0) << facts.output;
  for (int i = 0; i < index; ++i) {
    const std::string p = "page" + std::to_string(i) + ".";
    EXPECT_EQ(facts[p + "XResolution"], cases[i].rational) << cases[i].magnification;
    EXPECT_EQ(facts[p + "YResolution"], cases[i].rational) << cases[i].magnification;
  }
  // The thumbnail keeps its own resolution whatever the magnifications of the levels were.
  EXPECT_EQ(facts["page" + std::to_string(index) + ".XResolution"], "4/1");
}

// Strip images whose JPEG does not match the slot, does not decode or is too small to show
// anything; a label follows each, which is the first directory when the image was left out.
enum class Jpeg { kValid, kTruncated, kNull, kEmpty, kGarbage };
using Outcome = flavour_detail::AssociatedImage;

// The slot size is what the caller announces, the JPEG size what the data really holds. Width,
// height and pixel count only for kDecoded; the other outcomes write no directory.
struct StripCase {
  const char* name;
  int slotWidth, slotHeight;
  Jpeg jpeg;
  int jpegWidth, jpegHeight;
  Outcome outcome;
  int width, height;  // of the directory written
  Rgb pixel;          // at (0, 0)
};

class QptiffStripImage : public ::testing::TestWithParam<StripCase> {};

// The image under test is written first and a good label after it. That shows both what became of
// the image and that leaving it out does not spoil the directory that follows.
TEST_P(QptiffStripImage, FinishesOneDirectoryOfTheDecodedSizeOrNone) {
  const StripCase& c = GetParam();
  std::vector<uint8_t> jpeg;
  const uint8_t* data = nullptr;
  int32_t length = 0;
  const uint8_t garbage[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x12, 0x34};
  switch (c.jpeg) {
    case Jpeg::kValid:
    case Jpeg::kTruncated:
      jpeg = makeJpeg(c.jpegWidth, c.jpegHeight, kStripColour);
      data = jpeg.data();
      // Cut inside the scan data (the end marker and a few bytes before it): TurboJPEG warns
      // of a premature end but decodes every row.
      length = static_cast<int32_t>(jpeg.size() - (c.jpeg == Jpeg::kValid ? 0 : 12));
      break;
    case Jpeg::kNull:
      length = 4096;  // a length without data must not be read
      break;
    case Jpeg::kEmpty:
      // The reverse of the null case: there are bytes to point at, but the length stays 0.
      data = garbage;
      break;
    case Jpeg::kGarbage:
      data = garbage;
      length = sizeof garbage;
      break;
  }
  ScratchDir scratch;
  const std::string path = scratch.file("strip.qptiff");
  FILE* file = openTiffFile(path);
  ASSERT_NE(file, nullptr);
  BFQptifStandard flavour;
  EXPECT_EQ(flavour.WriteMacro(file, c.slotWidth, c.slotHeight, data, length), c.outcome);
  const std::vector<uint8_t> label = makeJpeg(30, 20, kStripColour);
  EXPECT_EQ(flavour.WriteLabel(file, 30, 20, label.data(), static_cast<int32_t>(label.size())),
            Outcome::kDecoded);
  ASSERT_EQ(CloseTiffFile(file), 0);

  const bool written = c.outcome == Outcome::kDecoded;
  // The count proves that an image left out leaves no empty or half-written directory behind.
  ASSERT_EQ(countDirectories(path), written ? 2 : 1);
  if (written) {
    TiffHandle tiff = openTiffAt(path, 0);
    ASSERT_TRUE(tiff);
    const DirectoryFields got = readDirectoryFields(tiff.get());
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    // One strip for the whole image, sized by the decoded JPEG: a 120x80 JPEG in a 200x100 slot
    // must give 120 * 80 * 3 = 28800 bytes, with no padding up to the slot.
    EXPECT_EQ(got.rowsPerStrip, c.height);
    EXPECT_EQ(got.compression, 1);
    EXPECT_EQ(got.stripByteCount, int64_t{c.width} * c.height * 3);
    EXPECT_NE(got.description.find("<ImageType>Overview</ImageType>"), std::string::npos);
    Rgb pixel{};
    ASSERT_TRUE(readImagePixel(tiff.get(), 0, 0, &pixel));
    EXPECT_LE(colourDistance(pixel, c.pixel), 3);
  }

  // The label moves up to index 0 when the first image was left out.
  TiffHandle following = openTiffAt(path, written ? 1 : 0);
  ASSERT_TRUE(following);
  const DirectoryFields fields = readDirectoryFields(following.get());
  EXPECT_EQ(fields.width, 30);
  EXPECT_NE(fields.description.find("<ImageType>Label</ImageType>"), std::string::npos);
}

// The two degenerate cases hold valid JPEGs and are refused for their size alone: 1x1, and 300x5,
// which is lower than the 8 rows of a JPEG block. The names become part of the test names, so they
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, QptiffStripImage,
    ::testing::Values(StripCase{"SameSize", 200, 100, Jpeg::kValid, 200, 100, Outcome::kDecoded,
                                200, 100, kStripColour},
                      StripCase{"JpegSmallerThanSlotWritesOnlyItsPixels", 200, 100, Jpeg::kValid,
                                120, 80, Outcome::kDecoded, 120, 80, kStripColour},
                      StripCase{"JpegLargerThanSlotKeepsItsSize", 50, 40, Jpeg::kValid, 120, 80,
                                Outcome::kDecoded, 120, 80, kStripColour},
                      StripCase{"TruncatedJpegKeepsWhatDecodes", 120, 80, Jpeg::kTruncated, 120, 80,
                                Outcome::kDecoded, 120, 80, kStripColour},
                      StripCase{"NullJpegIsNoImage", 200, 100, Jpeg::kNull, 0, 0,
                                Outcome::kNotGiven, 0, 0, kWhite},
                      StripCase{"EmptyJpegIsNoImage", 200, 100, Jpeg::kEmpty, 0, 0,
                                Outcome::kNotGiven, 0, 0, kWhite},
                      StripCase{"CorruptJpegIsLeftOut", 200, 100, Jpeg::kGarbage, 0, 0,
                                Outcome::kUndecodable, 0, 0, kWhite},
                      StripCase{"OnePixelIsLeftOut", 1, 1, Jpeg::kValid, 1, 1, Outcome::kDegenerate,
                                0, 0, kWhite},
                      StripCase{"LowerThanOneBlockIsLeftOut", 300, 5, Jpeg::kValid, 300, 5,
                                Outcome::kDegenerate, 0, 0, kWhite}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- The slide's identity -----------------------------------------------------------------

// <Objective> is the slide's scan scale on every page of both flavours (levels of every scale,
// thumbnail, overview, label), as tifffile's XML parser reads it; a slide of no scale names no
// objective.
TEST(QptiffObjective, IsTheScanScaleOnEveryPage) {
  struct Case {
    double scale;
    const char* objective;
  };
  // Half scales keep their decimal, whole ones print none, and scale 0 must drop the element
  // instead of writing 0x.
  const Case cases[] = {{20.0, "20x"}, {40.0, "40x"}, {12.5, "12.5x"}, {0.0, "<absent>"}};
  const ChannelInfo channel{1, 0, 0, 255, "DAPI"};
  const std::vector<uint8_t> strip = makeJpeg(60, 40, kStripColour);
  const auto stripLength = static_cast<int32_t>(strip.size());
  for (const bool fluorescence : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fluorescence ? "fluorescence " : "brightfield ") + c.objective);
      // A new folder for each round, because the file name repeats and openTiffFile asks for a
      // file that does not exist yet.
      ScratchDir scratch;
      const std::string path = scratch.file("objective.qptiff");
      FILE* file = openTiffFile(path);
      ASSERT_NE(file, nullptr);
      BFQptifStandard brightfield;
      FLQptifStandard fluorescent;
      // Without the casts the two branches would be unrelated sibling classes, and the conditional
      // could not yield one reference.
      QptifStandard& flavour = fluorescence ? static_cast<QptifStandard&>(fluorescent)
                                            : static_cast<QptifStandard&>(brightfield);
      QptiffSlideIdentity identity;
      identity.objective = c.scale;
      // Set before the first write, since every page from directory 0 on must carry the objective.
      flavour.SetSlideIdentity(identity);
      const ChannelInfo* level = fluorescence ? &channel : nullptr;
      const float scale = static_cast<float>(c.scale);
      flavour.WriteLevel(file, 600, 400, 256, scale, 0.5f, 0, level);
      flavour.WriteThumbnail(file, 60, 40, strip.data(), stripLength);
      flavour.WriteLevel(file, 300, 200, 256, scale / 2, 0.5f, 2, level);
      flavour.WriteMacro(file, 60, 40, strip.data(), stripLength);
      flavour.WriteLabel(file, 60, 40, strip.data(), stripLength);
      ASSERT_EQ(CloseTiffFile(file), 0);

      const ReaderFacts facts = runReader("read_qptiff.py", path);
      ASSERT_EQ(facts.exitCode, 0) << facts.output;
      // Level, thumbnail, reduced level, overview and label.
      ASSERT_EQ(facts["pages"], "5");
      for (int page = 0; page < 5; ++page) {
        const std::string p = "page" + std::to_string(page) + ".";
        EXPECT_EQ(facts[p + "Objective"], c.objective) << p << facts[p + "ImageType"];
      }
    }
  }
}


struct SlideNameCase {
  const char* name;
  const char* path;
  const char* slideId;
};

class QptiffSlideName : public ::testing::TestWithParam<SlideNameCase> {};

TEST_P(QptiffSlideName, IsTheFileNameWithoutItsExtension) {
  EXPECT_EQ(DescribeQptiffSlide(GetParam().path, 0).slideId, GetParam().slideId);
}

// Only the last extension goes, so a.b.mvxf gives a.b. A dot at the very start does not begin an
// extension, so .hidden stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, QptiffSlideName,
    ::testing::Values(SlideNameCase{"InFolders", "/slides/run 3/G1_8.mvx", "G1_8"},
                      SlideNameCase{"Relative", "batch/a.b.mvxf", "a.b"},
                      SlideNameCase{"BareName", "G1_8.mvx", "G1_8"},
                      SlideNameCase{"NoExtension", "slides/plain", "plain"},
                      SlideNameCase{"LeadingDotOnly", "slides/.hidden", ".hidden"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The identifier by its rule, worked out here on its own: FNV-1a (64 bits) of the file name,
// then, for a file that exists, a zero byte, its size, a zero byte and its modification time as
// seconds.nanoseconds since 1970; a second hash seeded from the first; laid out as a UUID of
// version 8 and variant 10.
uint64_t fnv1a(const std::string& text, uint64_t h) {
  // Bytes are taken as unsigned so that those from 0x80 up are not sign-extended into the hash.
  // The product wraps at 64 bits, which is part of the algorithm.
  for (const unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A null file stands for one that does not exist; then the name alone is hashed. Otherwise the
// size and time are read from disk at the call, so it must run after any change to the file that
// it is to reflect.
std::string identifierByRule(const std::string& name, const std::filesystem::path* file) {
  std::string key = name;
  if (file != nullptr) {
    // The file clock may count from another epoch, so the time is moved to the system clock, which
    // counts from 1970.
    const auto modified = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(*file));
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    // Rounds down so that the nanoseconds are never negative: -1500000000 ns gives -2 seconds and
    // 500000000 ns, where plain division would give -1 and a negative rest.
    const int64_t seconds = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
    // Adding the zero as a char keeps it in the string; as a text literal it would end at once and
    // add nothing. The nanoseconds are not padded, so 1 ns is written as .1.
    key += '\0' + std::to_string(std::filesystem::file_size(*file)) + '\0' +
           std::to_string(seconds) + '.' + std::to_string(ns - seconds * 1000000000);
  }
  const uint64_t high = fnv1a(key, 0xcbf29ce484222325ull);
  const uint64_t low = fnv1a(key, high ^ 0x9e3779b97f4a7c15ull);
  // Replaces bits 12 to 15 by 8, the version, which becomes the first digit of the third group.
  const uint64_t a = (high & ~uint64_t{0xF000}) | 0x8000;
  // Sets the top two bits to binary 10, the variant, so the fourth group starts with 8, 9, a or b.
  const uint64_t b = (low & ~(uint64_t{3} << 62)) | (uint64_t{1} << 63);
  // The text takes 32 digits, 4 hyphens and the closing zero: 37 of the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(a >> 32),
                static_cast<unsigned long long>(a >> 16 & 0xFFFF),
                static_cast<unsigned long long>(a & 0xFFFF),
                static_cast<unsigned long long>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

// Each stage changes the file and compares with the rule worked out afresh. The file's name stays
// the same until the last check, so a difference comes from its size or time.
TEST(QptiffSlideIdentifier, FollowsTheFilesNameSizeAndTime) {
  ScratchDir scratch;
  const std::string path = scratch.file("G1_8.mvx");
  { std::ofstream(path, std::ios::binary) << "slide bytes"; }
  const std::filesystem::path file(path);
  const std::string first = DescribeQptiffSlide(path, 0).identifier;
  EXPECT_EQ(first, identifierByRule("G1_8.mvx", &file));
  EXPECT_EQ(DescribeQptiffSlide(path, 12345).identifier, first) << "the conversion time is no part";

  // Moves the time by 1.5 seconds and 1 ns, touching both the seconds and the fraction, with the
  // size unchanged. The expected value reads the time back, so it follows the precision that the
  // file system really kept.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) +
                                             std::chrono::nanoseconds(1500000001));
  const std::string touched = DescribeQptiffSlide(path, 0).identifier;
  EXPECT_NE(touched, first);
  EXPECT_EQ(touched, identifierByRule("G1_8.mvx", &file));

  { std::ofstream(path, std::ios::binary | std::ios::app) << "+"; }
  // Seven seconds before 1970, with the file now 12 bytes long: the time part of the key must read
  // -7.0.
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(
                                             std::chrono::sys_seconds(std::chrono::seconds(-7))));
  EXPECT_EQ(DescribeQptiffSlide(path, 0).identifier, identifierByRule("G1_8.mvx", &file))
      << "a time before 1970";

  // A file that is not there is named by its name alone.
  EXPECT_EQ(DescribeQptiffSlide(scratch.file("gone.mvx"), 0).identifier,
            identifierByRule("gone.mvx", nullptr));
}

// One moment in seconds since 1970 and its two spellings: colons and a space for the TIFF tag, ISO
// 8601 with a closing Z for the other.
struct ConversionTimeCase {
  const char* name;
  int64_t when;
  const char* tiff;
  const char* iso;
};

class QptiffConversionTime : public ::testing::TestWithParam<ConversionTimeCase> {};

TEST_P(QptiffConversionTime, IsWrittenInUtc) {
  // The path is only a placeholder, as the two times must depend on the given moment and not on a
  // file or the local time zone.
  const QptiffSlideIdentity identity = DescribeQptiffSlide("a.mvx", GetParam().when);
  EXPECT_EQ(identity.tiffDateTime, GetParam().tiff);
  EXPECT_EQ(identity.isoDateTime, GetParam().iso);
}

// 1591950923 is the moment expectPages looks for in the DateTime tag. The leap day checks a year
// that is divisible by 100 but still has a 29 February, because 400 divides it too.
INSTANTIATE_TEST_SUITE_P(
    Cases, QptiffConversionTime,
    ::testing::Values(
        ConversionTimeCase{"Epoch", 0, "1970:01:01 00:00:00", "1970-01-01T00:00:00Z"},
        ConversionTimeCase{"Summer2020", 1591950923, "2020:06:12 08:35:23", "2020-06-12T08:35:23Z"},
        ConversionTimeCase{"LeapDay", 951782400, "2000:02:29 00:00:00", "2000-02-29T00:00:00Z"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace pyravert::test
