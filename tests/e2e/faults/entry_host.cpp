// entry_host LIBRARY SOURCE DEST MODE FLUORESCENCE VERIFY: one batch through the options entry
// PyravertConvert, in a process of its own so that a test can bound it and stop it by its PID.
// Prints one JSON object per slide as its callback arrives, then {"batch": RESULT}. Exits 0
// when the batch ran (whatever its result), 3 when the library lacks the entry, 2 on usage.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "converter/api/pyravert.h"

namespace {

using ConvertFn = int32_t (*)(const PyravertOptions*);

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
  if (argc != 7) {
    std::fprintf(stderr, "usage: entry_host LIBRARY SOURCE DEST MODE FLUORESCENCE VERIFY\n");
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
  const int32_t result = convert(&options);
  std::printf("{\"batch\": %d}\n", result);
  // The library stays loaded until the process ends, as in a host application.
  return 0;
}
