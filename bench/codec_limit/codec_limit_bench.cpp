// The limit of modes 3 and 4 on this machine: every tile the TIFF job re-encodes, fetched from
// the SDK into memory first, then decoded and encoded with the job's settings (mode 3: RGB
// JPEG in the RGB colour space as the QPTIFF flavour writes it, mode 4: grey JPEG, quality 75)
// on N threads with no pipeline, no writer and no file. A conversion can approach this wall
// time, never beat it.
//
//   codec_limit_bench SLIDE --mode 3|4 [--threads N] [--rounds R] [--ours] [--check]
//
// By default each thread calls libjpeg-turbo and nothing else: one decompressor and one
// compressor made once and reused, one tile buffer and one output buffer made once. That is
// the library's own limit. --ours runs the job's own calls instead (decodeForReencode with its
// header read and marker walk into a fresh filled tile, then EncodeTilePixels), so the gap
// between the two is our wrappers' cost. --check, before the rounds, runs both on every tile
// on one thread and fails unless they give the same pixels and the same JPEG bytes.
//
// Prints one line: the path, tiles, megapixels, the fastest round's wall and CPU seconds,
// tiles/s (bench/compare reads "wall X s, CPU Y s" from it).
// platform: needs the process's CPU time (user and system, every thread), which std::clock
// gives on Linux only.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h uses size_t and FILE without declaring them.
#include <jpeglib.h>
#include <turbojpeg.h>

#include "converter/source/jpeg_util.h"
#include "converter/source/scopiora_binding.h"
#include "converter/source/tile_fetch.h"
#include "converter/tiff/encoders.h"

namespace {

using pyravert::scopiora;

// One SDK tile in memory and its own size, read from its header before any round: the job
// reads every header as it goes, the library-alone path is given the size.
struct Stream {
  std::vector<uint8_t> bytes;
  int width = 0;
  int height = 0;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int usage() {
  std::fprintf(stderr,
               "usage: codec_limit_bench SLIDE --mode 3|4 [--threads N] [--rounds R] [--ours] "
               "[--check]\n");
  return 2;
}

// libjpeg reports errors through error_exit, which must not return: it jumps back to the
// call, and the tile counts as failed.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void returnControl(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

void stayQuiet(j_common_ptr) {}

// Plain on purpose: error_exit longjmps out of here, so nothing with a destructor may live in
// this frame. The parameters were set once when the compressor was made and stay.
bool compressRgbRows(jpeg_compress_struct* cinfo, JpegErrors* errors, const uint8_t* pixels,
                     int32_t rowBytes, unsigned char** output, unsigned long* outputSize) {
  if (setjmp(errors->jump) != 0) return false;
  jpeg_mem_dest(cinfo, output, outputSize);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    // libjpeg does not write through the row pointer; its interface is just not const.
    JSAMPROW row = const_cast<JSAMPROW>(pixels + int64_t{cinfo->next_scanline} * rowBytes);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// Plain for the same reason: sets the job's RGB colour-space parameters on a new compressor.
bool setUpRgbCompressor(jpeg_compress_struct* cinfo, JpegErrors* errors, int32_t tileSize,
                        int32_t quality) {
  if (setjmp(errors->jump) != 0) return false;
  jpeg_create_compress(cinfo);
  cinfo->image_width = static_cast<JDIMENSION>(tileSize);
  cinfo->image_height = static_cast<JDIMENSION>(tileSize);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  // As the QPTIFF encoder: R, G, B kept, all sampled 1x1, the Adobe marker with transform 0.
  jpeg_set_colorspace(cinfo, JCS_RGB);
  jpeg_set_quality(cinfo, quality, TRUE);
  return true;
}

// One thread's codec with libjpeg-turbo alone: everything it needs is made once, here.
class DirectCodec {
 public:
  DirectCodec(int mode, int32_t tileSize, int32_t quality)
      : grey_(mode == 4),
        tileSize_(tileSize),
        quality_(quality),
        samples_(grey_ ? 1 : 3),
        pixelBytes_(static_cast<size_t>(tileSize) * static_cast<size_t>(tileSize) *
                    static_cast<size_t>(samples_)),
        decoder_(tjInitDecompress()),
        pixels_(std::make_unique_for_overwrite<uint8_t[]>(pixelBytes_)),
        capacity_(tjBufSize(tileSize, tileSize, grey_ ? TJSAMP_GRAY : TJSAMP_444)),
        output_(capacity_ == static_cast<unsigned long>(-1)
                    ? nullptr
                    : tjAlloc(static_cast<int>(capacity_))) {
    if (grey_) {
      encoder_.reset(tjInitCompress());
    } else {
      rgb_.err = jpeg_std_error(&errors_.manager);
      errors_.manager.error_exit = returnControl;
      errors_.manager.output_message = stayQuiet;
      rgbReady_ = setUpRgbCompressor(&rgb_, &errors_, tileSize, quality);
    }
  }
  ~DirectCodec() {
    if (!grey_) jpeg_destroy_compress(&rgb_);
  }
  DirectCodec(const DirectCodec&) = delete;
  DirectCodec& operator=(const DirectCodec&) = delete;

  bool ready() const {
    return decoder_ && pixels_ && output_ && (grey_ ? static_cast<bool>(encoder_) : rgbReady_);
  }

  // Decodes the stream into the tile buffer and encodes the whole tile: the encoded size, 0
  // when either failed. Edge tiles are decoded straight into the top-left corner of the tile
  // (the row pitch is the tile's), the margins filled first as the job fills them: the same
  // pixels as decoding at the stream's own size and copying row by row, one copy fewer.
  size_t run(const Stream& s) {
    const int rowBytes = tileSize_ * samples_;
    if (s.width != tileSize_ || s.height != tileSize_)
      std::memset(pixels_.get(), pyravert::fillForSamples(samples_), pixelBytes_);
    if (tjDecompress2(decoder_.get(), s.bytes.data(), static_cast<unsigned long>(s.bytes.size()),
                      pixels_.get(), s.width, rowBytes, s.height, grey_ ? TJPF_GRAY : TJPF_RGB,
                      TJFLAG_STOPONWARNING) != 0)
      return 0;
    return encode();
  }

  const uint8_t* pixels() const { return pixels_.get(); }
  size_t pixelBytes() const { return pixelBytes_; }
  const unsigned char* encoded() const { return encoded_; }

 private:
  size_t encode() {
    unsigned long size = capacity_;
    if (grey_) {
      // The job's call: TJSAMP_GRAY, its quality, flags 0; only the buffer is given.
      unsigned char* out = output_.get();
      const int result = tjCompress2(encoder_.get(), pixels_.get(), tileSize_, 0, tileSize_,
                                     TJPF_GRAY, &out, &size, TJSAMP_GRAY, quality_, 0);
      if (out != output_.get()) {  // TurboJPEG grew it after all: the new one replaces it
        output_.reset(out);
        capacity_ = size;
      }
      encoded_ = output_.get();
      return result == 0 ? size : 0;
    }
    unsigned char* out = output_.get();
    const bool done = compressRgbRows(&rgb_, &errors_, pixels_.get(), tileSize_ * 3, &out, &size);
    if (!done) jpeg_abort_compress(&rgb_);
    // A worst-case buffer is never grown; were it, libjpeg's malloc'd one is released here.
    grown_.reset(out != output_.get() ? out : nullptr);
    encoded_ = out;
    return done ? size : 0;
  }

  struct MallocFreer {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
  };

  const bool grey_;
  const int32_t tileSize_;
  const int32_t quality_;
  const int samples_;
  const size_t pixelBytes_;
  pyravert::TjHandle decoder_;
  pyravert::TjHandle encoder_;  // mode 4
  jpeg_compress_struct rgb_{};  // mode 3
  JpegErrors errors_{};
  bool rgbReady_ = false;
  std::unique_ptr<uint8_t[]> pixels_;
  unsigned long capacity_;
  pyravert::TjBuffer output_;
  std::unique_ptr<unsigned char, MallocFreer> grown_;
  const unsigned char* encoded_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string path = argv[1];
  int mode = 3;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int rounds = 2;
  bool ours = false;
  bool check = false;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--ours") {
      ours = true;
      continue;
    }
    if (name == "--check") {
      check = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const int value = std::atoi(argv[++i]);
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
  int64_t edgeTiles = 0;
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
          pyravert::JpegHeader header;
          if (!pyravert::readJpegHeader(tile.data(), tile.length(), &header) ||
              header.size.width > h.tileSize || header.size.height > h.tileSize) {
            // The job crops such a tile; this bench measures sound slides only.
            std::fprintf(stderr, "codec_limit_bench: tile (%d, %d) is not a tile's JPEG\n", x, y);
            return 1;
          }
          if (header.size.width != h.tileSize || header.size.height != h.tileSize) ++edgeTiles;
          streams.push_back({std::vector<uint8_t>(tile.data(), tile.data() + tile.length()),
                             header.size.width, header.size.height});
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
  constexpr int32_t kQuality = 75;
  pyravert::EncodingParameters params;
  params.compression = 7;
  params.samplesPerPixel = samples;
  params.jpegQuality = kQuality;
  params.tileWidth = h.tileSize;
  params.tileLength = h.tileSize;
  params.imageWidth = h.tileSize;
  params.imageLength = h.tileSize;
  params.hasExtraTags = true;  // QPTIFF directories carry extra tags: RGB colour-space JPEG

  if (check) {
    // Both paths on every tile: the limit must do the job's work, byte for byte.
    DirectCodec direct(mode, h.tileSize, kQuality);
    if (!direct.ready()) return 1;
    int64_t samePixels = 0;
    int64_t sameBytes = 0;
    for (const Stream& s : streams) {
      const pyravert::ReencodedTile raw =
          pyravert::decodeForReencode(s.bytes.data(), static_cast<int32_t>(s.bytes.size()),
                                      {h.tileSize, h.tileSize}, h.tileSize, samples);
      const pyravert::EncodedBytes job = pyravert::EncodeTilePixels(params, raw.pixels.get());
      const size_t size = direct.run(s);
      if (std::memcmp(raw.pixels.get(), direct.pixels(), direct.pixelBytes()) == 0) ++samePixels;
      if (size != 0 && size == job.size() && std::memcmp(job.data(), direct.encoded(), size) == 0)
        ++sameBytes;
    }
    std::printf("check, mode %d: %zu tiles (%lld edge tiles), same pixels %lld, same JPEG %lld\n",
                mode, streams.size(), static_cast<long long>(edgeTiles),
                static_cast<long long>(samePixels), static_cast<long long>(sameBytes));
    const auto count = static_cast<int64_t>(streams.size());
    if (samePixels != count || sameBytes != count) return 1;
  }

  double bestWall = 1e300;
  double bestCpu = 0;
  std::atomic<int64_t> encodedBytes{0};
  std::atomic<int64_t> failures{0};
  for (int round = 0; round < rounds; ++round) {
    std::atomic<size_t> next{0};
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) {
      team.emplace_back([&] {
        int64_t mine = 0;
        int64_t failed = 0;
        if (ours) {
          for (size_t i = next.fetch_add(1); i < streams.size(); i = next.fetch_add(1)) {
            // The job's own decode: the header read and marker walk, then TurboJPEG, into a
            // fresh filled tile; then the job's encoder.
            const pyravert::ReencodedTile raw = pyravert::decodeForReencode(
                streams[i].bytes.data(), static_cast<int32_t>(streams[i].bytes.size()),
                {h.tileSize, h.tileSize}, h.tileSize, samples);
            const size_t size = pyravert::EncodeTilePixels(params, raw.pixels.get()).size();
            mine += static_cast<int64_t>(size);
            failed += size == 0 ? 1 : 0;
          }
        } else {
          DirectCodec direct(mode, h.tileSize, kQuality);
          if (!direct.ready()) {
            failures.fetch_add(1);
            return;
          }
          for (size_t i = next.fetch_add(1); i < streams.size(); i = next.fetch_add(1)) {
            const size_t size = direct.run(streams[i]);
            mine += static_cast<int64_t>(size);
            failed += size == 0 ? 1 : 0;
          }
        }
        encodedBytes.fetch_add(mine);
        failures.fetch_add(failed);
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
      "codec %s, mode %d, %d threads: %zu tiles (%lld edge), %.0f Mpx, wall %.3f s, CPU %.2f s, "
      "%.0f tiles/s, %.2f s/Gpx wall\n",
      ours ? "through our wrappers" : "limit (libjpeg-turbo alone)", mode, threads, streams.size(),
      static_cast<long long>(edgeTiles), static_cast<double>(pixels) / 1e6, bestWall, bestCpu,
      static_cast<double>(streams.size()) / bestWall,
      bestWall / (static_cast<double>(pixels) / 1e9));
  if (failures.load() != 0) {
    std::fprintf(stderr, "codec_limit_bench: %lld tiles failed to decode or encode\n",
                 static_cast<long long>(failures.load()));
    return 1;
  }
  return encodedBytes.load() > 0 ? 0 : 1;
}
