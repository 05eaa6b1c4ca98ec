// `mvxslide import` in a build without libvips and OpenSlide (the Windows build): it says so.
#include <cstdio>

#include "tools/mvxslide/commands.h"

namespace mvxslide {

int runImport(const ImportOptions& options, const char*) {
  std::fprintf(stderr,
               "mvxslide: %s: import needs libvips and OpenSlide, which this build of mvxslide "
               "lacks\n",
               options.input.c_str());
  return 1;
}

}  // namespace mvxslide
