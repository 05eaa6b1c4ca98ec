// `pyravert report` in a build without libvips and libtiff (the Windows build): it says so.
#include <cstdio>

#include "tools/pyravert/report.h"

namespace pyravert::report {

int RunReport(int, char**) {
  std::fprintf(stderr,
               "pyravert report: needs libvips and libtiff, which this build of pyravert lacks; "
               "run it from a Linux build over the same folders\n");
  return 2;
}

}  // namespace pyravert::report
