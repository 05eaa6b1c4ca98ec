// Prints how fast the stand-in SDK hands out tiles: GetImageStreamFunc on one slide from 1 to
// N threads at once, every tile of every level per round. Also prints how long mvxslide synth
// took to make the slide. Figures only; nothing passes or fails.
//
//   scopiora_bench [--width W] [--height H] [--rounds R] [--slide EXISTING.mvx]
// platform: needs a way to start a program and wait for its exit status (mvxslide synth).
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "converter/source/scopiora_binding.h"
#include "platform/paths.h"
#include "platform/system.h"

// Times tile fetches from one slide, either given by the user or synthesised into a scratch folder
// by a child process. The main thread opens the slide, reads its dimensions and lists the tiles of
// each level once. Then, for each thread count in turn, a fresh pool shares that list and the
// single slide handle, taking work from an atomic counter until the rounds are used up. The handle
// is closed only after the last pool has joined, and the scratch folder is removed after that.
extern char** environ;

namespace {

// One fetch: scale selects the level, and x and y are pixel offsets within that level, not within
// the full-size image.
struct Tile {
  float scale;
  int x, y;
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int runSynth(const std::string& path, int width, int height) {
  std::vector<std::string> args{
      MVXSLIDE_PATH,          "synth",  path, "--width", std::to_string(width), "--height",
      std::to_string(height), "--seed", "11"};
  // These pointers refer into the strings of args, so args must stay unchanged until the spawn.
  // The array has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status; -1 makes the caller's test for nonzero catch
  // that too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 30000, height = 20000, rounds = 3;
  std::string slidePath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--width")
      width = std::atoi(argv[i + 1]);
    else if (name == "--height")
      height = std::atoi(argv[i + 1]);
    else if (name == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (name == "--slide")
      slidePath = argv[i + 1];
  }
  const auto& api = pyravert::scopiora();
  if (api.InitImageFileFunc == nullptr) {
    std::fprintf(stderr, "scopiora_bench: %s\n", pyravert::scopioraLoadError());
    return 1;
  }

  std::filesystem::path folder;
  if (slidePath.empty()) {
    folder = pyravert::platform::makeScratchFolder("scopiora-bench-");
    if (folder.empty()) {
      std::fprintf(stderr, "scopiora_bench: no scratch folder: %s\n", std::strerror(errno));
      return 1;
    }
    slidePath = pyravert::platform::joinPath(folder.string(), "bench.mvx");
    const auto started = std::chrono::steady_clock::now();
    if (runSynth(slidePath, width, height) != 0) {
      std::fprintf(stderr, "scopiora_bench: mvxslide synth failed\n");
      return 1;
    }
    std::printf("mvxslide synth %d x %d: %.2f s\n", width, height, seconds(started));
  }

  pyravert::SlideHandle slide = nullptr;
  if (!api.InitImageFileFunc(&slide, slidePath.c_str())) {
    std::fprintf(stderr, "scopiora_bench: cannot open %s\n", slidePath.c_str());
    return 1;
  }
  int h = 0, w = 0, scanScale = 0, tile = 0;
  double a = 0, b = 0;
  float mpp = 0;
  api.GetHeaderInfoFunc(slide, &h, &w, &scanScale, &a, &b, &mpp, &tile);
  std::vector<Tile> tiles;
  for (int level = 0;; ++level) {
    const float scale = static_cast<float>(scanScale * std::ldexp(1.0, -level));
    for (int y = 0; y < h; y += tile)
      for (int x = 0; x < w; x += tile) tiles.push_back({scale, x, y});
    // Tested after the level's tiles are listed, so the first level with a side that fits in one
    // tile is still included. With 256-pixel tiles, 30000 x 20000 gives eight levels, the last
    // being 234 x 156 with a single tile.
    if (w <= tile || h <= tile) break;
    w /= 2;
    h /= 2;
  }
  std::printf("slide %s: %zu tiles per round, %d rounds\n", slidePath.c_str(), tiles.size(),
              rounds);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> threadCounts{1, 2, 4, 8};
  for (unsigned n = 16; n <= cores * 2; n *= 2) threadCounts.push_back(n);
  // Powers of two are already covered by the steps above. With 12 cores the list becomes 1, 2, 4,
  // 8, 12, 16 once sorted.
  if (cores > 8 && (cores & (cores - 1)) != 0) threadCounts.push_back(cores);
  std::sort(threadCounts.begin(), threadCounts.end());
  for (unsigned threads : threadCounts) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0};
    const std::size_t total = tiles.size() * static_cast<std::size_t>(rounds);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        std::uint64_t mine = 0;
        // Each fetch-and-add hands out a distinct k, so no tile is fetched twice within a round.
        // Rounds run on without a barrier: with 1000 tiles, k = 2500 is tile 500 of the third
        // round.
        for (std::size_t k = next++; k < total; k = next++) {
          const Tile& request = tiles[k % tiles.size()];
          int length = 0;
          unsigned char* data = nullptr;
          api.GetImageStreamFunc(&slide, request.scale, request.x, request.y, &length, &data);
          mine += static_cast<std::uint64_t>(length);
          api.DeleteImageDataFunc(data);
        }
        // Added once per thread, so the shared total causes no contention inside the timed loop.
        bytes += mine;
      });
    for (auto& t : pool) t.join();
    const double s = seconds(started);
    std::printf("GetImageStreamFunc, %3u threads: %9.0f tiles/s  %7.0f MB/s\n", threads,
                static_cast<double>(total) / s, static_cast<double>(bytes.load()) / s / 1e6);
  }
  api.UnInitImageFileFunc(&slide);
  // The folder is set only when the slide was synthesised, so a slide passed with --slide is left
  // in place.
  if (!folder.empty()) {
    std::error_code ignored;  // a leftover file in the temporary folder is harmless
    std::filesystem::remove_all(folder, ignored);
  }
  return 0;
}
