// progress_host LIBRARY SOURCE DEST MODE FLUORESCENCE KINDS: a host in a process of its own.
// It loads libPyravert.so with dlopen, runs one batch on a thread and polls GetProgress on
// another, as a host application does. KINDS lists the batch's slides in order, "t" for a
// TIFF slide and "d" for a DICOM slide. Exits non-zero when what it saw breaks the contract:
// fileIndex decreasing, values out of range, or a last TIFF slide that did not end at 100.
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
  std::vector<int> highest(static_cast<size_t>(slides) + 1, -1);
  std::atomic<bool> done{false};
  int failures = 0;
  int lastIndex = 0;
  long answers = 0;

  std::thread batch([&] {
    pyravert(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    done.store(true);
  });
  auto sample = [&] {
    int index = -1, count = -1, percent = -1;
    if (getProgress(&index, &count, &percent) == 0) return;
    ++answers;
    if (count != slides || index < 0 || index > count || percent < 0 || percent > 100) {
      std::fprintf(stderr, "out of range: index %d count %d percent %d\n", index, count, percent);
      ++failures;
    }
    if (index < lastIndex) {
      std::fprintf(stderr, "fileIndex went back from %d to %d\n", lastIndex, index);
      ++failures;
    }
    lastIndex = std::max(lastIndex, index);
    if (index >= 0 && index <= slides)
      highest[static_cast<size_t>(index)] = std::max(highest[static_cast<size_t>(index)], percent);
  };
  while (!done.load()) {
    sample();
    std::this_thread::yield();
  }
  batch.join();
  sample();

  int index = -1, count = -1, percent = -1;
  if (getProgress(&index, &count, &percent) != 1 || index != slides || count != slides) {
    std::fprintf(stderr, "after the batch: index %d count %d\n", index, count);
    ++failures;
  }
  // The last slide's answer stays until the next batch: 100 for a TIFF slide that closed.
  // Earlier slides' last answers last only until the next slide resets its counters, too
  // short for a poller to be sure to see; the peaks are printed, not judged.
  if (kinds.back() == 't' && percent != 100) {
    std::fprintf(stderr, "the last TIFF slide ended at %d%%\n", percent);
    ++failures;
  }
  std::printf("%ld answers, highest per slide:", answers);
  for (int i = 0; i < slides; ++i) std::printf(" %d", highest[static_cast<size_t>(i)]);
  std::printf("\n");
  // The library stays loaded until the process ends, as in a host application.
  return failures == 0 ? 0 : 1;
}
