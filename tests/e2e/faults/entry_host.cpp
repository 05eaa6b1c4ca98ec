// entry_host LIBRARY SOURCE DEST MODE FLUORESCENCE VERIFY [stop]: one batch through the options
// entry PyravertConvert, in a process of its own so that a test can bound it and stop it by its
// PID. Prints one JSON object per slide as its callback arrives, then {"batch": RESULT}. Exits 0
// when the batch ran (whatever its result), 3 when the library lacks the entry, 2 on usage.
// With "stop", the process stops itself (SIGSTOP) as soon as GetProgress first answers, that is
// once the first slide is open and its tiles counted, so that a test can change the slide's
// file under a running conversion and then let it go on (SIGCONT). The environment variable
// ENTRY_LOG_NAME, when set, is the batch's logName.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "converter/api/pyravert.h"

namespace {

using ConvertFn = int32_t (*)(const PyravertOptions*);
using GetProgressFn = int32_t (*)(int32_t*, int32_t*, int32_t*);

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void printSlide(void* /*context*/, const PyravertSlideResult* r) {
  std::string outputs = "[";
  for (int32_t i = 0; i < r->outputCount; ++i)
    outputs += (i ? "," : "") + quoted(r->outputs ? r->outputs[i] : "");
  outputs += "]";
  std::printf(
      "{\"index\": %d, \"count\": %d, \"mode\": %d, \"source\": %s, \"status\": %d, "
      "\"code\": %d, \"reason\": %s, \"outputs\": %s, \"missing\": %lld, \"repaired\": %lld, "
      "\"bytes\": %lld}\n",
      r->index, r->count, r->mode, quoted(r->source).c_str(), r->status, r->code,
      quoted(r->reason).c_str(), outputs.c_str(), static_cast<long long>(r->missingTiles),
      static_cast<long long>(r->repairedTiles), static_cast<long long>(r->bytesWritten));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool stop = argc == 8 && std::string(argv[7]) == "stop";
  if (argc != 7 && !stop) {
    std::fprintf(stderr, "usage: entry_host LIBRARY SOURCE DEST MODE FLUORESCENCE VERIFY [stop]\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "entry_host: %s\n", dlerror());
    return 2;
  }
  const auto convert = reinterpret_cast<ConvertFn>(dlsym(library, "PyravertConvert"));
  if (!convert) {
    std::fprintf(stderr, "entry_host: the library has no PyravertConvert\n");
    return 3;
  }
  PyravertOptions options{};
  options.size = sizeof options;
  options.sourceFolder = argv[2];
  options.destinationFolder = argv[3];
  options.mode = std::atoi(argv[4]);
  options.fluorescence = std::atoi(argv[5]);
  options.verifyTiles = std::atoi(argv[6]);
  options.onSlide = printSlide;
  const char* logName = std::getenv("ENTRY_LOG_NAME");
  if (logName != nullptr) options.logName = logName;
  const auto getProgress = reinterpret_cast<GetProgressFn>(dlsym(library, "GetProgress"));
  if (stop && !getProgress) return 3;
  std::atomic<bool> done{false};
  std::thread stopper;
  if (stop) {
    // GetProgress has no notification to wait on, so this test host samples it every
    // millisecond; a slide's conversion takes far longer than that.
    stopper = std::thread([&] {
      int32_t index = 0, count = 0, percent = 0;
      while (!done.load()) {
        if (getProgress(&index, &count, &percent) == 1) {
          std::raise(SIGSTOP);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  const int32_t result = convert(&options);
  done.store(true);
  if (stopper.joinable()) stopper.join();
  std::printf("{\"batch\": %d}\n", result);
  // The library stays loaded until the process ends, as in a host application.
  return 0;
}
