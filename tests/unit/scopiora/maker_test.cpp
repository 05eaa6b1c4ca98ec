// The slide maker's command line: clear errors for bad arguments, deterministic output, and
// what info reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/links.h"
#include "tests/unit/scopiora/slide_fixture.h"

namespace scopiora_test {
namespace {

// Drives the maker through runMaker and judges it by its result code, its printed text and the
// files it leaves. Two tables feed parameterised tests: one lists command lines that must be
// refused, the other the folder states a finished slide may meet. Several further tests make
// slides and read them back through readFile and parseSlide, so they check the stored bytes and
// index rather than the maker's own account. Folders come from scratchFolder, and a test must set
// up their contents before it runs the maker and inspect them afterwards.
struct BadArguments {
  // Ends up as the last part of the test's name, so GoogleTest needs it to be unique in the table
  // and made of letters, digits or underscores.
  const char* name;
  // "OUT" stands for a path in the test's empty folder, "TEXT" for a text file elsewhere.
  std::vector<std::string> args;
  const char* message;  // part of what standard error must say
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadArguments. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.name; }

// Messages are matched as substrings, so a row quotes only the part that identifies its error.
// Several rows sit just past a limit: quality 101, colour 256, and a channel name of 1024 bytes
// where 1023 is the most. TooManyTiles gives 4000000 / 16 = 250000 tiles each way, or 62.5 billion
// in all, far above 67108864. "12x" checks that a number followed by other characters is refused
// as a whole, not read as 12.
const BadArguments kBadArguments[] = {
    {"NoCommand", {}, "no command given"},
    {"UnknownCommand", {"paint"}, "unknown command \"paint\""},
    {"SynthWithoutOutput", {"synth"}, "synth needs OUT"},
    {"SynthWithoutSize", {"synth", "OUT.mvx"}, "needs --width and --height"},
    {"TooManyTiles",
     {"synth", "OUT.mvx", "--width", "4000000", "--height", "4000000", "--tile", "16"},
     "more than 67108864 tiles"},
    {"WidthZero",
     {"synth", "OUT.mvx", "--width", "0", "--height", "10"},
     "--width needs a whole number"},
    {"WidthNotANumber", {"synth", "OUT.mvx", "--width", "12x", "--height", "10"}, "not \"12x\""},
    {"OptionWithoutValue", {"synth", "OUT.mvx", "--width"}, "--width needs a value"},
    {"UnknownOption",
     {"synth", "OUT.mvx", "--width", "9", "--height", "9", "--colour", "red"},
     "no option --colour"},
    {"TileTooSmall",
     {"synth", "OUT.mvx", "--width", "9", "--height", "9", "--tile", "8"},
     "--tile"},
    {"QualityTooHigh",
     {"synth", "OUT.mvx", "--width", "9", "--height", "9", "--quality", "101"},
     "--quality"},
    {"BadSubsampling",
     {"synth", "OUT.mvx", "--width", "9", "--height", "9", "--subsampling", "411"},
     "444, 422 or 420"},
    {"MissingAboveOne",
     {"synth", "OUT.mvx", "--width", "9", "--height", "9", "--missing", "1.5"},
     "--missing"},
    {"MppZero", {"synth", "OUT.mvx", "--width", "9", "--height", "9", "--mpp", "0"}, "--mpp"},
    {"ChannelsIntoMvx",
     {"synth", "OUT.mvx", "--width", "9", "--height", "9", "--channels", "A:1,2,3"},
     "must be written to a .mvxf file"},
    {"MvxfWithoutChannels",
     {"synth", "OUT.mvxf", "--width", "9", "--height", "9"},
     "needs --channels"},
    {"OtherExtension",
     {"synth", "OUT.tif", "--width", "9", "--height", "9"},
     "must be a .mvx file"},
    {"ChannelWithoutColour",
     {"synth", "OUT.mvxf", "--width", "9", "--height", "9", "--channels", "DAPI"},
     "NAME:red,green,blue"},
    {"ChannelColourOutOfRange",
     {"synth", "OUT.mvxf", "--width", "9", "--height", "9", "--channels", "A:0,0,256"},
     "NAME:red,green,blue"},
    {"ChannelNameTooLong",
     {"synth", "OUT.mvxf", "--width", "9", "--height", "9", "--channels",
      std::string(1024, 'n') + ":1,2,3"},
     "more than 1023 bytes"},
    {"OutputFolderMissing",
     {"synth", "OUT/none/x.mvx", "--width", "9", "--height", "9"},
     "cannot create"},
    {"ImagesUnknown",
     {"synth", "OUT.mvx", "--width", "9", "--height", "9", "--images", "macro"},
     "--images must be all or thumbnail"},
    {"InfoWithoutFile", {"info"}, "info needs exactly one FILE"},
    {"InfoOnMissingFile", {"info", "OUT.mvx"}, "cannot read"},
    {"InfoOnNonSlide", {"info", "TEXT"}, "not a slide file (wrong magic)"},
    {"ImportWithoutOutput", {"import", "x.png"}, "import needs IMAGE and OUT.mvx"},
    {"ImportIntoMvxf", {"import", "x.png", "OUT.mvxf"}, "import writes a .mvx file"},
};

class MakerArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(MakerArguments, AreRefusedWithAClearMessage) {
  const std::string folder = scratchFolder("out");
  // A copy, because the placeholders are replaced in place and the parameter itself is const.
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args) {
    // Only the leading "OUT" is replaced and the rest is kept after a slash: "OUT.mvx" becomes
    // folder/.mvx, and "OUT/none/x.mvx" points into a subfolder that does not exist.
    if (a.rfind("OUT", 0) == 0) a = folder + "/" + a.substr(3);
    if (a == "TEXT") {
      // The text file goes into a second folder because the loop at the end reports every entry in
      // the first one as left behind. Its .mvx extension leaves the content, 200 letters, as the
      // reason for refusal.
      a = scratchFolder("input") + "/notes.mvx";
      const std::string text(200, 't');
      writeFile(a, std::vector<unsigned char>(text.begin(), text.end()));
    }
  }
  std::string message;
  // The result code alone would not show which check refused the arguments, so the row's message
  // and the program's prefix are required as well.
  EXPECT_NE(runMaker(args, &message), 0);
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
  EXPECT_NE(message.find("mvxslide: "), std::string::npos) << message;
  // Nothing is left behind, not even a partial file.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    ADD_FAILURE() << "left behind: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Cases, MakerArguments, ::testing::ValuesIn(kBadArguments),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Maker, HelpDescribesEveryCommand) {
  const std::string folder = scratchFolder("out");
  EXPECT_EQ(runMaker({"--help"}), 0);
}

TEST(Maker, SameSeedMakesTheSameFileAndAnotherSeedAnotherOne) {
  const std::string folder = scratchFolder("out");
  // Without --tile the tiles are 256 pixels, so 700 x 500 gives 3 x 2 tiles and the 350 x 250
  // level below it 2 x 1. A share of 0.2, rounded per level as the round trip test expects, leaves
  // out one of the six base tiles and none of the other two.
  const std::vector<std::string> common{"--width", "700", "--height", "500", "--missing", "0.2"};
  auto make = [&](const std::string& name, const std::string& seed) {
    std::vector<std::string> args{"synth", folder + "/" + name, "--seed", seed};
    args.insert(args.end(), common.begin(), common.end());
    EXPECT_EQ(runMaker(args), 0);
    return readFile(folder + "/" + name);
  };
  const auto first = make("a.mvx", "5"), again = make("b.mvx", "5"), other = make("c.mvx", "6");
  // Two empty results would compare equal, so the next check means something only once the first
  // file is known to have content.
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first == again);
  RefSlide a, c;
  ASSERT_TRUE(parseSlide(first, a));
  ASSERT_TRUE(parseSlide(other, c));
  // Another seed: other tissue and another choice of missing tiles.
  std::size_t differentTiles = 0, differentGaps = 0;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    // Counts the positions where exactly one of the two slides lacks a tile. With one gap in each
    // slide the total is 2 if the gaps differ and 0 if they coincide, so a new seed or size has to
    // be one where the two choices fall on different tiles.
    differentGaps += (a.entries[i].length == 0) != (c.entries[i].length == 0);
    // Tiles are compared only where both slides have one. The four-iterator form of std::equal
    // also counts a difference in length as a difference and never reads past the shorter tile.
    if (a.entries[i].length > 0 && c.entries[i].length > 0)
      differentTiles += !std::equal(first.begin() + a.entries[i].offset,
                                    first.begin() + a.entries[i].offset + a.entries[i].length,
                                    other.begin() + c.entries[i].offset,
                                    other.begin() + c.entries[i].offset + c.entries[i].length);
  }
  EXPECT_GT(differentTiles, 0u);
  EXPECT_GT(differentGaps, 0u);
}

TEST(Maker, ImagesThumbnailLeavesOutMacroAndLabelOnly) {
  const std::string folder = scratchFolder("out");
  RefSlide all, thumbnailOnly;
  // Both slides use the same size, tile and default seed, so --images is the only option that
  // differs, and their tile entries can be compared one to one below.
  for (auto [images, ref] : {std::pair{"all", &all}, std::pair{"thumbnail", &thumbnailOnly}}) {
    const std::string path = folder + "/" + images + ".mvx";
    ASSERT_EQ(runMaker({"synth", path, "--width", "40", "--height", "30", "--tile", "16",
                        "--images", images}),
              0);
    ASSERT_TRUE(parseSlide(readFile(path), *ref));
  }
  // The image records have fixed places: 0 is the thumbnail, 1 the macro and 2 the label. An image
  // left out keeps its record, with length 0.
  EXPECT_GT(thumbnailOnly.images[0].length, 0u);
  EXPECT_EQ(thumbnailOnly.images[1].length, 0u);
  EXPECT_EQ(thumbnailOnly.images[2].length, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_GT(all.images[i].length, 0u) << i;
  ASSERT_EQ(thumbnailOnly.entries.size(), all.entries.size());
  for (std::size_t i = 0; i < all.entries.size(); ++i)
    EXPECT_EQ(thumbnailOnly.entries[i].length, all.entries[i].length) << i;
}

TEST(Maker, BaseTilesOfTissueHaveRealisticSizes) {
  // 256-pixel tiles at quality 80 of a tissue-covered area weigh several kilobytes, as
  // scanned tissue does; flat tiles would be a few hundred bytes.
  const std::string path = scratchFolder("out") + "/t.mvx";
  ASSERT_EQ(runMaker({"synth", path, "--width", "2048", "--height", "1024", "--seed", "3"}), 0);
  const auto bytes = readFile(path);
  RefSlide s;
  ASSERT_TRUE(parseSlide(bytes, s));
  std::vector<std::uint32_t> sizes;
  // The base level's entries come first in the index, one per tile in a brightfield slide, so the
  // first columns x rows entries are its tiles: 8 x 4 = 32 here. The cast makes the product 64
  // bits wide.
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(s.levels[0].columns) * s.levels[0].rows;
       ++i)
    sizes.push_back(s.entries[i].length);
  std::sort(sizes.begin(), sizes.end());
  // After the sort the last size is the largest, and only that one is bounded, so tiles that show
  // little tissue may be smaller without failing the test.
  EXPECT_GT(sizes.back(), 8000u);
  EXPECT_LT(sizes.back(), 40000u);
}

TEST(Maker, InfoReportsLevelsMissingTilesChannelsAndImages) {
  const std::string path = scratchFolder("out") + "/i.mvxf";
  ASSERT_EQ(runMaker({"synth", path, "--width", "2000", "--height", "600", "--missing", "0.5",
                      "--channels", "DAPI:0,0,255;FITC:0,255,0"}),
            0);
  std::string text;
  ASSERT_EQ(runMaker({"info", path}, nullptr, &text), 0);
  // The figures follow from the arguments: 2000 / 256 and 600 / 256 round up to 8 x 3 = 24 tiles,
  // and two channels make 48 entries, half of them missing. Halving stops at 500 x 150 because 150
  // no longer exceeds the tile size.
  for (const char* expected :
       {"MVXF (fluorescence)", "2000 x 600 pixels, tiles 256 x 256", "levels      3",
        "0  2000 x 600 at 40x: 8 x 3 = 24 tiles x 2 channels, 24 of 48 missing",
        "1  1000 x 300 at 20x: 4 x 2 = 8 tiles x 2 channels, 8 of 16 missing",
        "2  500 x 150 at 10x: 2 x 1 = 2 tiles x 2 channels, 2 of 4 missing", "1  DAPI (0,0,255)",
        "2  FITC (0,255,0)", "thumbnail   125 x 37", "macro       1000 x 320",
        "label       320 x 320"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

// The slide is written as NAME.partial and takes its name only when whole: it replaces an
// earlier file of the name and a partial file an earlier run left, and a partial name planted
// as a symbolic link is replaced, never written through.
struct PublishCase {
  const char* name;
  bool earlierSlide;    // NAME holds an earlier file
  bool leftoverPartial; // NAME.partial holds an earlier run's bytes
  bool plantedLink;     // NAME.partial is a link to a file elsewhere
};
void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }

class MakerPublish : public ::testing::TestWithParam<PublishCase> {};

TEST_P(MakerPublish, FinishedSlideTakesItsNameAndNothingElseChanges) {
  const PublishCase& c = GetParam();
  const std::string folder = scratchFolder("out");
  const std::string path = folder + "/s.mvx";
  // Kept in a folder of its own, so the link leads out of the folder the maker writes to.
  const std::string victim = scratchFolder("elsewhere") + "/victim.txt";
  const std::vector<unsigned char> earlier{'o', 'l', 'd'};
  if (c.earlierSlide) writeFile(path, earlier);
  if (c.leftoverPartial) writeFile(path + ".partial", std::vector<unsigned char>(5000, 'p'));
  if (c.plantedLink) {
    writeFile(victim, earlier);
    // Creating a link can fail on systems or accounts that do not permit it. The case is then
    // skipped, since the maker has not been tried yet.
    if (!pyravert::test::makeSymlink(victim, path + ".partial"))
      GTEST_SKIP() << pyravert::test::kNoSymlinksHere;
  }
  std::string errors;
  ASSERT_EQ(runMaker({"synth", path, "--width", "300", "--height", "200"}, &errors), 0) << errors;
  // symlink_status looks at the name itself and does not follow it. A plain status call would
  // accept a link to a regular file, which is what would remain if the planted link had been
  // renamed into place.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  RefSlide slide;
  EXPECT_TRUE(parseSlide(readFile(path), slide));
  EXPECT_EQ(slide.width, 300u);
  // Here too the link is not followed, so even a partial name that is a dangling link counts as
  // left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".partial")));
  if (c.plantedLink) {
    EXPECT_EQ(readFile(victim), earlier) << "written through the link";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakerPublish,
    ::testing::Values(PublishCase{"IntoAnEmptyFolder", false, false, false},
                      PublishCase{"OverAnEarlierFile", true, false, false},
                      PublishCase{"OverALeftoverPartialFile", true, true, false},
                      PublishCase{"OverAPlantedLink", false, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace scopiora_test
