// The TIFF job end to end over the scriptable SDK, read back with libtiff.
#include "converter/pipeline/tiff_job.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "converter/pipeline/block_pipeline.h"
#include "job_test_support.h"
#include "thread_probe.h"

namespace pyravert {
namespace {

// A unique_ptr does not call its deleter on null, so a failed TIFFOpen needs no check here.
struct TiffCloser {
  void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr openTiff(const fs::path& path) {
  // The handler is global to libtiff, so warnings stay off for the rest of the process, not just
  // for this file.
  TIFFSetWarningHandler(nullptr);
  return TiffPtr(TIFFOpen(path.string().c_str(), "r"));
}

std::string text(TIFF* tif, uint32_t tag) {
  char* value = nullptr;
  // libtiff owns the string and may release it when the next directory is read; returning a
  // std::string copies it first. An absent tag gives an empty string.
  return TIFFGetField(tif, tag, &value) == 1 && value ? value : "";
}

// What a directory is: "WxH" for a tiled level, else the strip image's role.
std::string role(TIFF* tif) {
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // Tiled or not is what tells a pyramid level from an associated image, so the descriptions below
  // are looked at for strip images alone.
  if (TIFFIsTiled(tif)) return std::to_string(width) + "x" + std::to_string(height);
  const std::string description = text(tif, TIFFTAG_IMAGEDESCRIPTION);
  const auto open = description.find("<ImageType>");
  const auto close = description.find("</ImageType>");
  if (open != std::string::npos && close != std::string::npos) {
    // 11 is the length of "<ImageType>", so "<ImageType>Overview</ImageType>" yields "Overview",
    // which the tests call macro. A type other than Overview and Label counts as the thumbnail.
    const std::string type = description.substr(open + 11, close - open - 11);
    return type == "Overview" ? "macro" : type == "Label" ? "label" : "thumbnail";
  }
  // Without an ImageType element the description decides. The thumbnail must match as a whole,
  // while label and macro may stand anywhere in the text; label is tried first and wins if both
  // occur.
  if (description == "|thumbnail = thumbnail|") return "thumbnail";
  if (description.find("label") != std::string::npos) return "label";
  if (description.find("macro") != std::string::npos) return "macro";
  return "unknown";
}

std::vector<std::string> roles(const fs::path& path) {
  std::vector<std::string> result;
  TiffPtr tif = openTiff(path);
  if (!tif) return result;
  // TIFFOpen has already loaded the first directory, so its role is taken before moving on.
  // TIFFReadDirectory returns 0 after the last one. A file that does not open gives an empty list.
  do result.push_back(role(tif.get()));
  while (TIFFReadDirectory(tif.get()));
  return result;
}

FakeSlideConfig slide(int width, int height) {
  FakeSlideConfig config;
  config.width = width;
  config.height = height;
  return config;
}

bool allSlotsFree() { return allProducerSlotsFree(); }

using TiffJobTest = JobTest;

TEST_F(TiffJobTest, EveryModeWritesItsDirectoriesTilesAndProgress) {
  // The lists are in file order: the thumbnail comes straight after the full-size level, and the
  // SVS modes put the label before the macro while the QPTIFF modes do the reverse. Fluorescence
  // repeats each level once per channel.
  const std::vector<std::string> svs = {"1000x600", "thumbnail", "500x300",
                                        "250x150",  "label",     "macro"};
  const std::vector<std::string> brightfield = {"1000x600", "thumbnail", "500x300",
                                                "250x150",  "macro",     "label"};
  const std::vector<std::string> fluorescence = {"1000x600", "1000x600", "1000x600", "thumbnail",
                                                 "500x300",  "500x300",  "500x300",  "250x150",
                                                 "250x150",  "250x150",  "macro",    "label"};
  struct Case {
    const char* name;
    int mode;
    int missingEvery;
    std::vector<std::string> directories;
    // Tiles over all levels: 1000x600 takes 4 x 3 = 12, 500x300 takes 2 x 2 = 4 and 250x150 takes
    // 1, so 17. Three channels make 51. Missing tiles are counted as well.
    int blocks;
  } cases[] = {
      {"svs", 1, 0, svs, 17},
      {"tif with missing tiles", 2, 5, svs, 17},
      {"brightfield qptiff", 3, 0, brightfield, 17},
      {"fluorescence qptiff, three channels, missing tiles", 4, 4, fluorescence, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlideConfig config = slide(1000, 600);
    config.missingEvery = c.missingEvery;
    config.fetchDelayMicros = 1500;  // lets fetches overlap, so the producer limit is exercised
    FakeSdk::get().configure(config);
    const fs::path out = folder_ / (std::string(c.name) + ".tif");
    // The progress counters outlive a conversion, so they are cleared to keep one case's numbers
    // from passing for the next one's.
    progressState.tileCount = 0;
    progressState.tilesDone = 0;
    ASSERT_EQ(convertSlideToTiff("slide", out.string().c_str(), c.mode), kTiffJobOk);
    EXPECT_EQ(progressState.tileCount.load(), c.blocks);
    EXPECT_EQ(progressState.tilesDone.load(), c.blocks);
    EXPECT_TRUE(progressState.finished.load());
    EXPECT_EQ(roles(out), c.directories);

    // A copy taken before the checks below fetch streams of their own, so those extra fetches do
    // not disturb the counts.
    const FakeStats stats = FakeSdk::get().stats();
    EXPECT_LE(stats.maxConcurrentFetches, slideProducerCount(0));
    EXPECT_EQ(stats.deletes, stats.fetches) << "every SDK stream is handed back";
    // 1000x600 is halved until neither side exceeds 200: 500x300, 250x150, then 125x75.
    EXPECT_EQ(stats.thumbnailRequestWidth, 125);
    EXPECT_EQ(stats.thumbnailRequestHeight, 75);
    EXPECT_EQ(stats.thumbnailByPath, c.mode == 4 ? 1 : 0);
    EXPECT_EQ(stats.closes, 1);
    EXPECT_TRUE(allSlotsFree());
    {
      // The queue is shared with the pipeline's threads, so even this look at it takes its lock.
      std::lock_guard<std::mutex> lock(blockQueueLock);
      EXPECT_TRUE(blockQueue.empty());
    }

    // Every tile of every level: its own colour, white (RGB) or black (grey) margins and
    // missing tiles, and, in the SVS modes, the SDK's own bytes for full main-level tiles.
    const int channels = c.mode == 4 ? 3 : 1;
    const int samples = c.mode == 4 ? 1 : 3;
    const uint8_t fill = samples == 3 ? 255 : 0;
    TiffPtr tif = openTiff(out);
    ASSERT_TRUE(tif);
    int tiled = 0;
    do {
      // In a do-while loop, continue goes to the condition, so the next directory is still read
      // when a strip image is skipped.
      if (!TIFFIsTiled(tif.get())) continue;
      // Tiled directories run through the channels of one level before the next level. In mode 4
      // the fifth one has tiled = 4, so level 4 / 3 = 1 and channel 4 % 3 + 1 = 2. Channels count
      // from 1 there; 0 stands for a colour tile.
      const int level = tiled / channels;
      const int channel = c.mode == 4 ? tiled % channels + 1 : 0;
      ++tiled;
      uint32_t width = 0, height = 0, tw = 0, th = 0;
      uint16_t photometric = 0;
      TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
      TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
      TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
      ASSERT_EQ(tw, 256u);
      // Asks libtiff to convert JPEG tiles to RGB on reading. This must come before TIFFTileSize,
      // whose result depends on the mode: with it a tile is 256 x 256 x 3 bytes, without it
      // subsampled chroma would change size and layout.
      if (photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      std::vector<uint8_t> buffer(static_cast<size_t>(TIFFTileSize(tif.get())));
      const int columns = static_cast<int>((width + tw - 1) / tw);
      // The pyramid ends at the first level with a side of at most 256, here 250x150. Its tiles
      // are left out of the byte comparison further down.
      const bool lastLevel = width <= 256 || height <= 256;
      for (uint32_t y = 0; y < height; y += th) {
        for (uint32_t x = 0; x < width; x += tw) {
          SCOPED_TRACE("level " + std::to_string(level) + " channel " + std::to_string(channel) +
                       " tile " + std::to_string(x) + "," + std::to_string(y));
          const ttile_t index = TIFFComputeTile(tif.get(), x, y, 0, 0);
          ASSERT_GT(TIFFReadEncodedTile(tif.get(), index, buffer.data(),
                                        static_cast<tmsize_t>(buffer.size())),
                    0);
          const int column = static_cast<int>(x / tw), row = static_cast<int>(y / th);
          // Tiles count row by row from 0 within each level. With missingEvery 5 the missing ones
          // are those with remainder 4: tiles 4 and 9 of the 12 on level 0.
          const int tileIndex = row * columns + column;
          const bool missing =
              c.missingEvery != 0 && tileIndex % c.missingEvery == c.missingEvery - 1;
          uint8_t expected[3];
          // The expected colour depends on level, column, row and channel, so a tile stored in the
          // wrong place or directory shows up as a wrong colour.
          fakeTileColour(level, column, row, channel, expected);
          // The part of the tile inside the image. On level 0 the last column starts at 768 and
          // has 1000 - 768 = 232 valid pixels; the last row starts at 512 and has 600 - 512 = 88.
          const uint32_t validW = std::min(tw, width - x), validH = std::min(th, height - y);
          auto at = [&](uint32_t px, uint32_t py, int s) {
            // Rows are a full tile width apart even in an edge tile, so the offset uses tw and not
            // validW. Samples of one pixel lie next to each other.
            return static_cast<int>(buffer[(static_cast<size_t>(py) * tw + px) * samples + s]);
          };
          for (int s = 0; s < samples; ++s) {
            const int want = missing ? fill : expected[s];
            // Read in the middle of the valid part, away from the margin, where compression could
            // blend the two. The tolerance allows for lossy tiles.
            EXPECT_NEAR(at(validW / 2, validH / 2, s), want, 8) << "sample " << s;
            if (validW < tw) {
              EXPECT_NEAR(at(tw - 1, validH / 2, s), fill, 4) << "right margin";
            }
            if (validH < th) {
              EXPECT_NEAR(at(validW / 2, th - 1, s), fill, 4) << "bottom margin";
            }
          }
          const bool full = validW == tw && validH == th;
          // Edge tiles need margins and missing tiles have no stream, so neither can match the
          // SDK's bytes. What remains is full tiles of the levels above the last one.
          if ((c.mode == 1 || c.mode == 2) && full && !lastLevel && !missing) {
            unsigned char* stream = nullptr;
            int length = 0;
            SlideHandle handle = nullptr;
            // The magnification halves with each level: 40 for level 0, 20 for level 1. The
            // position is in pixels of that level.
            scopiora().GetImageStreamFunc(&handle, 40.0f / static_cast<float>(1 << level),
                                          static_cast<int>(x), static_cast<int>(y), &length,
                                          &stream);
            // The 16 spare bytes let a stored tile that is longer than the stream read back as
            // longer, instead of being cut to the length expected.
            std::vector<uint8_t> raw(static_cast<size_t>(length) + 16);
            const tmsize_t rawLength =
                TIFFReadRawTile(tif.get(), index, raw.data(), static_cast<tmsize_t>(raw.size()));
            EXPECT_EQ(rawLength, length);
            EXPECT_EQ(std::memcmp(raw.data(), stream, static_cast<size_t>(length)), 0)
                << "the SDK's stream is stored unchanged";
            // The stream belongs to the SDK side and goes back through its own delete function,
            // like those the job fetches.
            scopiora().DeleteImageDataFunc(stream);
          }
        }
      }
    } while (TIFFReadDirectory(tif.get()));
    // Three levels for each channel. Without this count a file with too few tiled directories
    // could pass the loop above.
    EXPECT_EQ(tiled, 3 * channels);
  }
}

// Every directory of a QPTIFF file names the slide's scan scale as its objective, as libtiff
// reads the descriptions.
TEST_F(TiffJobTest, QptiffObjectiveIsTheSlidesScanScale) {
  for (const int mode : {3, 4}) {
    for (const int scale : {20, 40}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(scale) + "x");
      FakeSlideConfig config = slide(1000, 600);
      config.scanScale = scale;
      FakeSdk::get().configure(config);
      const fs::path out = folder_ / ("objective" + std::to_string(mode) + ".qptiff");
      // Both scales write to the same path within a mode, so the second conversion also replaces
      // an existing output.
      ASSERT_EQ(convertSlideToTiff("slide", out.string().c_str(), mode), kTiffJobOk);
      TiffPtr tif = openTiff(out);
      ASSERT_TRUE(tif);
      // A scale of 20 gives "<Objective>20x</Objective>". Matching the closing tag as well keeps a
      // longer value from passing.
      const std::string objective = "<Objective>" + std::to_string(scale) + "x</Objective>";
      int directories = 0;
      do {
        const std::string description = text(tif.get(), TIFFTAG_IMAGEDESCRIPTION);
        EXPECT_NE(description.find(objective), std::string::npos)
            << "directory " << directories << ": " << description;
        ++directories;
      } while (TIFFReadDirectory(tif.get()));
      // Three levels plus thumbnail, macro and label make 6 directories; with three channels the
      // levels take 9, which makes 12.
      EXPECT_EQ(directories, mode == 3 ? 6 : 12);
    }
  }
}

TEST_F(TiffJobTest, TracesTheMainLevelsInTheLogAndReportsTheTilesDone) {
  FakeSdk::get().configure(slide(1000, 600));
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(convertSlideToTiff("slide", (folder_ / "a.svs").string().c_str(), 1), kTiffJobOk);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "存图完\n");  // UTF-8 on this platform
  // Each traced level shows width, height, level and magnification. 250x150 is absent because the
  // last level is not among the main levels.
  EXPECT_EQ(logText(),
            "1111111111111111\n222222222222222\n333333333333333333\n"
            "  (1000,600,0,40)    (500,300,1,20)  ");
}

// The size of a directory's image, and its pixel at (x, y) as RGB (libtiff's RGBA reader).
struct Picture {
  // A width of 0 tells the caller that the directory could not be opened; the pixel stays black
  // then.
  uint32_t width = 0, height = 0;
  uint8_t rgb[3] = {};
};
Picture pictureAt(const fs::path& path, int directory, uint32_t x, uint32_t y) {
  Picture picture;
  TiffPtr tif = openTiff(path);
  // A -1 from indexOf becomes a huge directory number in the cast. No such directory exists, so a
  // missing page gives an empty picture and the size checks of the caller fail.
  if (!tif || !TIFFSetDirectory(tif.get(), static_cast<tdir_t>(directory))) return picture;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &picture.width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &picture.height);
  std::vector<uint32_t> raster(static_cast<size_t>(picture.width) * picture.height);
  // The plain RGBA reader puts the first row at the bottom. Asking for top left makes row 0 the
  // top one, so that the index below can use y as it stands. The last argument 0 keeps libtiff
  // going past decoding errors.
  if (raster.empty() || !TIFFReadRGBAImageOriented(tif.get(), picture.width, picture.height,
                                                   raster.data(), ORIENTATION_TOPLEFT, 0))
    return picture;
  // The raster holds one 32-bit value per pixel, row after row. The caller must pass x and y
  // inside the image; they are not checked here.
  const uint32_t pixel = raster[static_cast<size_t>(y) * picture.width + x];
  picture.rgb[0] = static_cast<uint8_t>(TIFFGetR(pixel));
  picture.rgb[1] = static_cast<uint8_t>(TIFFGetG(pixel));
  picture.rgb[2] = static_cast<uint8_t>(TIFFGetB(pixel));
  return picture;
}

// Gives the position of the first match, which equals the directory number when the list comes
// from roles, or -1 when there is none.
int indexOf(const std::vector<std::string>& list, const std::string& item) {
  const auto found = std::find(list.begin(), list.end(), item);
  return found == list.end() ? -1 : static_cast<int>(found - list.begin());
}

// A slide of one level (both sides, or one, not above the tile) has no main level: its
// thumbnail still follows the level, where readers look for it, and label and macro come after.
TEST_F(TiffJobTest, SlidesOfOneLevelKeepThePageOrderReadersExpect) {
  // Block counts come from the tile grid: 300x200 needs two columns, so 2, and 600x200 needs three
  // columns in three channels, so 9. Thumbnail sizes come from halving: 300x200 gives 150x100 and
  // 600x200 gives 150x50, while 200x150 is already small enough. The normal slide at the end is
  // there for contrast.
  struct Case {
    const char* name;
    int width, height, mode, channels;
    std::vector<std::string> directories;
    int blocks;
    uint32_t thumbnailWidth, thumbnailHeight;
  } cases[] = {
      {"svs, not larger than a tile",
       200,
       150,
       1,
       1,
       {"200x150", "thumbnail", "label", "macro"},
       1,
       200,
       150},
      {"tif, one side above the tile",
       300,
       200,
       2,
       1,
       {"300x200", "thumbnail", "label", "macro"},
       2,
       150,
       100},
      {"brightfield qptiff, one tile",
       200,
       200,
       3,
       1,
       {"200x200", "thumbnail", "macro", "label"},
       1,
       200,
       200},
      {"fluorescence qptiff, wide and short",
       600,
       200,
       4,
       3,
       {"600x200", "600x200", "600x200", "thumbnail", "macro", "label"},
       9,
       150,
       50},
      {"svs, a normal slide",
       1000,
       600,
       1,
       1,
       {"1000x600", "thumbnail", "500x300", "250x150", "label", "macro"},
       17,
       125,
       75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlideConfig config = slide(c.width, c.height);
    config.channelCount = c.channels;
    config.colourTiles = c.mode != 4;  // a fluorescence slide has no colour tiles
    FakeSdk::get().configure(config);
    const fs::path out = folder_ / (std::string(c.name) + ".tif");
    // Cleared for each case, since the counters are shared by all conversions of the process.
    progressState.tileCount = 0;
    progressState.tilesDone = 0;
    JobReport report;
    ASSERT_EQ(convertSlideToTiff("slide", out.string().c_str(), c.mode, JobOptions{}, &report), kTiffJobOk)
        << report.reason;
    EXPECT_EQ(progressState.tileCount.load(), c.blocks);
    EXPECT_EQ(progressState.tilesDone.load(), c.blocks);
    const std::vector<std::string> directories = roles(out);
    EXPECT_EQ(directories, c.directories);
    EXPECT_TRUE(report.gaps.empty());
    // The SDK's own thumbnail (the fake's is a solid 40, 215, 128) at the size asked for.
    const Picture thumbnail =
        pictureAt(out, indexOf(directories, "thumbnail"), c.thumbnailWidth / 2, 0);
    EXPECT_EQ(thumbnail.width, c.thumbnailWidth);
    EXPECT_EQ(thumbnail.height, c.thumbnailHeight);
    EXPECT_NEAR(thumbnail.rgb[0], 40, 6);
    EXPECT_NEAR(thumbnail.rgb[1], 215, 6);
    // The size in the file and the size asked of the SDK must agree; a thumbnail scaled afterwards
    // would pass the picture checks but not this one.
    EXPECT_EQ(FakeSdk::get().stats().thumbnailRequestWidth, static_cast<int>(c.thumbnailWidth));
  }
}

// A label, macro or thumbnail the SDK gives but that does not decode, or that is smaller than
// one JPEG block on a side, is not written as it is: a label or macro is left out, with no
// page for it, a thumbnail made from the smallest level in its place (readers find it by its
// page); each is a gap of the report. A slide without a label has none, and that is no gap.
TEST_F(TiffJobTest, AssociatedImagesThatCannotBeShownAreGapsOfTheReport) {
  // The cases below hold pointers to this vector and to onePixel, and the slide configuration
  // takes their raw data. Both must therefore stay alive and unchanged until the last conversion
  // is done.
  const std::vector<unsigned char> garbage = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x10,
                                              0x0B, 0x0C, 0x0E, 0x0C, 0x0A, 0x10, 0x0E, 0x0D};
  std::vector<unsigned char> onePixel;
  {
    // A real JPEG of one pixel, made here so that it decodes without error and is turned down for
    // its size alone.
    tjhandle encoder = tjInitCompress();
    const unsigned char rgb[3] = {10, 20, 30};
    unsigned char* jpeg = nullptr;
    unsigned long length = 0;
    // With a null buffer TurboJPEG allocates the output itself, which is why tjFree releases it
    // after the copy. The pitch of 0 means tightly packed rows.
    ASSERT_EQ(tjCompress2(encoder, rgb, 1, 0, 1, TJPF_RGB, &jpeg, &length, TJSAMP_444, 90, 0), 0);
    onePixel.assign(jpeg, jpeg + length);
    tjFree(jpeg);
    tjDestroy(encoder);
  }
  enum Image { kThumbnail, kMacro, kLabel };
  struct Case {
    const char* name;
    Image image;
    const std::vector<unsigned char>* bytes;  // null: the slide has no such image
    const char* gap;                          // "": none
  } cases[] = {
      {"label that does not decode", kLabel, &garbage,
       "the label image the slide SDK gave does not decode; left out"},
      {"label of one pixel", kLabel, &onePixel,
       "the label image the slide SDK gave is smaller than 8 x 8 pixels; left out"},
      {"macro that does not decode", kMacro, &garbage,
       "the macro image the slide SDK gave does not decode; left out"},
      {"macro of one pixel", kMacro, &onePixel,
       "the macro image the slide SDK gave is smaller than 8 x 8 pixels; left out"},
      {"no label", kLabel, nullptr, ""},
      {"thumbnail that does not decode", kThumbnail, &garbage,
       "the thumbnail image the slide SDK gave does not decode; made from the smallest level "
       "instead"},
      {"thumbnail of one pixel", kThumbnail, &onePixel,
       "the thumbnail image the slide SDK gave is smaller than 8 x 8 pixels; made from the "
       "smallest level instead"},
  };
  // Each mode runs against each case, because the page order and the way a replacement thumbnail
  // is made differ between modes.
  for (const int mode : {1, 2, 3, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
      FakeSlideConfig config = slide(1000, 600);
      config.colourTiles = mode != 4;
      const unsigned char* data = c.bytes ? c.bytes->data() : nullptr;
      const int length = c.bytes ? static_cast<int>(c.bytes->size()) : 0;
      // One image is changed per case; the other two keep the defaults of the fake, so a gap can
      // be traced to the image under test.
      if (c.image == kThumbnail) {
        config.thumbnailBytes = data;
        config.thumbnailLength = length;
      } else if (c.image == kMacro) {
        config.macroBytes = data;
        config.macroLength = length;
      } else {
        config.labelBytes = data;
        config.labelLength = length;
        // For the case without a label the width is cleared too, so that the slide declares no
        // label at all rather than one whose bytes are lacking.
        if (data == nullptr) config.labelWidth = 0;
      }
      FakeSdk::get().configure(config);
      const fs::path out = folder_ / ("gap" + std::to_string(mode) + ".tif");
      JobReport report;
      ASSERT_EQ(convertSlideToTiff("slide", out.string().c_str(), mode, JobOptions{}, &report), kTiffJobOk)
          << report.reason;
      // The whole list is compared, so a gap reported twice or a second one for another image
      // fails as well.
      EXPECT_EQ(report.gaps,
                c.gap[0] ? std::vector<std::string>{c.gap} : std::vector<std::string>{});

      std::vector<std::string> expected;
      const int channels = mode == 4 ? 3 : 1;
      for (const char* level : {"1000x600", "500x300", "250x150"}) {
        for (int i = 0; i < channels; ++i) expected.push_back(level);
        // The size equals the channel count just once, after the first level, so the thumbnail
        // goes in there and nowhere else. In mode 4 the list has 3 entries then, and 7 and 10
        // after the later levels.
        if (expected.size() == static_cast<size_t>(channels)) expected.push_back("thumbnail");
      }
      const bool keepLabel = c.image != kLabel;
      const bool keepMacro = c.image != kMacro;
      if (mode == 1 || mode == 2) {
        if (keepLabel) expected.push_back("label");
        if (keepMacro) expected.push_back("macro");
      } else {
        if (keepMacro) expected.push_back("macro");
        if (keepLabel) expected.push_back("label");
      }
      const std::vector<std::string> directories = roles(out);
      EXPECT_EQ(directories, expected);

      // A thumbnail made from the smallest level (250 x 150, one tile) shows that tile's colour
      // at the size the SDK is asked for; a fluorescence slide's channels in their colours
      // (DAPI blue, FITC green, the third red).
      const Picture thumbnail = pictureAt(out, indexOf(directories, "thumbnail"), 60, 30);
      EXPECT_EQ(thumbnail.width, 125u);
      EXPECT_EQ(thumbnail.height, 75u);
      // The solid colour of the fake's own thumbnail, expected whenever the label or macro is the
      // image under test.
      uint8_t want[3] = {40, 215, 128};
      if (c.image == kThumbnail && mode != 4) {
        fakeTileColour(2, 0, 0, 0, want);
      } else if (c.image == kThumbnail) {
        uint8_t grey[3][3];
        for (int channel = 1; channel <= 3; ++channel)
          fakeTileColour(2, 0, 0, channel, grey[channel - 1]);
        // Each channel's tile is grey, and its value moves into one colour component: channel 1
        // into blue, channel 2 into green and channel 3 into red. That is why the indices run
        // backwards.
        want[0] = grey[2][0];
        want[1] = grey[1][0];
        want[2] = grey[0][0];
      }
      for (int s = 0; s < 3; ++s) EXPECT_NEAR(thumbnail.rgb[s], want[s], 8) << "sample " << s;
    }
  }
}

// Each case spoils one thing in an otherwise good slide and expects its own code and reason. A
// slide that cannot be closed differs from the rest: its file was already complete, so it is kept
// although the job reports a failure.
TEST_F(TiffJobTest, FailuresReturnTheirOwnCodes) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to a plain function pointer, so each case can carry its own
    // change to the configuration.
    void (*change)(FakeSlideConfig&);
    int mode;
    int result;
    bool fileKept;
    const char* reason;
  } cases[] = {
      {"slide cannot be opened", [](FakeSlideConfig& c) { c.openResult = false; }, 1,
       kTiffJobCannotOpen, false, "opening slide slide: the slide SDK did not open it"},
      {"no header", [](FakeSlideConfig& c) { c.headerResult = false; }, 1, kTiffJobNoHeader, false,
       "reading the header of slide: the slide SDK gave none"},
      {"no channel count", [](FakeSlideConfig& c) { c.channelCountResult = false; }, 4,
       kTiffJobNoChannelCount, false, "reading the channel count of slide"},
      {"no channel",
       [](FakeSlideConfig& c) {
         c.channelCount = 0;
         c.colourTiles = false;  // a fluorescence slide, not a brightfield one of no channel
       },
       4, kTiffJobNoChannelCount, false,
       "reading the channel count of slide: the slide declares no channel (valid counts 1 to "
       "255)"},
      {"more channels than the limit", [](FakeSlideConfig& c) { c.channelCount = 256; }, 4,
       kTiffJobNoChannelCount, false, "the slide declares 256 channels (valid counts 1 to 255)"},
      {"width zero", [](FakeSlideConfig& c) { c.width = 0; }, 1, kTiffJobBadHeader, false,
       "the header of slide gives 0 x 600 pixels in tiles of 256: not a convertible size"},
      {"height negative", [](FakeSlideConfig& c) { c.height = -5; }, 3, kTiffJobBadHeader, false,
       "gives 1000 x -5 pixels"},
      {"tile size zero", [](FakeSlideConfig& c) { c.tileSize = 0; }, 1, kTiffJobBadHeader, false,
       "in tiles of 0"},
      {"width at the 32-bit limit", [](FakeSlideConfig& c) { c.width = INT32_MAX - 10; }, 1,
       kTiffJobBadHeader, false, "not a convertible size"},
      {"tile larger than a frame can be", [](FakeSlideConfig& c) { c.tileSize = 70000; }, 1,
       kTiffJobBadHeader, false, "in tiles of 70000"},
      {"slide cannot be closed", [](FakeSlideConfig& c) { c.closeResult = false; }, 1,
       kTiffJobCannotClose, true, "closing slide slide: the slide SDK refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlideConfig config = slide(1000, 600);
    c.change(config);
    FakeSdk::get().configure(config);
    const fs::path out = folder_ / (std::string(c.name) + ".svs");
    JobReport report;
    EXPECT_EQ(convertSlideToTiff("slide", out.string().c_str(), c.mode, JobOptions{}, &report), c.result);
    // The table may hold just a part of the reason, such as "in tiles of 0", so this searches
    // instead of comparing.
    EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
    EXPECT_EQ(fs::exists(out), c.fileKept);
    // The report lists an output exactly when the file stays on disk.
    EXPECT_EQ(report.outputs.size(), c.fileKept ? 1u : 0u);
    if (c.fileKept) {
      EXPECT_EQ(roles(out).size(), 6u) << "the file is complete";
      EXPECT_EQ(report.bytesWritten, static_cast<int64_t>(fs::file_size(out)));
    }
    // A failed job must not show as finished, and that includes the one whose file is complete.
    EXPECT_FALSE(progressState.finished.load());
    EXPECT_TRUE(allSlotsFree());
  }
  // The first trace line is 16 ones and a line break, 17 characters.
  EXPECT_EQ(logText().substr(0, 17), "1111111111111111\n");
}

TEST_F(TiffJobTest, OutputThatCannotBeWrittenIsReportedAndRemoved) {
  FakeSdk::get().configure(slide(1000, 600));
  const fs::path missingFolder = folder_ / "absent" / "a.svs";
  // The folder "absent" is not created by the job, so the output cannot be opened. The slide is
  // open by then, and the check on closes shows that this path releases it too.
  EXPECT_EQ(convertSlideToTiff("slide", missingFolder.string().c_str(), 1), kTiffJobOutputFailed);
  EXPECT_FALSE(fs::exists(missingFolder));
  EXPECT_EQ(FakeSdk::get().stats().closes, 1) << "the slide is released";

  // Every write fails on /dev/full; the failure is reported and the device is left alone.
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(convertSlideToTiff("slide", "/dev/full", 1), kTiffJobOutputFailed);
    EXPECT_TRUE(fs::exists("/dev/full"));
  }
  EXPECT_FALSE(progressState.finished.load());
}

TEST_F(TiffJobTest, CorruptTileHeaderLeavesABlankTileAndTheSlideGoesOn) {
  for (int mode : {1, 3, 4}) {
    SCOPED_TRACE(mode);
    FakeSlideConfig config = slide(1000, 600);
    // Spoils tile 1 of the numbering, which is the tile read back below.
    config.hugeHeaderTile = 1;
    FakeSdk::get().configure(config);
    const fs::path out = folder_ / ("corrupt" + std::to_string(mode) + ".tif");
    ASSERT_EQ(convertSlideToTiff("slide", out.string().c_str(), mode), kTiffJobOk);
    TiffPtr tif = openTiff(out);
    ASSERT_TRUE(tif);
    uint16_t photometric = 0;
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if (photometric == PHOTOMETRIC_YCBCR)
      TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // Sized after the colour mode is set, since the mode changes how many bytes a decoded tile
    // takes.
    std::vector<uint8_t> buffer(static_cast<size_t>(TIFFTileSize(tif.get())));
    if (mode == 1) continue;  // passed through as it came; the reader's problem to refuse it
    ASSERT_GT(
        TIFFReadEncodedTile(tif.get(), 1, buffer.data(), static_cast<tmsize_t>(buffer.size())), 0);
    // Half the buffer is the first byte of row 128: 98304 / 768 for RGB and 32768 / 256 for grey.
    // Blank means white in RGB and black in grey, as for a missing tile.
    EXPECT_EQ(buffer[buffer.size() / 2], mode == 4 ? 0 : 255) << "blank in place of the tile";
  }
}

// The walk hands a row over in runs of tiles, one run per free slot, so that the walk and a
// producer meet once per run rather than once per tile: the tiles of one row of 16 are all
// fetched by one producer thread.
std::mutex fetchThreadsLock;  // guards fetchThreads
// Fetches per thread, filled by the callback below while the producers run at the same time. The
// test must clear it before the job and read it under the lock.
std::map<std::thread::id, int> fetchThreads;
void countFetchThread(int) {
  std::lock_guard<std::mutex> lock(fetchThreadsLock);
  ++fetchThreads[std::this_thread::get_id()];
}

TEST_F(TiffJobTest, TilesOfARowReachOneProducerAsARun) {
  // Level 0: 16 x 2 tiles; the last level 2048 x 256: 8 tiles. Mode 3, so that no probe of
  // the walk's own thread is counted with the producers.
  FakeSlideConfig config = slide(4096, 512);
  config.fetchDelayMicros = 200;  // lets fetches overlap, as tiles that take time do
  config.onFetch = countFetchThread;
  FakeSdk::get().configure(config);
  {
    std::lock_guard<std::mutex> lock(fetchThreadsLock);
    fetchThreads.clear();
  }
  const fs::path out = folder_ / "runs.tif";
  ASSERT_EQ(convertSlideToTiff("slide", out.string().c_str(), 3), kTiffJobOk);
  // Held to the end of the test, because the loop and the final clear both touch the map.
  std::lock_guard<std::mutex> lock(fetchThreadsLock);
  std::vector<int> perThread;
  int total = 0;
  for (const auto& [thread, count] : fetchThreads) {
    if (thread == std::this_thread::get_id()) continue;  // the job's own reads
    perThread.push_back(count);
    total += count;
  }
  // 4096x512 has 16 x 2 tiles and the next level, 2048x256, has 8 and is the last. The sum also
  // shows that leaving out this thread's reads did not drop a tile.
  EXPECT_EQ(total, 16 * 2 + 8);
  // Three runs (16, 16 and 8 tiles), each made whole by one producer.
  EXPECT_LE(perThread.size(), 3u);
  // Runs of 16, 16 and 8 add up to a multiple of 8 however they are shared out among producers. A
  // row split 5 to 11 would leave counts that are not.
  for (const int count : perThread) EXPECT_EQ(count % 8, 0) << "a run split between threads";
  fetchThreads.clear();
}

// The job joins its writer and producers before it returns, whatever became of the slide.
TEST_F(TiffJobTest, EverySlideEndsThePipelineThreadsItStarted) {
  // The cases cover the ways a job can end: success, success with tiles missing, a writer that
  // fails while producers may still be busy, and a failure after all the output is written.
  struct Case {
    const char* name;
    int mode;
    int missingEvery;
    bool closeResult;
    const char* output;  // nullptr: a file in the test's folder
    int result;
  } cases[] = {
      {"svs", 1, 0, true, nullptr, kTiffJobOk},
      {"fluorescence with missing tiles", 4, 3, true, nullptr, kTiffJobOk},
      {"output whose writes fail", 1, 0, true, "/dev/full", kTiffJobOutputFailed},
      {"slide that cannot be closed", 3, 0, false, nullptr, kTiffJobCannotClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips the case where the device does not exist, so the other cases still run.
    if (c.output != nullptr && !fs::exists(c.output)) continue;
    FakeSlideConfig config = slide(1000, 600);
    config.missingEvery = c.missingEvery;
    config.closeResult = c.closeResult;
    config.fetchDelayMicros = 500;
    FakeSdk::get().configure(config);
    const fs::path out = c.output ? fs::path(c.output) : folder_ / (std::string(c.name) + ".tif");
    EXPECT_EQ(convertSlideToTiff("slide", out.string().c_str(), c.mode), c.result);
    EXPECT_TRUE(writerFinished.load());
    // Looks the threads up by name in /proc. As the check runs in each turn of the loop, threads
    // left by one case are reported under that case.
    expectNoPipelineThreads("after the job returned");
  }
}

// Both sides are halved together with the fraction dropped. 100000x80000 takes nine halvings:
// 100000 / 512 gives 195 and 80000 / 512 gives 156. Exactly 200 is left alone, while 201x10 is
// halved once to 100x5 because one side is over.
TEST(ThumbnailRequestSize, HalvesBothSidesUntilNeitherExceeds200) {
  struct Case {
    int width, height, expectedWidth, expectedHeight;
  } cases[] = {
      {1000, 600, 125, 75}, {100000, 80000, 195, 156}, {200, 200, 200, 200}, {201, 10, 100, 5}};
  for (const Case& c : cases) {
    int w = 0, h = 0;
    thumbnailRequestSize(c.width, c.height, &w, &h);
    EXPECT_EQ(w, c.expectedWidth) << c.width << "x" << c.height;
    EXPECT_EQ(h, c.expectedHeight) << c.width << "x" << c.height;
  }
}

// JobOptions.threads bounds the tiles fetched at once; without it the producers overlap.
TEST_F(TiffJobTest, ThreadOptionBoundsTheFetchesAtOnce) {
  // 0 stands for no bound. It comes with the opposite check: without it, a job that fetched one
  // tile at a time would satisfy both limits.
  for (const int threads : {1, 3, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    FakeSlideConfig config = slide(2000, 1500);
    // The delay makes fetches long enough to overlap; the main level alone has 8 x 6 = 48 tiles to
    // share out.
    config.fetchDelayMicros = 2000;
    FakeSdk::get().configure(config);
    JobOptions options;
    options.threads = threads;
    JobReport report;
    const fs::path out = folder_ / ("t" + std::to_string(threads) + ".svs");
    ASSERT_EQ(convertSlideToTiff("slide", out.string().c_str(), 1, options, &report), kTiffJobOk);
    const int most = FakeSdk::get().stats().maxConcurrentFetches;
    if (threads > 0)
      EXPECT_LE(most, threads);
    else
      EXPECT_GT(most, 1) << "fetches overlap when nothing bounds them";
  }
}

}  // namespace
}  // namespace pyravert
