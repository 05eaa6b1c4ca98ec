// Prints figures, passes or fails nothing.
//   bench_tiff_writer [folder]   (default: the system's temporary folder)
// 1. StoreEncodedTile for 20,000 tiles of about 15 KB against a plain sequential fwrite of
//    the same bytes (best of several alternating rounds, fclose included in both).
// 2. Tiles (or strips) per second of each encoder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "converter/tiff/encoders.h"
#include "converter/tiff/tiff_writer.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Everything inside work is timed, so a caller must do any preparation it wants left out before
// the call.
double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kTiles = 20000;
constexpr int kTilesAcross = 200;  // a 51,200 x 25,600 level of 256-pixel tiles
constexpr int kTileSize = 256;

// Tile streams of 12 to 18 KB, as a slide's JPEG tiles would be.
std::vector<std::vector<uint8_t>> makeTiles() {
  // The fixed seed makes the data repeatable from run to run with the same standard library. The
  // sizes average 15,360 bytes, so the whole set is about 307 MB.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> size(12 * 1024, 18 * 1024);
  std::vector<std::vector<uint8_t>> tiles(kTiles);
  for (auto& t : tiles) {
    t.resize(static_cast<size_t>(size(random)));
    for (auto& b : t) b = static_cast<uint8_t>(random());
  }
  return tiles;
}

double writerSeconds(const std::string& path, const std::vector<std::vector<uint8_t>>& tiles,
                     bool* ok) {
  return secondsOf([&] {
    namespace platform = pyravert::platform;
    const platform::File output =
        platform::openFile(path, platform::Access::kReadWrite, platform::Creation::kCreateNew);
    FILE* file = output ? pyravert::OpenTiffStream(output) : nullptr;
    if (file == nullptr) {
      *ok = false;
      return;
    }
    using namespace pyravert::tifftag;
    pyravert::SetTiffField(file, kImageWidth, kTilesAcross * kTileSize);
    pyravert::SetTiffField(file, kImageLength, kTiles / kTilesAcross * kTileSize);
    pyravert::SetTiffField(file, kBitsPerSample, 8);
    pyravert::SetTiffField(file, kSamplesPerPixel, 3);
    pyravert::SetTiffField(file, kCompression, 7);
    pyravert::SetTiffField(file, kPhotometric, 6);
    pyravert::SetTiffField(file, kTileWidth, kTileSize);
    pyravert::SetTiffField(file, kTileLength, kTileSize);
    pyravert::WriteTiffDirectory(file);
    for (int i = 0; i < kTiles; ++i) {
      const auto& t = tiles[static_cast<size_t>(i)];
      pyravert::StoreEncodedTile(file, 0, (i % kTilesAcross) * kTileSize,
                                 (i / kTilesAcross) * kTileSize, t.data(),
                                 static_cast<int32_t>(t.size()));
    }
    *ok = pyravert::CloseTiffFile(file) == 0 && *ok;
  });
}

// bufferBytes 0: stdio's default buffer.
double plainSeconds(const std::string& path, const std::vector<std::vector<uint8_t>>& tiles,
                    size_t bufferBytes, bool* ok) {
  // Made outside the timed work, so its allocation and zeroing are not counted. It must also
  // outlive the fclose, since stdio uses it until then.
  std::vector<char> buffer(bufferBytes);
  return secondsOf([&] {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      *ok = false;
      return;
    }
    // setvbuf has to come before the first write to the stream.
    if (bufferBytes > 0 && std::setvbuf(file, buffer.data(), _IOFBF, bufferBytes) != 0) {
      *ok = false;
    }
    for (const auto& t : tiles) {
      // A short write is noted but does not stop the run. The last buffered bytes go out in
      // fclose, which is why its result counts as well.
      if (std::fwrite(t.data(), 1, t.size(), file) != t.size()) *ok = false;
    }
    if (std::fclose(file) != 0) *ok = false;
  });
}

void benchStore(const std::string& folder) {
  const auto tiles = makeTiles();
  double megabytes = 0;
  for (const auto& t : tiles) megabytes += static_cast<double>(t.size()) / 1e6;
  const std::string writerPath = pyravert::platform::joinPath(folder, "bench_writer.tif");
  const std::string plainPath = pyravert::platform::joinPath(folder, "bench_plain.bin");
  double bestWriter = 1e9, bestPlain = 1e9, bestBuffered = 1e9;
  bool ok = true;
  // Each run starts without the file, so that no run pays for truncating another's pages.
  for (int round = 0; round < 5; ++round) {
    std::remove(plainPath.c_str());  // results not examined: the file may not exist
    bestPlain = std::min(bestPlain, plainSeconds(plainPath, tiles, 0, &ok));
    std::remove(plainPath.c_str());
    bestBuffered = std::min(bestBuffered, plainSeconds(plainPath, tiles, size_t{1} << 20, &ok));
    std::remove(writerPath.c_str());
    bestWriter = std::min(bestWriter, writerSeconds(writerPath, tiles, &ok));
  }
  std::remove(writerPath.c_str());  // results not examined: scratch files
  std::remove(plainPath.c_str());
  std::printf("StoreEncodedTile: %d tiles, %.1f MB, into %s%s\n", kTiles, megabytes, folder.c_str(),
              ok ? "" : " (A WRITE FAILED)");
  std::printf("  plain fwrite, default buffer  %8.1f MB/s  (%.3f s)\n", megabytes / bestPlain,
              bestPlain);
  std::printf("  plain fwrite, 1 MiB buffer    %8.1f MB/s  (%.3f s)\n", megabytes / bestBuffered,
              bestBuffered);
  std::printf("  StoreEncodedTile              %8.1f MB/s  (%.3f s)\n", megabytes / bestWriter,
              bestWriter);
  std::printf(
      "  time ratio writer / plain: %.2f against the default buffer, %.2f against the "
      "same buffer (target at most 1.2)\n",
      bestWriter / bestPlain, bestWriter / bestBuffered);
}

// A slide-like picture: smooth colour with some noise.
std::vector<uint8_t> picture(int width, int height, int samples) {
  std::mt19937 random(7);
  // The cast comes first so that the whole product is computed in size_t. Samples are interleaved,
  // pixel after pixel, with no padding between rows.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * samples);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int s = 0; s < samples; ++s) {
        // Ranges from 180 to 239: x = 10, y = 4, s = 1 gives 28 / 9 = 3, so 183. The noise below
        // adds -4 to 4, which keeps values within 176 to 243, so the cast to a byte needs no
        // clamping.
        const int base = 180 + ((x * (s + 1) + y * 2) / 9) % 60;
        pixels[(static_cast<size_t>(y) * width + x) * samples + s] =
            static_cast<uint8_t>(base + static_cast<int>(random() % 9) - 4);
      }
    }
  }
  return pixels;
}

// Encodes the same picture over and over for at least 1.5 seconds. width and height must agree
// with the sizes in params, because the buffer is sized from the former and the encoder is told
// only the latter.
void benchEncoder(const char* name, const pyravert::EncodingParameters& params, bool strip,
                  int width, int height) {
  const std::vector<uint8_t> original = picture(width, height, params.samplesPerPixel);
  std::vector<uint8_t> work = original;
  size_t bytes = 0;
  int count = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < 1.5) {
    // This copy falls inside the timed loop, so the strip rate includes it; tiles are encoded from
    // the same buffer each time.
    if (strip) work = original;  // the predictor changes the pixels in place
    const pyravert::EncodedBytes out =
        strip ? pyravert::EncodeStripPixels(params, work.data(), static_cast<int64_t>(work.size()))
              : pyravert::EncodeTilePixels(params, work.data());
    bytes += out.size();
    ++count;
    // Read after each encode, so count is at least 1 for the divisions below, and the encode that
    // passes the limit is counted along with its full time.
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("  %-34s %9.1f %s/s  (%d x %d, %.1f KB each)\n", name, count / elapsed,
              strip ? "strips" : "tiles", width, height,
              static_cast<double>(bytes) / count / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code noTemporaryFolder;  // then the current folder
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(noTemporaryFolder);
  const std::string folder = argc > 1 ? argv[1] : noTemporaryFolder ? "." : temporary.string();
  benchStore(folder);

  std::printf("Encoders (one thread):\n");
  pyravert::EncodingParameters tile;
  tile.compression = 7;
  tile.samplesPerPixel = 3;
  tile.tileWidth = tile.tileLength = tile.imageWidth = tile.imageLength = 256;
  benchEncoder("YCbCr 4:4:4 JPEG tile (TurboJPEG)", tile, false, 256, 256);
  pyravert::EncodingParameters grey = tile;
  grey.samplesPerPixel = 1;
  benchEncoder("grey JPEG tile (TurboJPEG)", grey, false, 256, 256);
  pyravert::EncodingParameters rgb = tile;
  rgb.hasExtraTags = true;
  benchEncoder("RGB JPEG tile (libjpeg)", rgb, false, 256, 256);
  pyravert::EncodingParameters label;
  label.compression = 5;
  label.samplesPerPixel = 3;
  label.predictor = 2;
  label.imageWidth = 600;
  label.imageLength = 400;
  benchEncoder("LZW + predictor strip", label, true, 600, 400);
  pyravert::EncodingParameters lzwTile = tile;
  lzwTile.compression = 5;
  benchEncoder("LZW tile", lzwTile, false, 256, 256);
  return 0;
}
