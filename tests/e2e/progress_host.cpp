// progress_host LIBRARY SOURCE DEST MODE FLUORESCENCE KINDS: a host in a process of its own.
// It loads libPyravert.so with dlopen, runs one batch on a thread and polls GetProgress on
// another, as a host application does. KINDS lists the batch's slides in order, "t" for a
// TIFF slide and "d" for a DICOM slide. Exits non-zero when what it saw breaks the contract:
// fileIndex decreasing, a slide's percentage going back (the first batch's end shown as the
// second's start), values out of range, or a last slide that did not end at 100. It runs the
// batch twice.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using PyravertFn = int (*)(const char*, const char*, int, int);
using GetProgressFn = int (*)(int*, int*, int*);

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: progress_host LIBRARY SOURCE DEST MODE FLUORESCENCE KINDS\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "progress_host: %s\n", dlerror());
    return 2;
  }
  const auto pyravert = reinterpret_cast<PyravertFn>(dlsym(library, "Pyravert"));
  const auto getProgress = reinterpret_cast<GetProgressFn>(dlsym(library, "GetProgress"));
  if (!pyravert || !getProgress) return 2;

  const std::string kinds = argv[6];
  const int slides = static_cast<int>(kinds.size());
  int failures = 0;
  // Only the first few breaches are printed: a poller sees one fault many times.
#define breach(...) \
  do { \
    if (++failures <= 5) std::fprintf(stderr, __VA_ARGS__); \
  } while (false)
  // Two batches in one process, as a host runs them: the second must not show anything of the
  // first (its last slide at 100 %) as its own first slide's progress.
  for (int round = 1; round <= 2; ++round) {
    std::vector<int> highest(static_cast<size_t>(slides) + 1, -1);
    std::atomic<bool> done{false};
    int lastIndex = 0;
    long answers = 0;
    std::thread batch([&] {
      pyravert(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
      done.store(true);
    });
    // Until the second batch has started, the first one's end is still the answer.
    bool started = round == 1;
    auto sample = [&] {
      int index = -1, count = -1, percent = -1;
      if (getProgress(&index, &count, &percent) == 0) {
        started = true;
        return;
      }
      if (!started && index == slides && count == slides && percent == 100) return;
      started = true;
      ++answers;
      if (count != slides || index < 0 || index > count || percent < 0 || percent > 100) {
        breach("batch %d: out of range: index %d count %d percent %d\n", round, index, count,
               percent);
      }
      if (index < lastIndex) {
        breach("batch %d: fileIndex went back from %d to %d\n", round, lastIndex, index);
      }
      lastIndex = std::max(lastIndex, index);
      if (index >= 0 && index <= slides) {
        int& peak = highest[static_cast<size_t>(index)];
        // Within one slide the percentage only grows.
        if (percent < peak) {
          breach("batch %d: slide %d went back from %d%% to %d%%\n", round, index, peak,
                 percent);
        }
        peak = std::max(peak, percent);
      }
    };
    while (!done.load()) {
      sample();
      std::this_thread::yield();
    }
    batch.join();
    sample();

    int index = -1, count = -1, percent = -1;
    if (getProgress(&index, &count, &percent) != 1 || index != slides || count != slides) {
      breach("after batch %d: index %d count %d\n", round, index, count);
    }
    // The last slide's answer stays until the next batch: 100 for a slide that closed,
    // whatever its kind. Earlier slides' last answers last only until the next slide resets
    // its counters, too short for a poller to be sure to see; the peaks are printed, not
    // judged.
    if (percent != 100) {
      breach("batch %d: the last slide (%c) ended at %d%%\n", round, kinds.back(), percent);
    }
    std::printf("batch %d: %ld answers, highest per slide:", round, answers);
    for (int i = 0; i < slides; ++i) std::printf(" %d", highest[static_cast<size_t>(i)]);
    std::printf("\n");
  }
  // The library stays loaded until the process ends, as in a host application.
  return failures == 0 ? 0 : 1;
}
