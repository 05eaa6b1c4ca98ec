// Fuzzes whole conversions in process: the input is written as the only slide of a folder
// and converted by libPyravert's exported entry, as a host calls it: an MVX slide in modes 1
// (SVS), 3 (QPTIFF) and 5 (DICOM), an MVXF slide as a fluorescence QPTIFF. Any crash,
// sanitizer report, or allocation beyond libFuzzer's -malloc_limit_mb is a finding.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "converter/api/pyravert.h"
#include "converter/source/scopiora_binding.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/slide_mutator.h"

namespace {

// Slides that state more pixels than this are not converted: a conversion's work follows the
// size a slide states (missing tiles are written blank), so a large one is a slow input, not
// a finding. It keeps each input to a fraction of a second.
constexpr std::uint64_t kMaxPixels = 1u << 20;

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned seed) {
  return fuzz::mutateSlide(data, size, maxSize, seed, kMaxPixels);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loads the SDK (the same library libPyravert loads later) before the first input, so its
  // coverage counts from the start.
  if (pyravert::scopiora().InitImageFileFunc == nullptr) {
    std::fprintf(stderr, "cannot load the SDK: %s\n", pyravert::scopioraLoadError());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const fuzz::HeaderFields header = fuzz::peekHeader(bytes, size);
  if (static_cast<std::uint64_t>(header.width) * header.height > kMaxPixels) return 0;
  const bool fluorescence = header.kind == 1;

  const std::string source = fuzz::scratchFolder() + "/source";
  const std::string destination = fuzz::scratchFolder() + "/destination";
  fuzz::clearFolder(source);
  fuzz::writeFile(source + (fluorescence ? "/slide.mvxf" : "/slide.mvx"), bytes, size);
  for (const int mode :
       fluorescence ? std::initializer_list<int>{0} : std::initializer_list<int>{1, 3, 5}) {
    fuzz::clearFolder(destination);
    FUZZ_CHECK(Pyravert(source.c_str(), destination.c_str(), mode, fluorescence ? 1 : 0) == 0,
               "Pyravert returned other than 0");
    FUZZ_CHECK(std::filesystem::is_regular_file(destination + "/MVXTIFF.txt"),
               "no batch log written");
  }
  return 0;
}
