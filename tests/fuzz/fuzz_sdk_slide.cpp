// Fuzzes the stand-in SDK's slide reader through its exported entry points, as the converter
// reaches them: the input is written as a slide file, opened, and every promise of
// scopiora/scopiora.h is checked on what comes back: header, channels, every tile stream of
// the first levels, grey fragments, thumbnails (by handle and by path), macro, label, close.
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "converter/source/scopiora_binding.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/slide_mutator.h"

namespace {

using pyravert::SlideHandle;

// Tile calls per input, so a slide of many small tiles does not turn one input into minutes.
constexpr int kTileCallBudget = 4096;
constexpr int kLevelsRead = 4;
constexpr int kChannelsRead = 4;

struct TjDestroy {
  void operator()(void* h) const noexcept { tjDestroy(h); }
};

// The width and height a JPEG stream's header states, or false when it has none.
bool jpegSize(const unsigned char* data, int length, int& width, int& height) {
  static const std::unique_ptr<void, TjDestroy> handle(tjInitDecompress());
  int subsampling = 0, colorspace = 0;
  return handle && length > 0 &&
         tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(length), &width,
                             &height, &subsampling, &colorspace) == 0;
}

// An image handed out with its size: a JPEG of exactly that size.
void checkImage(bool ok, const unsigned char* data, int length, int width, int height,
                const char* what) {
  if (!ok) {
    FUZZ_CHECK(data == nullptr && length == 0, what);
    return;
  }
  int w = 0, h = 0;
  FUZZ_CHECK(data != nullptr && length > 0, what);
  FUZZ_CHECK(jpegSize(data, length, w, h) && w == width && h == height, what);
}

// One tile request's outcome against the header's promise.
void checkTile(bool ok, unsigned char* data, int length, int expectedWidth, int expectedHeight) {
  if (!ok || length == 0) {
    FUZZ_CHECK(data == nullptr && length == 0, "no tile, yet a length or a pointer");
  } else {
    int w = 0, h = 0;
    FUZZ_CHECK(data != nullptr && length > 0, "a tile without data");
    FUZZ_CHECK(jpegSize(data, length, w, h), "a tile stream without a JPEG header");
    FUZZ_CHECK(w == expectedWidth && h == expectedHeight, "a tile stream of another size");
  }
  FUZZ_CHECK(pyravert::scopiora().DeleteImageDataFunc(data), "DeleteImageDataFunc refused");
}

void readTiles(SlideHandle slide, int width, int height, int scanScale, int tileSize,
               int channels) {
  const auto& sdk = pyravert::scopiora();
  int budget = kTileCallBudget;
  long long w = width, h = height;
  float scale = static_cast<float>(scanScale);
  for (int level = 0; level < kLevelsRead && budget > 0; ++level) {
    for (long long y = 0; y < h && budget > 0; y += tileSize) {
      for (long long x = 0; x < w && budget > 0; x += tileSize) {
        const int ew = static_cast<int>(std::min<long long>(tileSize, w - x));
        const int eh = static_cast<int>(std::min<long long>(tileSize, h - y));
        const int xi = static_cast<int>(x), yi = static_cast<int>(y);
        unsigned char* data = nullptr;
        int length = -1;
        const bool colour = sdk.GetImageStreamFunc(&slide, scale, xi, yi, &length, &data);
        --budget;
        if (channels > 0) FUZZ_CHECK(!colour, "a colour tile from a fluorescence slide");
        checkTile(colour, data, length, ew, eh);
        for (int c = 1; c <= std::min(channels, kChannelsRead) && budget > 0; ++c, --budget) {
          data = nullptr;
          length = -1;
          int a = -1, b = -1;
          const bool grey = sdk.greyScaleImageFragment(&slide, scale, xi, yi, c, &data, &length, &a,
                                                       &b, 2, "MVXF");
          if (grey && length > 0)
            FUZZ_CHECK(a == ew && b == eh, "grey tile size out-values differ from the tile");
          checkTile(grey, data, length, ew, eh);
        }
      }
    }
    if (w <= tileSize || h <= tileSize) break;  // that was the last level
    w /= 2;
    h /= 2;
    scale *= 0.5f;
  }
  // Requests that name no tile are refused.
  for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, -tileSize}, std::pair{width, 0}}) {
    unsigned char* data = nullptr;
    int length = -1;
    FUZZ_CHECK(
        !sdk.GetImageStreamFunc(&slide, static_cast<float>(scanScale), dx, dy, &length, &data) &&
            length == 0 && data == nullptr,
        "a tile for a position that is no tile origin");
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned seed) {
  // Slides of up to a million pixels: a larger one only makes the thumbnail slower to test.
  return fuzz::mutateSlide(data, size, maxSize, seed, std::uint64_t{1} << 20);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loads the SDK before the first input, so its coverage is known from the start.
  if (pyravert::scopiora().InitImageFileFunc == nullptr) {
    std::fprintf(stderr, "cannot load the SDK: %s\n", pyravert::scopioraLoadError());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto& sdk = pyravert::scopiora();
  const std::string path = fuzz::scratchFolder() + "/slide.mvx";
  fuzz::writeFile(path, bytes, size);

  SlideHandle slide = reinterpret_cast<SlideHandle>(0x1);
  if (!sdk.InitImageFileFunc(&slide, path.c_str())) {
    FUZZ_CHECK(slide == nullptr, "a refused slide left a handle");
    return 0;
  }
  FUZZ_CHECK(slide != nullptr, "an opened slide without a handle");

  int height = 0, width = 0, scanScale = 0, tileSize = 0;
  double reservedA = -1, reservedB = -1;
  float mpp = 0;
  FUZZ_CHECK(sdk.GetHeaderInfoFunc(slide, &height, &width, &scanScale, &reservedA, &reservedB, &mpp,
                                   &tileSize),
             "no header for an opened slide");
  FUZZ_CHECK(width >= 1 && width <= (1 << 22) && height >= 1 && height <= (1 << 22),
             "slide size outside the format's range");
  FUZZ_CHECK(tileSize >= 16 && tileSize <= 4096, "tile size outside the format's range");
  FUZZ_CHECK(scanScale >= 1 && scanScale <= 1000 && mpp > 0 && mpp <= 1000,
             "scale outside the format's range");
  FUZZ_CHECK(reservedA == 0 && reservedB == 0, "reserved header values not 0");

  int channels = -1;
  FUZZ_CHECK(sdk.GetScanChannelCountFunc(&slide, &channels), "no channel count");
  FUZZ_CHECK(channels >= 0 && channels <= 64, "channel count outside the format's range");
  for (int id = 0; id <= channels + 1; ++id) {
    char text[1024], name[1024];
    std::memset(text, 'x', sizeof text);
    std::memset(name, 'x', sizeof name);
    int reserved = 0, red = -1, green = -1, blue = -1;
    const bool ok = sdk.GetChannelInfoFunc(&slide, id, text, name, &reserved, &red, &green, &blue);
    FUZZ_CHECK(ok == (id >= 1 && id <= channels), "channel info for a wrong ID, or none");
    if (!ok) continue;
    FUZZ_CHECK(std::memchr(name, 0, sizeof name) != nullptr, "channel name not terminated");
    FUZZ_CHECK(std::memchr(text, 0, sizeof text) != nullptr, "channel text not terminated");
    FUZZ_CHECK(red >= 0 && red <= 255 && green >= 0 && green <= 255 && blue >= 0 && blue <= 255,
               "channel colour outside 0 to 255");
  }

  readTiles(slide, width, height, scanScale, tileSize, channels);

  // The default thumbnail, and one made from the pyramid at an odd size.
  for (const auto& [askWidth, askHeight] : {std::pair{200, 200}, std::pair{17, 9}}) {
    unsigned char* data = nullptr;
    int length = -1, w = askWidth, h = askHeight;
    const bool ok = sdk.GetThumnailImageFunc(slide, &data, &length, &w, &h);
    checkImage(ok, data, length, w, h, "thumbnail not a JPEG of its reported size");
  }
  {
    // By path: the library keeps each distinct image until it is unloaded, so a long run grows
    // by one small thumbnail per distinct slide.
    unsigned char* data = nullptr;
    int length = -1, w = 23, h = 15;
    const bool ok = sdk.GetThumnailImagePathFunc(path.c_str(), &data, &length, &w, &h);
    checkImage(ok, data, length, w, h, "thumbnail by path not a JPEG of its reported size");
  }
  using Getter = bool (*)(SlideHandle, unsigned char**, int*, int*, int*);
  for (Getter get : {sdk.GetPriviewInfoFunc, sdk.GetLableInfoFunc}) {
    unsigned char* data = nullptr;
    int length = -1, w = -1, h = -1;
    const bool ok = get(slide, &data, &length, &w, &h);
    if (!ok) FUZZ_CHECK(w == 0 && h == 0, "no image, yet a size");
    checkImage(ok, data, length, w, h, "macro or label not a JPEG of its reported size");
  }

  SlideHandle copy = slide;
  FUZZ_CHECK(sdk.UnInitImageFileFunc(&slide) && slide == nullptr, "close failed");
  int length = -1;
  unsigned char* data = nullptr;
  FUZZ_CHECK(!sdk.GetImageStreamFunc(&copy, static_cast<float>(scanScale), 0, 0, &length, &data),
             "a closed slide still hands out tiles");
  return 0;
}
