// Writing and size-rewriting one level of 20,000 frames of 12 KB, against writing the same
// bytes once with plain file writes; and the resident memory while the rewrite runs, which
// must stay far below the level's size because frames are copied from the old file, not
// loaded. Prints figures; never passes or fails.
//
// usage: quillmere_level_bench [scratch folder] (default /tmp)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillmere.h"

namespace {

constexpr int kFrames = 20000;
constexpr int kFrameBytes = 12 * 1024;

template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};
using File = std::unique_ptr<FILE, CDeleter<std::fclose>>;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long residentKb() {
  File statm(std::fopen("/proc/self/statm", "r"));
  long size = 0, resident = 0;
  if (!statm || std::fscanf(statm.get(), "%ld %ld", &size, &resident) != 2) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the resident set every millisecond while alive; keeps the highest value.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this] {
          while (!stop_.load()) {
            const long now = residentKb();
            if (now > peak_.load()) peak_.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~PeakSampler() { finish(); }
  long finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

void removeSet(const std::string& dir) {
  // Deliberately not examined: a leftover scratch folder only costs disk space.
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

double plainWrite(const std::string& path, const std::vector<unsigned char*>& frames) {
  const auto start = std::chrono::steady_clock::now();
  File out(std::fopen(path.c_str(), "wb"));
  if (!out) return -1;
  for (unsigned char* frame : frames) {
    if (std::fwrite(frame, 1, kFrameBytes, out.get()) != kFrameBytes) return -1;
  }
  if (std::fclose(out.release()) != 0) return -1;
  return seconds(start);
}

void runLevel(const std::string& dir, int calls, const std::vector<unsigned char*>& frames,
              const std::vector<int>& sizes) {
  removeSet(dir);
  InitDcmWriter(dir.c_str(), 1, 256, 256, 20.0f);
  auto start = std::chrono::steady_clock::now();
  const size_t perCall = frames.size() / static_cast<size_t>(calls);
  for (int c = 0; c < calls; ++c) {
    const auto first = static_cast<std::ptrdiff_t>(perCall * static_cast<size_t>(c));
    const auto last = c == calls - 1 ? static_cast<std::ptrdiff_t>(frames.size())
                                     : first + static_cast<std::ptrdiff_t>(perCall);
    DcmWriteLineData(std::vector<unsigned char*>(frames.begin() + first, frames.begin() + last),
                     std::vector<int>(sizes.begin() + first, sizes.begin() + last), 1);
  }
  const double writeSeconds = seconds(start);

  malloc_trim(0);  // hand the write's freed buffers back, so the baseline is the rewrite's own
  const long before = residentKb();
  PeakSampler sampler;
  start = std::chrono::steady_clock::now();
  DcmRewriteSizeData(20.0, 15.0, 80000, 60000);
  const double rewriteSeconds = seconds(start);
  const long peak = sampler.finish();

  std::printf("  %d call(s): write %.3f s, rewrite %.3f s, together %.3f s\n", calls, writeSeconds,
              rewriteSeconds, writeSeconds + rewriteSeconds);
  std::printf("  resident during the rewrite: %.1f MB before, %.1f MB peak (+%.1f MB)\n",
              before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);
  removeSet(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scratch = argc > 1 ? argv[1] : "/tmp";
  const std::string dir = scratch + "/quillmere-bench-" + std::to_string(getpid());

  // One pseudo-random 12 KB block per frame: the writer never decodes its frames.
  std::mt19937 random(12345);
  std::vector<std::vector<unsigned char>> blocks(kFrames, std::vector<unsigned char>(kFrameBytes));
  for (auto& block : blocks)
    for (auto& byte : block) byte = static_cast<unsigned char>(random());
  std::vector<unsigned char*> frames;
  for (auto& block : blocks) frames.push_back(block.data());
  const std::vector<int> sizes(kFrames, kFrameBytes);
  const double levelMb = double(kFrames) * kFrameBytes / (1024.0 * 1024.0);

  std::printf("level of %d frames of %d bytes (%.1f MB), scratch %s\n", kFrames, kFrameBytes,
              levelMb, scratch.c_str());
  const std::string plain = dir + "-plain.bin";
  std::printf("  plain fwrite of the same bytes: %.3f s\n", plainWrite(plain, frames));
  std::remove(plain.c_str());  // deliberately not examined

  runLevel(dir, 1, frames, sizes);
  runLevel(dir, 8, frames, sizes);

  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0)
    std::printf("  process peak resident (write phase included): %.1f MB\n",
                usage.ru_maxrss / 1024.0);
  return 0;
}
