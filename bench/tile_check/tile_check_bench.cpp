// The cost of judging a whole tile before it passes through, on one thread: the base level's
// whole tiles are fetched from the SDK into memory first, then each pass times one step over
// all of them: the marker walk (checkTileStream, every pass-through), and the decode that
// verifyTiles adds (decodeJpegAsFarAsItGoes into a scratch tile).
//
//   tile_check_bench SLIDE.mvx [--rounds R]
//
// Prints tiles, their megabytes, and per step the fastest round's microseconds per tile and
// megabytes of stream per second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "converter/source/jpeg_util.h"
#include "converter/source/scopiora_binding.h"
#include "converter/source/tile_fetch.h"

namespace {

using Clock = std::chrono::steady_clock;

double fastestSeconds(int rounds, const std::function<void()>& step) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    step();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tile_check_bench SLIDE.mvx [--rounds R]\n");
    return 2;
  }
  const int rounds =
      argc >= 4 && std::strcmp(argv[2], "--rounds") == 0 ? std::max(1, std::atoi(argv[3])) : 3;
  const pyravert::ScopioraApi& sdk = pyravert::scopiora();
  pyravert::SlideHandle slide = nullptr;
  if (!sdk.InitImageFileFunc || !sdk.InitImageFileFunc(&slide, argv[1])) {
    std::fprintf(stderr, "tile_check_bench: cannot open %s (%s)\n", argv[1],
                 pyravert::scopioraLoadError());
    return 1;
  }
  pyravert::SlideHeader h;
  if (!sdk.GetHeaderInfoFunc(slide, &h.height, &h.width, &h.scanScale, &h.reservedA, &h.reservedB,
                             &h.micronsPerPixel, &h.tileSize) ||
      !pyravert::usableSlideHeader(h)) {
    std::fprintf(stderr, "tile_check_bench: no usable header\n");
    return 1;
  }

  std::vector<std::vector<uint8_t>> tiles;
  pyravert::TileRequest request;
  request.slide = slide;
  request.mode = 1;
  request.levelScale = static_cast<float>(h.scanScale);
  size_t bytes = 0;
  for (int32_t y = 0; y + h.tileSize <= h.height; y += h.tileSize) {
    for (int32_t x = 0; x + h.tileSize <= h.width; x += h.tileSize) {
      request.x = x;
      request.y = y;
      const pyravert::SdkTileStream tile(request);
      if (tile.length() <= 0) continue;
      tiles.emplace_back(tile.data(), tile.data() + tile.length());
      bytes += static_cast<size_t>(tile.length());
    }
  }
  if (sdk.UnInitImageFileFunc) sdk.UnInitImageFileFunc(&slide);
  if (tiles.empty()) {
    std::fprintf(stderr, "tile_check_bench: the base level has no whole tiles\n");
    return 1;
  }

  pyravert::TileLayout layout;
  layout.width = layout.height = h.tileSize;
  int sound = 0;
  const double walk = fastestSeconds(rounds, [&] {
    sound = 0;
    for (const auto& t : tiles)
      sound += pyravert::checkTileStream(t.data(), static_cast<int32_t>(t.size()), layout) ==
               pyravert::StreamVerdict::kSound;
  });
  const auto scratch =
      std::make_unique<uint8_t[]>(static_cast<size_t>(h.tileSize) * h.tileSize * 3);
  int clean = 0;
  const double decode = fastestSeconds(rounds, [&] {
    clean = 0;
    for (const auto& t : tiles)
      clean += pyravert::decodeJpegAsFarAsItGoes(t.data(), static_cast<int32_t>(t.size()),
                                                 {h.tileSize, h.tileSize}, 3,
                                                 scratch.get()) == pyravert::DecodeOutcome::kClean;
  });
  const double n = static_cast<double>(tiles.size());
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%zu whole %dpx tiles, %.1f MB of JPEG (%d sound, %d clean)\n", tiles.size(),
              h.tileSize, mb, sound, clean);
  std::printf("marker walk: %.2f us/tile, %.0f MB/s\n", walk / n * 1e6, mb / walk);
  std::printf("decode (verify): %.1f us/tile, %.0f MB/s\n", decode / n * 1e6, mb / decode);
  return 0;
}
