// `mvxslide synth`: a synthetic slide, made tile by tile. Worker threads render and encode
// tiles in any order; the calling thread writes them strictly in tile-index order through a
// window of a few tiles per worker, so memory stays bounded whatever the slide's size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "scopiora/jpeg_codec.h"
#include "scopiora/thumbnail.h"
#include "tools/mvxslide/commands.h"
#include "tools/mvxslide/tissue_content.h"

namespace mvxslide {
namespace {

using scopiora::ImageSlot;
using scopiora::Level;
using scopiora::SlideDescription;
using scopiora::SlideKind;
using scopiora::SlideWriter;

// Scrambles a 64-bit value so that neighbouring inputs, such as successive positions, give
// unrelated results. Unsigned wraparound is part of the mixing.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Per level, which tile positions the slide lacks: exactly round(fraction * positions) of
// them, the ones with the lowest hash of (seed, level, position).
std::vector<std::vector<bool>> chooseMissing(const std::vector<Level>& levels, double fraction,
                                             std::uint64_t seed) {
  std::vector<std::vector<bool>> missing;
  for (std::size_t n = 0; n < levels.size(); ++n) {
    const std::size_t positions = static_cast<std::size_t>(levels[n].columns) * levels[n].rows;
    std::vector<bool> lacks(positions, false);
    // Rounds half away from zero: a fraction of 0.25 over 10 positions is 2.5 and gives 3. The
    // fraction must lie in 0 to 1, as the command line ensures, or count could exceed positions.
    const auto count =
        static_cast<std::size_t>(std::llround(fraction * static_cast<double>(positions)));
    if (count > 0) {
      std::vector<std::pair<std::uint64_t, std::size_t>> ranked(positions);
      // Pairing the hash with its index makes ties fall to the lower position, so the choice
      // depends on nothing but seed, level and grid. The level is shifted into the top bits to
      // give each level its own pattern.
      for (std::size_t i = 0; i < positions; ++i)
        ranked[i] = {splitmix(splitmix(seed ^ (n << 48)) ^ i), i};
      // Moves the count lowest pairs to the front without sorting them, which is enough because
      // they merely set flags. The count - 1 needs the count > 0 test above.
      std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count - 1),
                       ranked.end());
      for (std::size_t i = 0; i < count; ++i) lacks[ranked[i].second] = true;
    }
    missing.push_back(std::move(lacks));
  }
  return missing;
}

struct Position {
  std::size_t level;
  std::uint32_t column, row;
};

// One encoded tile position waiting in the window: one stream per plane.
struct Slot {
  std::vector<std::vector<unsigned char>> planes;
  bool ready = false;
};

// A ring of slots between the workers and the single writer, in which position k uses slot k %
// size. waitForRoom admits k only below nextToWrite_ + size, so two pending positions never share
// a slot. With 16 slots, position 16 shares slot 0 and has to wait until position 0 has been
// taken. Workers may fill slots in any order; the writer must take positions in ascending order
// without gaps.
class TileWindow {
 public:
  explicit TileWindow(std::size_t size) : slots_(size) {}

  // Blocks until position k fits into the window (or the run is aborted).
  bool waitForRoom(std::uint64_t k) {
    std::unique_lock lock(lock_);
    room_.wait(lock, [&] { return aborted_ || k < nextToWrite_ + slots_.size(); });
    return !aborted_;
  }
  // Does not check for room: the caller must already have had true from waitForRoom(k), or it
  // could overwrite a slot that is still waiting to be written.
  void put(std::uint64_t k, std::vector<std::vector<unsigned char>>&& planes) {
    std::lock_guard lock(lock_);
    Slot& slot = slots_[k % slots_.size()];
    slot.planes = std::move(planes);
    slot.ready = true;
    filled_.notify_all();
  }
  // Takes position k out of the window, in order; false when aborted.
  bool take(std::uint64_t k, std::vector<std::vector<unsigned char>>& planes) {
    std::unique_lock lock(lock_);
    Slot& slot = slots_[k % slots_.size()];
    filled_.wait(lock, [&] { return aborted_ || slot.ready; });
    // An abort wins over a ready slot, so tiles still in the window are dropped once a run has
    // failed.
    if (aborted_) return false;
    planes = std::move(slot.planes);
    slot.planes.clear();
    slot.ready = false;
    // Lets position k + size into the slot just emptied. All waiting workers are woken because any
    // one of them may hold that position.
    nextToWrite_ = k + 1;
    room_.notify_all();
    return true;
  }
  // Wakes both sides, and there is no way back: from here on waitForRoom and take return false.
  void abort() {
    std::lock_guard lock(lock_);
    aborted_ = true;
    room_.notify_all();
    filled_.notify_all();
  }

 private:
  std::mutex lock_;  // guards slots_, nextToWrite_ and aborted_
  std::condition_variable room_, filled_;
  std::vector<Slot> slots_;
  std::uint64_t nextToWrite_ = 0;
  bool aborted_ = false;
};

// Renders the image of width x height covering the whole slide: RGB, for fluorescence the
// channels added in their colours.
AssociatedImage renderOverview(const TissueContent& content, const SlideDescription& d,
                               std::uint32_t width, std::uint32_t height) {
  AssociatedImage image{width, height, {}};
  image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  // Slide pixels per image pixel, kept apart for each axis so that the image spans the whole slide
  // even when its rounded size does not match the slide's proportions exactly.
  const double fx = static_cast<double>(d.width) / width,
               fy = static_cast<double>(d.height) / height;
  Scratch scratch;
  if (d.kind == SlideKind::brightfield) {
    content.renderRgb(fx, fy, 0, 0, static_cast<int>(width), static_cast<int>(height),
                      image.rgb.data(), scratch);
    return image;
  }
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::vector<std::vector<unsigned char>> grey(d.channels.size(),
                                               std::vector<unsigned char>(pixels));
  std::vector<unsigned char*> out;
  // The pointers refer into grey, so its vectors must not be resized until the rendering is done.
  for (auto& g : grey) out.push_back(g.data());
  content.renderChannels(fx, fy, 0, 0, static_cast<int>(width), static_cast<int>(height),
                         out.data(), scratch);
  for (std::size_t p = 0; p < pixels; ++p) {
    // Each product of grey and colour reaches at most 65025, and adding 127 before dividing by 255
    // rounds to nearest: grey 200 in a colour component of 128 gives 25727 / 255 = 100. Where
    // channels overlap the sum can pass 255, hence the min.
    int sum[3] = {0, 0, 0};
    for (std::size_t c = 0; c < d.channels.size(); ++c) {
      sum[0] += grey[c][p] * d.channels[c].red;
      sum[1] += grey[c][p] * d.channels[c].green;
      sum[2] += grey[c][p] * d.channels[c].blue;
    }
    for (int k = 0; k < 3; ++k)
      image.rgb[p * 3 + static_cast<std::size_t>(k)] =
          static_cast<unsigned char>(std::min(255, (sum[k] + 127) / 255));
  }
  return image;
}

}  // namespace

// Opens the writer first, because the levels and plane count that shape all later work come from
// it. The workers are joined before the associated images are made, and finish() comes last.
// Returns 0, or 1 after printing the error.
int runSynth(const SynthOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  SlideDescription d;
  d.kind = o.channels.empty() ? SlideKind::brightfield : SlideKind::fluorescence;
  d.width = o.width;
  d.height = o.height;
  d.tileSize = o.tileSize;
  d.scanScale = o.scanScale;
  d.micronsPerPixel = o.micronsPerPixel;
  d.channels = o.channels;

  SlideWriter writer;
  std::string error;
  if (!writer.open(o.output, d, error)) {
    std::fprintf(stderr, "mvxslide: %s\n", error.c_str());
    return 1;
  }
  const auto& levels = writer.levels();
  const std::uint32_t planes = writer.planes();
  const auto missing = chooseMissing(levels, o.missing, o.seed);
  // A position stands for all planes of a tile, so the channels of one tile are made by one worker
  // and written together.
  std::vector<Position> order;  // every tile position, in tile-index order
  for (std::size_t n = 0; n < levels.size(); ++n)
    for (std::uint32_t row = 0; row < levels[n].rows; ++row)
      for (std::uint32_t column = 0; column < levels[n].columns; ++column)
        order.push_back({n, column, row});

  const TissueContent content(o.seed, planes, o.micronsPerPixel);
  // hardware_concurrency may return 0 when the number is unknown, so at least one worker is
  // forced; without it the writer would wait for ever.
  const unsigned threads = o.threads > 0 ? static_cast<unsigned>(o.threads)
                                         : std::max(1u, std::thread::hardware_concurrency());
  TileWindow window(std::size_t{threads} * 4);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  const std::uint32_t t = o.tileSize;

  // Called from workers. The flag records the failure for the check after the join, and the abort
  // frees the writer and any worker still blocked in the window.
  auto fail = [&] {
    failed = true;
    window.abort();
  };
  auto worker = [&] {
    try {
      // Scratch, encoder and buffers belong to one worker, so rendering and encoding need no lock
      // and memory is reused from tile to tile.
      Scratch scratch;
      scopiora::JpegEncoder encoder;
      if (!encoder.valid()) return fail();
      std::vector<unsigned char> pixels;
      std::vector<std::vector<unsigned char>> grey(planes);
      for (;;) {
        // Hands out each position once, in ascending order. The position the writer waits for is
        // thus claimed before any later one, and it has room by definition, so writer and workers
        // cannot block each other.
        const std::uint64_t k = next.fetch_add(1);
        if (k >= order.size() || !window.waitForRoom(k)) return;
        const Position& p = order[k];
        const Level& level = levels[p.level];
        std::vector<std::vector<unsigned char>> streams(planes);
        // A missing tile skips rendering but is still put into the window, with an empty stream
        // for each plane; the writer would otherwise wait for this position without end.
        if (!missing[p.level][static_cast<std::size_t>(p.row) * level.columns + p.column]) {
          const long long x0 = static_cast<long long>(p.column) * t;
          const long long y0 = static_cast<long long>(p.row) * t;
          // Tiles at the right and bottom edges are cut to the level: at width 1000 and tile size
          // 256, column 3 starts at 768 and is 232 wide.
          const int w = static_cast<int>(std::min<long long>(t, level.width - x0));
          const int h = static_cast<int>(std::min<long long>(t, level.height - y0));
          // Base pixels per pixel of this level, a power of two: level 3 gives 8.
          const double f = std::ldexp(1.0, static_cast<int>(p.level));
          const std::size_t area = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
          bool encoded = true;
          if (d.kind == SlideKind::brightfield) {
            pixels.resize(area * 3);
            content.renderRgb(f, f, x0, y0, w, h, pixels.data(), scratch);
            encoded = encoder.encode(pixels.data(), w, h, 3, o.subsampling, o.quality, streams[0]);
          } else {
            std::vector<unsigned char*> out;
            for (auto& g : grey) {
              g.resize(area);
              out.push_back(g.data());
            }
            content.renderChannels(f, f, x0, y0, w, h, out.data(), scratch);
            for (std::uint32_t c = 0; c < planes && encoded; ++c)
              encoded =
                  encoder.encode(grey[c].data(), w, h, 1, o.subsampling, o.quality, streams[c]);
          }
          if (!encoded) return fail();
        }
        window.put(k, std::move(streams));
      }
    } catch (...) {  // allocation failure
      // An exception leaving a thread function would end the whole process, so it becomes an
      // ordinary failed run here.
      fail();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);

  std::uint64_t lacking = 0, bytes = 0;
  bool ok = true;
  std::vector<std::vector<unsigned char>> streams;
  for (std::uint64_t k = 0; k < order.size() && ok; ++k) {
    if (!window.take(k, streams)) {
      ok = false;
      error = "a worker failed while making tiles";
      break;
    }
    const Position& p = order[k];
    // A missing tile goes through writeTile as well, with size 0. The loop stops at the first
    // failed write and keeps its error.
    for (std::uint32_t c = 0; c < planes && ok; ++c) {
      ok = writer.writeTile(writer.entryIndex(p.level, p.column, p.row, c), streams[c].data(),
                            streams[c].size(), error);
      bytes += streams[c].size();
    }
    // Missing positions are empty in all planes at once, so looking at plane 0 is enough.
    if (streams[0].empty()) ++lacking;
  }
  // Must precede the joins: after a write error nobody takes tiles any more, and workers waiting
  // for room would never return.
  if (!ok) window.abort();
  for (auto& thread : pool) thread.join();
  // A failure can miss the loop above, for example when a worker that starts late finds its
  // encoder invalid after the others have delivered every tile.
  if (failed && ok) {
    ok = false;
    error = "a worker failed while making tiles";
  }

  if (ok) {
    int tw = 0, th = 0;
    scopiora::defaultThumbnailSize(d, tw, th);
    std::uint32_t aw = 0, ah = 0;
    macroAreaSize(d.width, d.height, aw, ah);
    const AssociatedImage label = makeLabel(o.seed, "synthetic");
    // The chain stops at the first failure, so finish() runs only once the associated images asked
    // for are stored. The overviews are rendered from the content and not from the tiles, so
    // missing tiles leave no holes in them.
    ok = writeAssociated(writer, ImageSlot::thumbnail,
                         renderOverview(content, d, static_cast<std::uint32_t>(tw),
                                        static_cast<std::uint32_t>(th)),
                         error) &&
         (!o.macroAndLabel ||
          (writeAssociated(writer, ImageSlot::macro,
                           makeMacro(label, renderOverview(content, d, aw, ah)), error) &&
           writeAssociated(writer, ImageSlot::label, label, error))) &&
         writer.finish(error);
  }
  if (!ok) {
    std::fprintf(stderr, "mvxslide: %s\n", error.c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Goes to stderr, like the errors. The lower bound on seconds avoids dividing by zero on a very
  // short run.
  std::fprintf(stderr,
               "mvxslide: wrote %s: %zu levels, %llu tile positions (%llu missing), %.1f MB of "
               "tiles, %.2f s, %.0f tile positions/s on %u threads\n",
               o.output.c_str(), levels.size(), static_cast<unsigned long long>(order.size()),
               static_cast<unsigned long long>(lacking), static_cast<double>(bytes) / 1e6, seconds,
               static_cast<double>(order.size()) / std::max(seconds, 1e-9), threads);
  return 0;
}

}  // namespace mvxslide
