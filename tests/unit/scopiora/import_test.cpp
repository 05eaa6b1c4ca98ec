// mvxslide import: sources read by libvips (a plain TIFF) and by OpenSlide (an Aperio-style
// file written by tifffile), read back through the SDK.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "converter/source/scopiora_binding.h"
#include "tests/unit/scopiora/slide_fixture.h"

namespace scopiora_test {
namespace {

// Runs the slide maker's import command on two generated images and checks what the SDK reads back
// from the result. The source folder is filled once for the suite; a test that imports then makes
// its own slide, opens it and loads the header into the fixture, where levelError and the checks
// pick it up. Pixels are judged by formula instead of a stored reference: sourcePixel recomputes
// the source, so these two sizes must match the images that the source script writes.
constexpr int kWidth = 1500, kHeight = 1000;

// The sources' pixels (make_import_sources.py), at base pixel (x, y).
int sourcePixel(int x, int y, int k) {
  // Every channel ramps in its own direction, so swapped channels, swapped axes or misplaced tiles
  // raise the error. The first two run from 0 to 254; the third falls from 255 at (0, 0) to 1 at
  // (1499, 999), where 2498 * 255 / 2500 is 254.
  switch (k) {
    case 0:
      return x * 255 / kWidth;
    case 1:
      return y * 255 / kHeight;
    default:
      return 255 - (x + y) * 255 / (kWidth + kHeight);
  }
}

class Import : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = scratchFolder("sources");
    std::string errors;
    ASSERT_EQ(runProgram(PYRAVERT_PYTHON, {MAKE_IMPORT_SOURCES, folder_}, &errors), 0) << errors;
  }
  // Imports source into a new slide and opens it.
  void importAndOpen(const std::string& source, std::vector<std::string> options) {
    path_ = scratchFolder("out") + "/imported.mvx";
    std::vector<std::string> args{"import", folder_ + "/" + source, path_};
    args.insert(args.end(), options.begin(), options.end());
    std::string errors;
    ASSERT_EQ(runMaker(args, &errors), 0) << errors;
    ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
    ASSERT_TRUE(api.InitImageFileFunc(&slide, path_.c_str()));
    ASSERT_TRUE(api.GetHeaderInfoFunc(slide, &height, &width, &scanScale, &a, &b, &mpp, &tileSize));
  }
  // The handle is still null in a test that opened no slide, such as the one for unreadable
  // sources.
  void TearDown() override {
    if (slide != nullptr) {
      EXPECT_TRUE(api.UnInitImageFileFunc(&slide));
    }
  }
  // Mean absolute difference of every tile of level n from the source averaged over
  // 2^n x 2^n blocks.
  double levelError(int n) {
    // Halving rounds down: level 3 is 187 x 125, so the source's last 4 columns (1500 - 187 * 8)
    // belong to no pixel there.
    const int f = 1 << n, lw = kWidth >> n, lh = kHeight >> n;
    double sum = 0;
    long long count = 0;
    for (int y = 0; y < lh; y += tileSize)
      for (int x = 0; x < lw; x += tileSize) {
        int length = 0;
        unsigned char* data = nullptr;
        // A level is chosen by its magnification, scanScale / f, so level 2 of a 40x slide is
        // asked for as 10x. x and y are pixels of that level, not of the base.
        EXPECT_TRUE(api.GetImageStreamFunc(
            &slide, static_cast<float>(scanScale) / static_cast<float>(f), x, y, &length, &data));
        const Decoded d = decodeJpeg(data, static_cast<std::size_t>(length), 3);
        api.DeleteImageDataFunc(data);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.width, std::min(tileSize, lw - x));
        EXPECT_EQ(d.height, std::min(tileSize, lh - y));
        // Without decoded pixels the loops below have nothing to compare; the huge value makes the
        // caller's limit fail too.
        if (!d.ok) return 1e9;
        for (int j = 0; j < d.height; ++j)
          for (int i = 0; i < d.width; ++i)
            for (int k = 0; k < 3; ++k) {
              double expected = 0;
              for (int v = 0; v < f; ++v)
                for (int u = 0; u < f; ++u)
                  expected += sourcePixel((x + i) * f + u, (y + j) * f + v, k);
              sum += std::abs(d.pixels[(static_cast<std::size_t>(j) * d.width + i) * 3 + k] -
                              expected / (f * f));
              ++count;
            }
      }
    return sum / static_cast<double>(count);
  }

  const pyravert::ScopioraApi& api = pyravert::scopiora();
  pyravert::SlideHandle slide = nullptr;
  int height = 0, width = 0, scanScale = 0, tileSize = 0;
  double a = 0, b = 0;
  float mpp = 0;
  std::string path_;
  static std::string folder_;
};
std::string Import::folder_;

TEST_F(Import, PlainImageBecomesTheBaseAndDownsampledLevels) {
  importAndOpen("plain.tif", {"--tile", "240"});
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  EXPECT_EQ(tileSize, 240);
  EXPECT_EQ(scanScale, 40);  // the source states neither: the defaults
  EXPECT_FLOAT_EQ(mpp, 0.25f);
  // The limit of 3 grey values leaves room for JPEG loss and rounding. Level 3 fits in a single
  // 240-pixel tile, while the larger ones also cover cut-off edge tiles.
  for (int n = 0; n < 4; ++n) EXPECT_LT(levelError(n), 3.0) << "level " << n;
  // A made label and macro, since the source has none.
  unsigned char* data = nullptr;
  int length = 0, w = 0, h = 0;
  EXPECT_TRUE(api.GetLableInfoFunc(slide, &data, &length, &w, &h));
  EXPECT_TRUE(decodeJpeg(data, static_cast<std::size_t>(length), 3).ok);
  EXPECT_TRUE(api.GetPriviewInfoFunc(slide, &data, &length, &w, &h));
  EXPECT_TRUE(decodeJpeg(data, static_cast<std::size_t>(length), 3).ok);
}

TEST_F(Import, WholeSlideSourceGivesItsScaleMppLabelAndMacro) {
  importAndOpen("aperio.svs", {});
  // 20 and 0.5 differ from the defaults of 40 and 0.25, so falling back to those would be noticed.
  EXPECT_EQ(scanScale, 20);
  EXPECT_FLOAT_EQ(mpp, 0.5f);
  EXPECT_LT(levelError(0), 3.0);
  EXPECT_LT(levelError(2), 3.0);
  struct Expected {
    const char* name;
    bool (*get)(pyravert::SlideHandle, unsigned char**, int*, int*, int*);
    int width, height, value;
  };
  const Expected images[] = {{"label", api.GetLableInfoFunc, 280, 300, 200},
                             {"macro", api.GetPriviewInfoFunc, 1100, 400, 100}};
  for (const Expected& e : images) {
    unsigned char* data = nullptr;
    int length = 0, w = 0, h = 0;
    ASSERT_TRUE(e.get(slide, &data, &length, &w, &h)) << e.name;
    EXPECT_EQ(w, e.width) << e.name;
    EXPECT_EQ(h, e.height) << e.name;
    const Decoded d = decodeJpeg(data, static_cast<std::size_t>(length), 3);
    ASSERT_TRUE(d.ok) << e.name;
    // Half the buffer size lands on the first channel of column 0 in the middle row: 280 * 300 * 3
    // / 2 is sample 126000, which is row 150. The two images have different values, so a mix-up
    // shows.
    EXPECT_NEAR(d.pixels[d.pixels.size() / 2], e.value, 2) << e.name;
  }
}

TEST_F(Import, OptionsWinOverTheSourcesValues) {
  // Both values differ from the source's and from the defaults, so only the options can produce
  // them.
  importAndOpen("aperio.svs", {"--scale", "25", "--mpp", "0.3"});
  EXPECT_EQ(scanScale, 25);
  EXPECT_FLOAT_EQ(mpp, 0.3f);
}

TEST_F(Import, UnreadableSourceIsAClearError) {
  const std::string out = scratchFolder("out") + "/x.mvx";
  std::string message;
  EXPECT_NE(runMaker({"import", folder_ + "/absent.png", out}, &message), 0);
  EXPECT_NE(message.find("not an image libvips can read"), std::string::npos) << message;
  // This source exists but is a script, not an image, so it takes a different route to failure
  // than the absent file.
  EXPECT_NE(runMaker({"import", MAKE_IMPORT_SOURCES, out}, &message), 0);
  EXPECT_NE(message.find("mvxslide: "), std::string::npos) << message;
}

}  // namespace
}  // namespace scopiora_test
