#include <cstdio>

#include "tools/mvxslide/commands.h"

namespace mvxslide {

int runImport(const ImportOptions&, const char*) {
  std::fprintf(stderr, "mvxslide: import is not available in this build yet\n");
  return 1;
}

}  // namespace mvxslide
