// Fuzzes whole conversions in process: the input is written as the only slide of a folder
// and converted by libPyravert's options entry, as a host calls it, and the outcome it reports
// is checked against the outputs: an MVX slide in modes 1 (SVS), 3 (QPTIFF) and 5 (DICOM), an
// MVXF slide as a fluorescence QPTIFF. Any crash, sanitizer report, broken promise, or
// allocation beyond libFuzzer's -malloc_limit_mb is a finding.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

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

// What the batch reported for its one slide.
struct Outcome {
  int calls = 0;
  PyravertSlideResult result{};
  std::vector<std::string> outputs;
  std::string reason;
};

void onSlide(void* context, const PyravertSlideResult* result) {
  auto* outcome = static_cast<Outcome*>(context);
  FUZZ_CHECK(result->reason != nullptr, "no reason text");
  ++outcome->calls;
  outcome->result = *result;
  for (int32_t i = 0; i < result->outputCount; ++i) outcome->outputs.push_back(result->outputs[i]);
  outcome->reason = result->reason != nullptr ? result->reason : "";
  outcome->result.outputs = nullptr;  // valid only during the call, as is the reason
  outcome->result.reason = nullptr;
}

// The promises of one slide's outcome: a complete slide lists its outputs, all of them under
// the destination, their bytes as counted; a failed one lists none; nothing else is left in
// the destination but the batch log.
void checkOutcome(const Outcome& o, int32_t batch, int32_t mode, const std::string& destination) {
  namespace fs = std::filesystem;
  FUZZ_CHECK(o.calls == 1, "not one callback for the one slide");
  const PyravertSlideResult& r = o.result;
  FUZZ_CHECK(r.index == 0 && r.count == 1 && r.mode == mode, "index, count or mode wrong");
  FUZZ_CHECK(r.missingTiles >= 0 && r.repairedTiles >= 0 && r.bytesWritten >= 0, "negative counts");
  switch (r.status) {
    case PYRAVERT_SLIDE_CONVERTED:
    case PYRAVERT_SLIDE_REPAIRED: {
      FUZZ_CHECK(batch == PYRAVERT_BATCH_OK, "a converted slide, yet the batch failed");
      FUZZ_CHECK(r.code == 0, "a converted slide with an error code");
      // A DICOM set always has its base level's file, however small the slide.
      FUZZ_CHECK(!o.outputs.empty(), "a converted slide without outputs");
      // REPAIRED also covers an associated image left out or made anew, which no tile count
      // shows: the reason names every repair, and only a clean slide has none.
      FUZZ_CHECK(r.missingTiles + r.repairedTiles == 0 || r.status == PYRAVERT_SLIDE_REPAIRED,
                 "converted although tiles were missing or repaired");
      FUZZ_CHECK((r.status == PYRAVERT_SLIDE_CONVERTED) == o.reason.empty(),
                 "a clean slide with a repair reason, or a repaired one without");
      std::uintmax_t bytes = 0;
      for (const std::string& output : o.outputs) {
        FUZZ_CHECK(output.rfind(destination + "/", 0) == 0, "an output outside the destination");
        FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(output)), "a listed output is missing");
        bytes += fs::file_size(output);
      }
      FUZZ_CHECK(bytes == static_cast<std::uintmax_t>(r.bytesWritten),
                 "bytesWritten differs from the outputs' sizes");
      break;
    }
    case PYRAVERT_SLIDE_FAILED:
      FUZZ_CHECK(batch == PYRAVERT_BATCH_SLIDES_FAILED, "a failed slide, yet the batch is ok");
      FUZZ_CHECK(o.outputs.empty() && r.code != 0, "a failed slide with outputs or no code");
      break;
    default:
      FUZZ_CHECK(false, "a regular slide file skipped, or an unknown status");
  }
  // Everything in the destination is the log, a listed output (a DICOM set's folder holds
  // only listed files) or the claim of the converted slide's output, which names the slide; a
  // failed slide leaves no claim.
  const std::string claims = destination + "/.pyravert-claims";
  const bool converted = r.status == PYRAVERT_SLIDE_CONVERTED || r.status == PYRAVERT_SLIDE_REPAIRED;
  FUZZ_CHECK(converted == fs::exists(claims), "a claims folder without a converted slide");
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (entry.is_directory()) continue;
    const std::string path = entry.path().string();
    const bool listed = std::find(o.outputs.begin(), o.outputs.end(), path) != o.outputs.end();
    if (path.rfind(claims + "/", 0) == 0) {
      const std::string leaf = path.substr(claims.size() + 1);
      FUZZ_CHECK(o.outputs.front().rfind(destination + "/" + leaf, 0) == 0,
                 "a claim of another output than the slide's");
      std::FILE* file = std::fopen(path.c_str(), "rb");
      char record[64] = {};
      const size_t n = file != nullptr ? std::fread(record, 1, sizeof record - 1, file) : 0;
      if (file != nullptr) std::fclose(file);
      const std::string expected = mode == 4 ? "slide slide.mvxf\n" : "slide slide.mvx\n";
      FUZZ_CHECK(std::string(record, n) == expected, "a claim that does not name the slide");
      continue;
    }
    if (!listed && path != destination + "/MVXTIFF.txt") {
      std::fprintf(stderr, "left in the destination: %s\n", path.c_str());
      FUZZ_CHECK(false, "a file the outcome does not list is left in the destination");
    }
  }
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
    Outcome outcome;
    PyravertOptions options{};
    options.size = sizeof options;
    options.sourceFolder = source.c_str();
    options.destinationFolder = destination.c_str();
    options.mode = mode;
    options.fluorescence = fluorescence ? 1 : 0;
    options.verifyTiles = mode == 3 ? 1 : 0;  // both tile paths: passed through and verified
    options.onSlide = onSlide;
    options.context = &outcome;
    const int32_t batch = PyravertConvert(&options);
    FUZZ_CHECK(batch == PYRAVERT_BATCH_OK || batch == PYRAVERT_BATCH_SLIDES_FAILED,
               "the batch refused a folder of one slide");
    FUZZ_CHECK(std::filesystem::is_regular_file(destination + "/MVXTIFF.txt"),
               "no batch log written");
    checkOutcome(outcome, batch, fluorescence ? 4 : mode, destination);
  }
  return 0;
}
