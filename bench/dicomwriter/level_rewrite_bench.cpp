// Writing and size-rewriting one level of 20,000 frames of 12 KB, against writing the same
// bytes once with plain file writes: the level written whole (DcmWriteLineData, in 1 and 8
// calls) and streamed (DcmBeginLevelFile .. DcmEndLevelFile in batches of 48 frames, with and
// without the sizes announced). For each, the bytes the process wrote (/proc/self/io) and the
// resident memory while the rewrite runs, which must stay far below the level's size (both read
// from Linux's /proc; elsewhere they print as -1). Prints figures; never passes or fails.
//
// usage: quillmere_level_bench [scratch folder] (default /tmp)
#include <malloc.h>  // platform: needs a way to hand freed heap back to the system (malloc_trim)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/system.h"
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

// A figure of the process's memory in kB from /proc/self/status: "VmRSS:" is what is resident
// now, "VmHWM:" the most that ever was. -1 when there is none.
long memoryKb(const char* field) {
  File status(std::fopen("/proc/self/status", "r"));
  char line[256];
  long value = -1;
  while (status && std::fgets(line, sizeof line, status.get()) != nullptr) {
    if (std::sscanf(line, "%*[^:]: %ld", &value) == 1 &&
        std::string(line).rfind(std::string(field) + ":", 0) == 0)
      return value;
  }
  return -1;
}

long residentKb() { return memoryKb("VmRSS"); }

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

// Bytes this process has caused to be written to storage so far (page cache writes included).
long long bytesWritten() {
  File io(std::fopen("/proc/self/io", "r"));
  char key[64];
  long long value = 0;
  while (io && std::fscanf(io.get(), "%63s %lld", key, &value) == 2) {
    if (std::string(key) == "write_bytes:") return value;
  }
  return -1;
}

void removeSet(const std::string& dir) {
  // Deliberately not examined: a leftover scratch folder only costs disk space.
  std::error_code notExamined;
  std::filesystem::remove_all(dir, notExamined);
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

void report(const std::string& what, double writeSeconds, double rewriteSeconds,
            long long writtenStart, long long writtenBefore, long residentBefore, long peak) {
  const long long writtenAfter = bytesWritten();
  std::printf("  %s: write %.3f s, rewrite %.3f s, together %.3f s\n", what.c_str(), writeSeconds,
              rewriteSeconds, writeSeconds + rewriteSeconds);
  std::printf("    written: %.1f MB by the write, %.1f MB by the rewrite\n",
              (writtenBefore - writtenStart) / 1048576.0,
              (writtenAfter - writtenBefore) / 1048576.0);
  std::printf("    resident during the rewrite: %.1f MB before, %.1f MB peak (+%.1f MB)\n",
              residentBefore / 1024.0, peak / 1024.0, (peak - residentBefore) / 1024.0);
}

void runLevel(const std::string& dir, int calls, const std::vector<unsigned char*>& frames,
              const std::vector<int>& sizes) {
  removeSet(dir);
  InitDcmWriter(dir.c_str(), 1, 256, 256, 20.0f);
  const long long writtenStart = bytesWritten();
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
  const long long writtenBefore = bytesWritten();
  malloc_trim(0);  // hand the write's freed buffers back, so the baseline is the rewrite's own
  const long before = residentKb();
  PeakSampler sampler;
  start = std::chrono::steady_clock::now();
  DcmRewriteSizeData(20.0, 15.0, 80000, 60000);
  const double rewriteSeconds = seconds(start);
  const long peak = sampler.finish();
  report(std::to_string(calls) + " whole call(s)", writeSeconds, rewriteSeconds, writtenStart,
         writtenBefore, before, peak);
  removeSet(dir);
}

// The level streamed in batches of 48 frames, the sizes announced first or not.
void runStreamed(const std::string& dir, bool announce, const std::vector<unsigned char*>& frames,
                 const std::vector<int>& sizes) {
  removeSet(dir);
  InitDcmWriter(dir.c_str(), 1, 256, 256, 20.0f);
  const long long writtenStart = bytesWritten();
  auto start = std::chrono::steady_clock::now();
  if (announce) DcmAnnounceSizeData(20.0, 15.0, 80000, 60000);
  DcmBeginLevelFile(1, static_cast<int>(frames.size()));
  constexpr size_t kBatch = 48;
  for (size_t at = 0; at < frames.size(); at += kBatch) {
    const int count = static_cast<int>(std::min(kBatch, frames.size() - at));
    DcmWriteFrames(frames.data() + at, sizes.data() + at, count);
  }
  DcmEndLevelFile();
  const double writeSeconds = seconds(start);
  const long long writtenBefore = bytesWritten();
  malloc_trim(0);
  const long before = residentKb();
  PeakSampler sampler;
  start = std::chrono::steady_clock::now();
  DcmRewriteSizeData(20.0, 15.0, 80000, 60000);
  const double rewriteSeconds = seconds(start);
  const long peak = sampler.finish();
  report(announce ? "streamed, sizes announced" : "streamed, sizes not announced", writeSeconds,
         rewriteSeconds, writtenStart, writtenBefore, before, peak);
  removeSet(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scratch = argc > 1 ? argv[1] : "/tmp";
  unsigned char nameBytes[4] = {};
  if (!pyravert::platform::randomBytes(nameBytes, sizeof nameBytes)) {
    std::fputs("no random bytes for the scratch folder's name\n", stderr);
    return 1;
  }
  std::string suffix;
  for (const unsigned char byte : nameBytes) {
    suffix += "0123456789abcdef"[byte >> 4];
    suffix += "0123456789abcdef"[byte & 15];
  }
  const std::string dir = pyravert::platform::joinPath(scratch, "quillmere-bench-" + suffix);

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
  runStreamed(dir, true, frames, sizes);
  runStreamed(dir, false, frames, sizes);

  std::printf("  process peak resident (write phase included): %.1f MB\n",
              memoryKb("VmHWM") / 1024.0);
  return 0;
}
