// Requests on open slides: what gives length 0, handles, channels, and the thumbnail, macro and
// label images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "converter/source/scopiora_binding.h"
#include "tests/unit/scopiora/slide_fixture.h"

namespace scopiora_test {
namespace {

// Two small slides, made once per test process: MVX 1000 x 600 at 40x and MVXF 600 x 400 at 20x
// with two channels, both with 256-pixel tiles. At 2 um per pixel the brightfield slide shows
// several tissue regions, so its thumbnail has a picture to compare.
class OpenSlides : public ::testing::Test {
 protected:
  // googletest runs this before the first test of each suite built on the fixture, so OpenSlides,
  // Requests and Thumbnails each make the two files and set the static paths anew. The tests only
  // read the files.
  static void SetUpTestSuite() {
    const std::string folder = scratchFolder("slides");
    brightfieldPath_ = folder + "/b.mvx";
    fluorescencePath_ = folder + "/f.mvxf";
    ASSERT_EQ(
        runMaker({"synth", brightfieldPath_, "--width", "1000", "--height", "600", "--mpp", "2"}),
        0);
    ASSERT_EQ(runMaker({"synth", fluorescencePath_, "--width", "600", "--height", "400", "--scale",
                        "20", "--channels", "DAPI:0,0,255;FITC:0,255,0"}),
              0);
  }
  // Opens both slides afresh for each test, so a test may close one without touching the next. A
  // failed assertion here skips the test body, but TearDown still runs, perhaps with a handle that
  // is still null.
  void SetUp() override {
    ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
    ASSERT_TRUE(api.InitImageFileFunc(&brightfield, brightfieldPath_.c_str()));
    ASSERT_TRUE(api.InitImageFileFunc(&fluorescence, fluorescencePath_.c_str()));
  }
  // Null marks a slide that is not open. A test that closes a handle itself must set the member to
  // null, or it would be closed a second time here and fail.
  void TearDown() override {
    if (brightfield != nullptr) {
      EXPECT_TRUE(api.UnInitImageFileFunc(&brightfield));
    }
    if (fluorescence != nullptr) {
      EXPECT_TRUE(api.UnInitImageFileFunc(&fluorescence));
    }
  }

  const pyravert::ScopioraApi& api = pyravert::scopiora();
  pyravert::SlideHandle brightfield = nullptr, fluorescence = nullptr;
  // Static because SetUpTestSuite fills them before any fixture object exists.
  static std::string brightfieldPath_, fluorescencePath_;
};
std::string OpenSlides::brightfieldPath_, OpenSlides::fluorescencePath_;

struct TileRequest {
  const char* name;
  bool fluorescence;
  float scale;
  int x, y;
  int channel;     // fluorescence only
  bool delivered;  // a stream is expected
};
void PrintTo(const TileRequest& r, std::ostream* os) { *os << r.name; }

// Each comparison with NaN is false, so a check that only looks for a scale too far from a level
// would let it through.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The brightfield slide has levels 1000 x 600, 500 x 300 and 250 x 150 at scales 40, 20 and 10;
// the fluorescence slide has 600 x 400 and 300 x 200 at 20 and 10. At base level the last
// brightfield tile starts at x 768, y 512, so x 1024 and y 768 are the first origins outside. One
// percent of 40 allows up to 40.4: 40 * 1.0099 is 40.396 and passes, 40 * 1.0105 is 40.42 and does
// not.
const TileRequest kRequests[] = {
    {"BaseTile", false, 40, 256, 256, 0, true},
    {"ScaleJustWithinOnePercent", false, 40 * 1.0099f, 0, 0, 0, true},
    {"ScaleJustBelowWithinOnePercent", false, 20 * 0.991f, 256, 0, 0, true},
    {"LastLevelTile", false, 10, 0, 0, 0, true},
    {"ScaleJustOutsideOnePercent", false, 40 * 1.0105f, 0, 0, 0, false},
    {"ScaleBetweenLevels", false, 30, 0, 0, 0, false},
    {"ScaleAboveBase", false, 80, 0, 0, 0, false},
    {"ScaleBelowLastLevel", false, 5, 0, 0, 0, false},
    {"ScaleZero", false, 0, 0, 0, 0, false},
    {"ScaleNegative", false, -40, 0, 0, 0, false},
    {"ScaleNotANumber", false, kNaN, 0, 0, 0, false},
    {"ScaleInfinite", false, kInf, 0, 0, 0, false},
    {"XNotTileOrigin", false, 40, 100, 0, 0, false},
    {"YNotTileOrigin", false, 40, 0, 255, 0, false},
    {"XNegative", false, 40, -256, 0, 0, false},
    {"XPastLevelWidth", false, 40, 1024, 0, 0, false},
    {"YPastLevelHeight", false, 40, 0, 768, 0, false},
    {"XPastSecondLevel", false, 20, 512, 0, 0, false},
    {"HugeCoordinates", false, 40, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(),
     0, false},
    {"GreyTile", true, 20, 512, 256, 2, true},
    {"GreyTileSecondLevel", true, 10, 256, 0, 1, true},
    {"GreyChannelZero", true, 20, 0, 0, 0, false},
    {"GreyChannelPastCount", true, 20, 0, 0, 3, false},
    {"GreyChannelNegative", true, 20, 0, 0, -1, false},
    {"GreyUnknownScale", true, 40, 0, 0, 1, false},
    {"GreyOutsideLevel", true, 20, 768, 0, 1, false},
};

// Takes the parameter through WithParamInterface because OpenSlides already derives from Test;
// TestWithParam would bring in a second Test base.
class Requests : public OpenSlides, public ::testing::WithParamInterface<TileRequest> {};

TEST_P(Requests, DeliverAStreamOnlyForATileOfTheSlide) {
  const TileRequest& r = GetParam();
  int length = -1;
  // A pointer that is neither null nor real, like the length of -1, shows whether a refused call
  // really clears its outputs or just returns.
  unsigned char* data = reinterpret_cast<unsigned char*>(0x1);
  bool result = false;
  if (r.fluorescence) {
    int a = -1, b = -1;
    result = api.greyScaleImageFragment(&fluorescence, r.scale, r.x, r.y, r.channel, &data, &length,
                                        &a, &b, 2, "MVXF");
  } else {
    result = api.GetImageStreamFunc(&brightfield, r.scale, r.x, r.y, &length, &data);
  }
  EXPECT_EQ(result, r.delivered);
  if (r.delivered) {
    // Fatal, because the decoder below would otherwise be given an empty or null stream.
    ASSERT_GT(length, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(decodeJpeg(data, static_cast<std::size_t>(length), r.fluorescence ? 1 : 3).ok);
  } else {
    EXPECT_EQ(length, 0);
    EXPECT_EQ(data, nullptr);
  }
  // Runs for refused requests too, where data is null, so callers can release without checking
  // first.
  EXPECT_TRUE(api.DeleteImageDataFunc(data));
}

INSTANTIATE_TEST_SUITE_P(Tiles, Requests, ::testing::ValuesIn(kRequests),
                         [](const auto& row) { return std::string(row.param.name); });

// Scale, origin and channel would be valid on a slide of the other kind, so only the kind of slide
// can be the reason for the refusal.
TEST_F(OpenSlides, EachKindOfSlideHasOnlyItsKindOfTiles) {
  int length = -1;
  unsigned char* data = reinterpret_cast<unsigned char*>(0x1);
  EXPECT_FALSE(api.GetImageStreamFunc(&fluorescence, 20, 0, 0, &length, &data));
  EXPECT_EQ(length, 0);
  EXPECT_EQ(data, nullptr);
  // Put back to -1 so that the 0 expected below has to come from the second call.
  length = -1;
  EXPECT_FALSE(api.greyScaleImageFragment(&brightfield, 40, 0, 0, 1, &data, &length, nullptr,
                                          nullptr, 2, "MVXF"));
  EXPECT_EQ(length, 0);
  EXPECT_EQ(data, nullptr);
}

TEST_F(OpenSlides, UnknownAndClosedHandlesAreRefused) {
  pyravert::SlideHandle unknown = reinterpret_cast<pyravert::SlideHandle>(0x5eed);
  pyravert::SlideHandle null = nullptr;
  int h = 0, w = 0, s = 0, t = 0, count = -1, length = -1;
  double a = 0, b = 0;
  float mpp = 0;
  unsigned char* data = nullptr;
  // Covers a made-up handle value and a null one. Some functions take the handle itself and others
  // a pointer to it, hence the mix of *handle and handle.
  for (pyravert::SlideHandle* handle : {&unknown, &null}) {
    EXPECT_FALSE(api.GetHeaderInfoFunc(*handle, &h, &w, &s, &a, &b, &mpp, &t));
    EXPECT_FALSE(api.GetScanChannelCountFunc(handle, &count));
    EXPECT_FALSE(api.GetImageStreamFunc(handle, 40, 0, 0, &length, &data));
    EXPECT_EQ(length, 0);
    // A size that could be served, so a refusal is due to the handle and not to the size.
    int tw = 10, th = 10;
    EXPECT_FALSE(api.GetThumnailImageFunc(*handle, &data, &length, &tw, &th));
    EXPECT_FALSE(api.GetPriviewInfoFunc(*handle, &data, &length, &tw, &th));
    EXPECT_FALSE(api.GetLableInfoFunc(*handle, &data, &length, &tw, &th));
    EXPECT_FALSE(api.UnInitImageFileFunc(handle));
  }
  // Here the pointer to the handle is null, unlike the loop above, where it points to a null
  // handle.
  EXPECT_FALSE(api.UnInitImageFileFunc(nullptr));
  // A closed slide's handle stays refused.
  pyravert::SlideHandle copy = brightfield;
  // The copy was taken first, so it still holds the old value whatever the close does to the
  // member.
  ASSERT_TRUE(api.UnInitImageFileFunc(&brightfield));
  // Keeps TearDown from closing the slide again.
  brightfield = nullptr;
  EXPECT_FALSE(api.GetHeaderInfoFunc(copy, &h, &w, &s, &a, &b, &mpp, &t));
  EXPECT_FALSE(api.GetImageStreamFunc(&copy, 40, 0, 0, &length, &data));
  EXPECT_FALSE(api.UnInitImageFileFunc(&copy));
}

TEST_F(OpenSlides, DeleteImageDataAcceptsNull) { EXPECT_TRUE(api.DeleteImageDataFunc(nullptr)); }

TEST_F(OpenSlides, ChannelsAreNamedAndColoured) {
  int count = -1;
  ASSERT_TRUE(api.GetScanChannelCountFunc(&fluorescence, &count));
  ASSERT_EQ(count, 2);
  const char* names[] = {"DAPI", "FITC"};
  const int colours[][3] = {{0, 0, 255}, {0, 255, 0}};
  // Channel ids start at 1, so channel 1 is DAPI and sits at index 0 of both tables.
  for (int id = 1; id <= 2; ++id) {
    char text[1024], name[1024];
    // Filled with a non-zero byte, so the string compare below only works if the call writes its
    // own terminator.
    std::memset(name, 'x', sizeof name);
    int reserved = 0, rgb[3] = {-1, -1, -1};
    ASSERT_TRUE(api.GetChannelInfoFunc(&fluorescence, id, text, name, &reserved, &rgb[0], &rgb[1],
                                       &rgb[2]));
    EXPECT_STREQ(name, names[id - 1]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rgb[k], colours[id - 1][k]);
  }
  char text[1024], name[1024];
  int reserved = 0, r = 0, g = 0, b = 0;
  // One below the first id, one above the last and a negative one: with two channels only 1 and 2
  // are valid.
  for (int id : {0, 3, -1})
    EXPECT_FALSE(api.GetChannelInfoFunc(&fluorescence, id, text, name, &reserved, &r, &g, &b))
        << id;
  // A slide without channels is a success with count 0, not a failure.
  ASSERT_TRUE(api.GetScanChannelCountFunc(&brightfield, &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(api.GetChannelInfoFunc(&brightfield, 1, text, name, &reserved, &r, &g, &b));
}

// The call is not told the size of its buffers. 1023 bytes and the terminator fill the 1024
// exactly, so one byte less would cut the name and one more would write past the end.
TEST(ChannelNames, NameOf1023BytesArrivesWhole) {
  const std::string longName(1023, 'n');
  const std::string path = scratchFolder("slide") + "/long.mvxf";
  ASSERT_EQ(runMaker({"synth", path, "--width", "100", "--height", "100", "--channels",
                      longName + ":1,2,3;B:4,5,6"}),
            0);
  const auto& api = pyravert::scopiora();
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
  pyravert::SlideHandle slide = nullptr;
  ASSERT_TRUE(api.InitImageFileFunc(&slide, path.c_str()));
  char text[1024], name[1024];
  std::memset(name, 'x', sizeof name);
  int reserved = 0, r = 0, g = 0, b = 0;
  ASSERT_TRUE(api.GetChannelInfoFunc(&slide, 1, text, name, &reserved, &r, &g, &b));
  EXPECT_EQ(name[1023], '\0');
  EXPECT_EQ(std::string(name), longName);
  // Folds the three colours into one number: 1, 2, 3 gives 123, while swapped red and blue would
  // give 321.
  EXPECT_EQ(r * 100 + g * 10 + b, 123);
  // Only asks that text ends somewhere inside its buffer; what it says is left open.
  EXPECT_NE(std::memchr(text, 0, sizeof text), nullptr);
  EXPECT_TRUE(api.UnInitImageFileFunc(&slide));
}

// ---- Thumbnail, macro and label

struct ThumbnailCase {
  const char* name;
  bool fluorescence;
  bool byPath;
  // The size passed in. The call overwrites the same variables with the real size, which can
  // differ from it.
  int askWidth, askHeight;
  int width, height;  // expected real size
};
void PrintTo(const ThumbnailCase& c, std::ostream* os) { *os << c.name; }

// The stored thumbnails are 125 x 75 for brightfield and 150 x 100 for fluorescence. In the 5000 x
// 100 row only the width exceeds the 1000 x 600 slide, yet both sides return to the default 125 x
// 75. A request of 0 x 0 is raised to 1 x 1, and the full 1000 x 600 is still allowed.
const ThumbnailCase kThumbnails[] = {
    {"DefaultSizeIsTheStoredOne", false, false, 125, 75, 125, 75},
    {"SmallerSizeIsMadeFromTheLevels", false, false, 60, 36, 60, 36},
    {"OddSize", false, false, 77, 13, 77, 13},
    {"ZeroSizeBecomesOnePixel", false, false, 0, 0, 1, 1},
    {"LargerThanTheSlideFallsBackToDefault", false, false, 5000, 100, 125, 75},
    {"FullBaseSize", false, false, 1000, 600, 1000, 600},
    {"FluorescenceByPathDefault", true, true, 150, 100, 150, 100},
    {"FluorescenceByPathMadeFromTheLevels", true, true, 64, 40, 64, 40},
    {"FluorescenceByHandle", true, false, 90, 60, 90, 60},
    {"BrightfieldByPath", false, true, 50, 30, 50, 30},
};

class Thumbnails : public OpenSlides, public ::testing::WithParamInterface<ThumbnailCase> {};

TEST_P(Thumbnails, DecodeAtTheSizeReported) {
  const ThumbnailCase& c = GetParam();
  unsigned char* data = nullptr;
  // Width and height go in as the wish and come out as the size made, so they are copies of the
  // table's values.
  int length = 0, width = c.askWidth, height = c.askHeight;
  bool result = false;
  if (c.byPath)
    result = api.GetThumnailImagePathFunc(
        (c.fluorescence ? fluorescencePath_ : brightfieldPath_).c_str(), &data, &length, &width,
        &height);
  else
    result = api.GetThumnailImageFunc(c.fluorescence ? fluorescence : brightfield, &data, &length,
                                      &width, &height);
  ASSERT_TRUE(result);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  ASSERT_NE(data, nullptr);
  const Decoded d = decodeJpeg(data, static_cast<std::size_t>(length), 3);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, width);
  EXPECT_EQ(d.height, height);
  // Colours: brightfield is pale with pink-purple tissue, never green-dominated; the
  // fluorescence sample has only blue and green channels, so red stays dark.
  double sum[3] = {0, 0, 0};
  // Pixels are stored as red, green, blue in turn, so i % 3 picks the colour: byte 7 is the green
  // of the third pixel.
  for (std::size_t i = 0; i < d.pixels.size(); ++i) sum[i % 3] += d.pixels[i];
  const double pixels = static_cast<double>(d.pixels.size() / 3);
  if (c.fluorescence) {
    // A small limit instead of 0, because JPEG compression can leave a little red in dark areas.
    EXPECT_LT(sum[0] / pixels, 8.0);
    // Rules out a black picture, which would pass the check on red.
    EXPECT_GT(sum[1] / pixels + sum[2] / pixels, 10.0);
  } else {
    EXPECT_GT(sum[0], sum[1]);
    EXPECT_GT(sum[0] / pixels, 150.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Thumbnails, ::testing::ValuesIn(kThumbnails),
                         [](const auto& row) { return std::string(row.param.name); });

// Each conversion of a slide asks for its thumbnail again; the SDK keeps what it hands out
// (until the slide closes, or for a path until the library is unloaded), so the same image
// asked again must not be kept twice.
TEST_F(OpenSlides, AskingAgainForAThumbnailKeepsNoSecondCopy) {
  for (bool byPath : {false, true}) {
    // Starts again for each way of asking: the pointer by path and the one by handle need not be
    // equal, only each the same over its rounds.
    const unsigned char* first = nullptr;
    for (int round = 0; round < 3; ++round) {
      unsigned char* data = nullptr;
      int length = 0, width = 61, height = 37;  // not the stored size: made from the levels
      ASSERT_TRUE(byPath ? api.GetThumnailImagePathFunc(brightfieldPath_.c_str(), &data, &length,
                                                        &width, &height)
                         : api.GetThumnailImageFunc(brightfield, &data, &length, &width, &height));
      ASSERT_NE(data, nullptr);
      if (round == 0) first = data;
      // Equal pointers show that the kept image is reused. Unlike tile streams, thumbnails are not
      // passed to DeleteImageDataFunc, since the SDK still owns them.
      EXPECT_EQ(data, first) << (byPath ? "by path" : "by handle") << ", round " << round;
    }
  }
}

TEST_F(OpenSlides, ThumbnailMadeFromTheLevelsLooksLikeTheStoredOne) {
  // The stored 125 x 75 thumbnail is rendered from the content; one made from the pyramid at
  // 124 x 75 must show the same picture.
  unsigned char* data = nullptr;
  int length = 0, width = 125, height = 75;
  ASSERT_TRUE(api.GetThumnailImageFunc(brightfield, &data, &length, &width, &height));
  // Decoded before the next call, which overwrites data and length.
  const Decoded stored = decodeJpeg(data, static_cast<std::size_t>(length), 3);
  width = 124;
  ASSERT_TRUE(api.GetThumnailImageFunc(brightfield, &data, &length, &width, &height));
  const Decoded made = decodeJpeg(data, static_cast<std::size_t>(length), 3);
  ASSERT_TRUE(stored.ok && made.ok);
  // Mean absolute difference per colour value over 75 rows and the first 100 columns. Each picture
  // is indexed with its own row length: with shift 20, pixel x 0, y 1 compares stored byte 145 * 3
  // = 435 with made byte 124 * 3 = 372. The highest column read is 99 + 20 = 119, so a shift of 20
  // stays inside the 125-pixel row.
  auto difference = [&](int shift) {
    double sum = 0;
    for (int y = 0; y < 75; ++y)
      for (int x = 0; x < 100; ++x)
        for (int k = 0; k < 3; ++k)
          sum += std::abs(stored.pixels[(y * 125 + x + shift) * 3 + k] -
                          made.pixels[(y * 124 + x) * 3 + k]);
    return sum / (75 * 100 * 3);
  };
  // The two widths differ by one pixel in 125, so columns drift apart by less than one pixel,
  // which this limit leaves room for.
  EXPECT_LT(difference(0), 8.0);
  // The same comparison against a shifted picture shows what a mismatch looks like.
  EXPECT_GT(difference(20), difference(0) * 2);
}

TEST_F(OpenSlides, MacroAndLabelDecodeAtTheirStatedSizes) {
  using Getter = bool (*)(pyravert::SlideHandle, unsigned char**, int*, int*, int*);
  // Macro and label getters have the same signature, so one loop can check both on both slides.
  const std::pair<const char*, Getter> getters[] = {{"macro", api.GetPriviewInfoFunc},
                                                    {"label", api.GetLableInfoFunc}};
  for (const auto& [name, get] : getters) {
    for (pyravert::SlideHandle slide : {brightfield, fluorescence}) {
      unsigned char* data = nullptr;
      // Unlike for the thumbnails, no size is asked for here: both start at 0 and are set by the
      // call.
      int length = 0, width = 0, height = 0;
      ASSERT_TRUE(get(slide, &data, &length, &width, &height)) << name;
      const Decoded d = decodeJpeg(data, static_cast<std::size_t>(length), 3);
      ASSERT_TRUE(d.ok) << name;
      EXPECT_EQ(d.width, width) << name;
      EXPECT_EQ(d.height, height) << name;
      // The slide keeps the image: a second call hands out the same bytes.
      unsigned char* again = nullptr;
      int againLength = 0;
      ASSERT_TRUE(get(slide, &again, &againLength, &width, &height));
      EXPECT_EQ(again, data);
      EXPECT_EQ(againLength, length);
    }
  }
}

}  // namespace
}  // namespace scopiora_test
