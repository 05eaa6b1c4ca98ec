// Linked against Smoke.lib, the MSVC-form import library llvm-dlltool makes from the .def
// file, instead of mingw's libSmoke.dll.a: Windows' loader resolves the imports at start.
#include <cstdio>

#include "smoke_lib.h"

int main() {
  if (SmokeAdd(40, 2) != 42) {
    std::fprintf(stderr, "smoke_linked: SmokeAdd(40, 2) is not 42\n");
    return 1;
  }
  std::printf("linked through Smoke.lib: SmokeAdd(40, 2) = 42\n");
  return 0;
}
