#include "converter/api/batch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "converter/api/slide_list.h"
#include "converter/pipeline/batch_log.h"
#include "converter/pipeline/dicom_job.h"
#include "converter/pipeline/progress_state.h"
#include "converter/pipeline/tiff_job.h"

namespace pyravert {
namespace {

// One batch at a time: the counters, the log and the jobs' state are process-wide.
std::atomic<bool> batchRunning{false};

constexpr int kFluorescenceMode = 4;
constexpr int kDicomMode = 5;

bool isMvxMode(int mode) { return mode == 1 || mode == 2 || mode == 3 || mode == kDicomMode; }

const char* extensionFor(int mode) {
  switch (mode) {
    case 1:
      return ".svs";
    case 2:
      return ".tif";
    case kDicomMode:
      return ".dcm";
    default:
      return ".qptiff";
  }
}

void convertOne(const std::string& source, const std::string& destination, const std::string& name,
                int mode, bool isMvx) {
  progressState.tileCount.store(0, kRelaxed);
  progressState.tilesDone.store(0, kRelaxed);
  const std::string slidePath = source + "/" + name;
  const std::string outputPath = outputPathFor(destination, name, mode);

  batchLog << "from  " << slidePath << " to " << outputPath << "    |     ";
  const auto t0 = std::chrono::steady_clock::now();
  const int result = mode == kDicomMode
                         ? convertSlideToDicom(slidePath.c_str(), outputPath.c_str())
                         : convertSlideToTiff(slidePath.c_str(), outputPath.c_str(), mode);
  const auto t1 = std::chrono::steady_clock::now();
  // The result of an MVXF slide is not examined.
  if (isMvx && result < 0) batchLog << "error:" << result << std::endl;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
  batchLog << "Using time : " << static_cast<unsigned long long>(ms) << std::endl;
  progressState.fileIndex.fetch_add(1, kRelaxed);
}

void runBatchLocked(const std::string& source, const std::string& destination, int32_t mode,
                    int32_t fluorescence) {
  progressState.fileCount.store(0, kRelaxed);
  progressState.fileIndex.store(0, kRelaxed);

  // A log that cannot be created leaves the stream failed: every write is dropped and the
  // conversion goes on.
  batchLog.open(destination + "/MVXTIFF.txt", std::ios::out | std::ios::trunc);

  const std::vector<std::string> mvx = listSlideFiles(source, "mvx");
  const std::vector<std::string> mvxf = listSlideFiles(source, "mvxf");

  const bool convertMvx = mode != 0 && isMvxMode(mode);
  const size_t count = (convertMvx ? mvx.size() : 0) + (fluorescence != 0 ? mvxf.size() : 0);
  progressState.fileCount.store(static_cast<int32_t>(count), kRelaxed);

  if (mode != 0 && !convertMvx && !mvx.empty()) {
    batchLog << "mode " << mode
             << " is not a conversion mode for MVX slides (0, 1, 2, 3 or 5): " << mvx.size()
             << " MVX slide(s) not converted" << std::endl;
  }
  if (convertMvx)
    for (const std::string& name : mvx) convertOne(source, destination, name, mode, true);
  if (fluorescence != 0)
    for (const std::string& name : mvxf)
      convertOne(source, destination, name, kFluorescenceMode, false);

  batchLog.close();
  batchLog.clear();  // a failed open must not fail the next batch's log
}

}  // namespace

void runBatch(const char* source, const char* destination, int32_t mode, int32_t fluorescence,
              int32_t* modeRecord) {
  bool expected = false;
  if (!batchRunning.compare_exchange_strong(expected, true)) return;
  if (modeRecord != nullptr) *modeRecord = mode;
  try {
    runBatchLocked(source ? source : "", destination ? destination : "", mode, fluorescence);
  } catch (...) {
    // Nothing escapes to the host; the log keeps what was written so far.
    if (batchLog.is_open()) batchLog.close();
    batchLog.clear();
  }
  batchRunning.store(false);
}

int queryProgress(int32_t* fileIndex, int32_t* fileCount, int32_t* percent) {
  const int32_t files = progressState.fileCount.load(kRelaxed);
  const int32_t tiles = progressState.tileCount.load(kRelaxed);
  if (files == 0 || tiles == 0) return 0;
  *fileIndex = progressState.fileIndex.load(kRelaxed);
  *fileCount = files;
  *percent = percentDone(progressState.tilesDone.load(kRelaxed), tiles,
                         progressState.finished.load(kRelaxed));
  return 1;
}

std::string outputPathFor(const std::string& destinationFolder, const std::string& name, int mode) {
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  if (mode == kDicomMode) {
    // The folder is emptied before the set is written: it must be a folder of the slide's
    // own inside the destination, never the destination itself or its parent.
    const bool ownFolder = !stem.empty() && stem != "." && stem != "..";
    return destinationFolder + "/" + (ownFolder ? stem : name);
  }
  return destinationFolder + "/" + stem + extensionFor(mode);
}

int percentDone(int tilesDone, int tileCount, bool finished) {
  const int p = static_cast<int>(static_cast<int64_t>(tilesDone) * 100 / tileCount);
  if (finished) return p;
  return p - 1 > 0 ? p - 1 : 0;
}

}  // namespace pyravert
