// The limit of modes 3 and 4 on this machine: every tile the TIFF job re-encodes, fetched from
// the SDK into memory first, then decoded and encoded with the job's settings (mode 3: RGB
// JPEG as the QPTIFF flavour writes it, mode 4: grey JPEG, quality 75) on N threads with no
// pipeline, no writer and no file. A conversion can approach this wall time, never beat it.
//
//   codec_limit_bench SLIDE --mode 3|4 [--threads N] [--rounds R]
//
// Prints one line: tiles, megapixels, the fastest round's wall and CPU seconds, tiles/s.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "converter/source/scopiora_binding.h"
#include "converter/source/tile_fetch.h"
#include "converter/tiff/encoders.h"

namespace {

using pyravert::scopiora;

struct Stream {
  std::vector<uint8_t> bytes;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int usage() {
  std::fprintf(stderr, "usage: codec_limit_bench SLIDE --mode 3|4 [--threads N] [--rounds R]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string path = argv[1];
  int mode = 3;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int rounds = 2;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--mode") {
      mode = value;
    } else if (name == "--threads") {
      threads = std::max(1, value);
    } else if (name == "--rounds") {
      rounds = std::max(1, value);
    } else {
      return usage();
    }
  }
  if (mode != 3 && mode != 4) return usage();

  const pyravert::ScopioraApi& sdk = scopiora();
  pyravert::SlideHandle slide = nullptr;
  if (!sdk.InitImageFileFunc || !sdk.InitImageFileFunc(&slide, path.c_str())) {
    std::fprintf(stderr, "codec_limit_bench: cannot open %s\n", path.c_str());
    return 1;
  }
  pyravert::SlideHeader h;
  sdk.GetHeaderInfoFunc(slide, &h.height, &h.width, &h.scanScale, &h.reservedA, &h.reservedB,
                        &h.micronsPerPixel, &h.tileSize);
  int channels = 1;
  if (mode == 4 &&
      (!sdk.GetScanChannelCountFunc || !sdk.GetScanChannelCountFunc(&slide, &channels)))
    return 1;
  if (!pyravert::usableSlideHeader(h)) return 1;

  // The tiles of every main level, as the job walks them (the last level is a few tiles).
  std::vector<Stream> streams;
  int64_t pixels = 0;
  pyravert::TileRequest request;
  request.slide = slide;
  request.mode = mode;
  request.tileSize = h.tileSize;
  std::vector<pyravert::ChannelInfo> channelInfo(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) channelInfo[static_cast<size_t>(c)].channelId = c + 1;
  request.channels = channelInfo.data();
  int32_t w = h.width;
  int32_t hh = h.height;
  float scale = static_cast<float>(h.scanScale);
  while (w > h.tileSize && hh > h.tileSize) {
    for (int c = 0; c < channels; ++c) {
      for (int32_t y = 0; y < hh; y += h.tileSize) {
        for (int32_t x = 0; x < w; x += h.tileSize) {
          request.levelScale = scale;
          request.x = x;
          request.y = y;
          request.channelIndex = c;
          const pyravert::SdkTileStream tile(request);
          if (tile.length() <= 0) continue;
          streams.push_back({std::vector<uint8_t>(tile.data(), tile.data() + tile.length())});
          pixels += int64_t{h.tileSize} * h.tileSize;
        }
      }
    }
    w /= 2;
    hh /= 2;
    scale *= 0.5f;
  }
  sdk.UnInitImageFileFunc(&slide);

  const int samples = mode == 4 ? 1 : 3;
  pyravert::EncodingParameters params;
  params.compression = 7;
  params.samplesPerPixel = samples;
  params.jpegQuality = 75;
  params.tileWidth = h.tileSize;
  params.tileLength = h.tileSize;
  params.imageWidth = h.tileSize;
  params.imageLength = h.tileSize;
  params.hasExtraTags = true;  // QPTIFF directories carry extra tags: RGB colour-space JPEG

  double bestWall = 1e300;
  double bestCpu = 0;
  std::atomic<int64_t> encodedBytes{0};
  for (int round = 0; round < rounds; ++round) {
    std::atomic<size_t> next{0};
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) {
      team.emplace_back([&] {
        int64_t mine = 0;
        for (size_t i = next.fetch_add(1); i < streams.size(); i = next.fetch_add(1)) {
          // The job's own decode: the marker walk, then TurboJPEG, into a fresh filled tile.
          const pyravert::ReencodedTile raw = pyravert::decodeForReencode(
              streams[i].bytes.data(), static_cast<int32_t>(streams[i].bytes.size()),
              {h.tileSize, h.tileSize}, h.tileSize, samples);
          mine += static_cast<int64_t>(pyravert::EncodeTilePixels(params, raw.pixels.get()).size());
        }
        encodedBytes.fetch_add(mine);
      });
    }
    for (std::thread& t : team) t.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (wall < bestWall) {
      bestWall = wall;
      bestCpu = cpuSeconds() - cpu0;
    }
  }
  std::printf(
      "codec limit, mode %d, %d threads: %zu tiles, %.0f Mpx, wall %.2f s, CPU %.1f s, "
      "%.0f tiles/s, %.1f s/Gpx wall\n",
      mode, threads, streams.size(), static_cast<double>(pixels) / 1e6, bestWall, bestCpu,
      static_cast<double>(streams.size()) / bestWall,
      bestWall / (static_cast<double>(pixels) / 1e9));
  return encodedBytes.load() > 0 ? 0 : 1;
}
