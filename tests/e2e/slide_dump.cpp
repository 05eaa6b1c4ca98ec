// slide_dump SLIDE LEVEL [CHANNEL] OUT.pnm: writes one pyramid level of a slide, read through
// the slide SDK and decoded with TurboJPEG, as a binary PPM (RGB) or, for a fluorescence
// channel, PGM (grey). Missing tiles are left white (RGB) or black (grey).
// slide_dump --raw SLIDE LEVEL X Y OUT.jpg: writes the SDK's stream of one tile as it comes.
// The references against which the end-to-end tests compare what independent readers see in
// our outputs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "converter/source/jpeg_util.h"
#include "converter/source/scopiora_binding.h"

namespace {

// Opens the slide on its own, apart from the decoding path in main, and copies the stream without
// parsing it, so even a tile that cannot be decoded can be examined. X and Y are pixel positions
// in the chosen level, passed on unchanged.
int dumpRawTile(int argc, char** argv) {
  using namespace pyravert;
  if (argc != 7) return 2;
  const ScopioraApi& sdk = scopiora();
  SlideHandle slide = nullptr;
  SlideHeader h;
  // The entry pointer is tested before it is called because it is null when the SDK could not be
  // loaded.
  if (!sdk.InitImageFileFunc || !sdk.InitImageFileFunc(&slide, argv[2]) ||
      !sdk.GetHeaderInfoFunc(slide, &h.height, &h.width, &h.scanScale, &h.reservedA,
                             &h.reservedB, &h.micronsPerPixel, &h.tileSize))
    return 1;
  float scale = static_cast<float>(h.scanScale);
  for (int i = 0; i < std::atoi(argv[3]); ++i) scale *= 0.5f;
  unsigned char* data = nullptr;
  int length = 0;
  sdk.GetImageStreamFunc(&slide, scale, std::atoi(argv[4]), std::atoi(argv[5]), &length, &data);
  FILE* file = std::fopen(argv[6], "wb");
  bool ok = file != nullptr;
  if (file) {
    // With no stream the file stays empty and the exit code is still 0, so a caller tells a
    // missing tile by the file's size.
    if (length > 0)
      ok = std::fwrite(data, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
    // fclose stands first so that the file is closed even after a short write; its result also
    // reveals buffered data that failed to reach the disk.
    ok = std::fclose(file) == 0 && ok;
  }
  sdk.DeleteImageDataFunc(data);
  sdk.UnInitImageFileFunc(&slide);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pyravert;
  if (argc > 1 && std::strcmp(argv[1], "--raw") == 0) return dumpRawTile(argc, argv);
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: slide_dump SLIDE LEVEL [CHANNEL] OUT.pnm\n");
    return 2;
  }
  const int level = std::atoi(argv[2]);
  // Channel 0, also what atoi gives for text that is no number, selects the colour path.
  const int channel = argc == 5 ? std::atoi(argv[3]) : 0;
  const char* out = argv[argc - 1];
  const ScopioraApi& sdk = scopiora();
  SlideHandle slide = nullptr;
  if (!sdk.InitImageFileFunc || !sdk.InitImageFileFunc(&slide, argv[1])) {
    std::fprintf(stderr, "slide_dump: cannot open %s (%s)\n", argv[1], scopioraLoadError());
    return 1;
  }
  SlideHeader h;
  if (!sdk.GetHeaderInfoFunc(slide, &h.height, &h.width, &h.scanScale, &h.reservedA,
                             &h.reservedB, &h.micronsPerPixel, &h.tileSize)) {
    std::fprintf(stderr, "slide_dump: no header\n");
    return 1;
  }
  int width = h.width;
  int height = h.height;
  float scale = static_cast<float>(h.scanScale);
  // Integer halving drops an odd pixel at each level: 1001 wide becomes 500, then 250 at level 2,
  // while a scale of 40 becomes 10. The SDK calls pick the level by this scale.
  for (int i = 0; i < level; ++i) {
    width /= 2;
    height /= 2;
    scale *= 0.5f;
  }
  const int samples = channel > 0 ? 1 : 3;
  std::vector<uint8_t> image(static_cast<size_t>(width) * height * samples,
                             samples == 3 ? 0xFF : 0x00);
  const int t = h.tileSize;
  for (int y = 0; y < height; y += t) {
    for (int x = 0; x < width; x += t) {
      unsigned char* data = nullptr;
      int length = 0;
      int a = 0, b = 0;
      if (channel > 0)
        sdk.greyScaleImageFragment(&slide, scale, x, y, channel, &data, &length, &a, &b, 2,
                                   "MVXF");
      else
        sdk.GetImageStreamFunc(&slide, scale, x, y, &length, &data);
      JpegSize size;
      if (length > 0 && readJpegSize(data, length, &size)) {
        // Sized by the JPEG's own header, not by the tile size, since tiles at the right and
        // bottom edges may be smaller.
        std::vector<uint8_t> tile(static_cast<size_t>(size.width) * size.height * samples);
        if (decodeJpeg(data, length, size, samples, tile.data())) {
          for (int row = 0; row < size.height && y + row < height; ++row) {
            // Clips to the image: at width 500 with 256-pixel tiles, the column at x = 256 copies
            // at most 244 pixels per row. The tile's row stride remains size.width.
            const int count = std::min(size.width, width - x);
            std::memcpy(&image[(static_cast<size_t>(y + row) * width + x) * samples],
                        &tile[static_cast<size_t>(row) * size.width * samples],
                        static_cast<size_t>(count) * samples);
          }
        }
      }
      sdk.DeleteImageDataFunc(data);
    }
  }
  sdk.UnInitImageFileFunc(&slide);
  FILE* file = std::fopen(out, "wb");
  if (!file) return 1;
  std::fprintf(file, "%s\n%d %d\n255\n", samples == 3 ? "P6" : "P5", width, height);
  const bool ok = std::fwrite(image.data(), 1, image.size(), file) == image.size();
  return std::fclose(file) == 0 && ok ? 0 : 1;
}
