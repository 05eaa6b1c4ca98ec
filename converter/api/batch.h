#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "converter/api/pyravert.h"
#include "converter/pipeline/job_report.h"
#include "converter/pipeline/messages.h"

namespace pyravert {

// One batch as the two entries ask for it.
struct BatchRequest {
  const char* source = nullptr;
  const char* destination = nullptr;
  int32_t mode = 0;
  int32_t fluorescence = 0;
  bool verifyTiles = false;
  bool omitLabel = false;
  // PyravertConvert: the batch's DICOM attributes (JSON text, borrowed) and whether each
  // slide's NAME.json is read; Pyravert reads neither.
  const char* dicomAttributesJson = nullptr;
  bool slideAttributes = false;
  std::string logName = "MVXTIFF.txt";  // inside the destination
  // Only these entries of the source, in this order; every slide of it when not given.
  std::optional<std::vector<std::string>> slideNames;
  bool skipExisting = false;
  int32_t threads = 0;  // 0: the jobs' default
  PyravertSlideCallback onSlide = nullptr;
  void* context = nullptr;
  MessageRoute messages;  // the libraries' messages during the batch; standard output for Pyravert
  // PyravertConvert: refuse an unreadable source, a destination that is not a folder and a
  // log that cannot be created before anything is converted. Pyravert converts regardless.
  bool checkFirst = false;
};

// Runs one batch on the calling thread and returns a PyravertBatchResult. A call made while
// another batch runs returns PYRAVERT_BATCH_BUSY at once: the counters, the log and the jobs'
// state are process-wide. modeRecord receives the mode once the batch is admitted.
int32_t runBatch(const BatchRequest& request, int32_t* modeRecord);

// PyravertCancel: asks the running batch to stop; false when none runs. Async-signal-safe.
bool cancelBatch();

// PyravertConvert's reading of the caller's options: fields beyond options->size take their
// defaults. False when options is null, too short to hold the folders, mode and
// fluorescence, a folder is null, the log name or a slide name is not a bare name, the slide
// names are null for a positive count, threads is negative, or messages is no target (or the
// callback target without its callback).
bool readOptions(const PyravertOptions* options, BatchRequest* request);

// GetProgress: 0 and nothing written until both the slide count and the tile count are known.
int queryProgress(int32_t* fileIndex, int32_t* fileCount, int32_t* percent);

// The output path of a slide: destination folder and name joined with a "/", the
// name's extension (from its last ".") replaced by the mode's, or the extension appended
// when the name has none. Mode 5 names the slide's own DICOM folder: the name without its
// extension.
std::string outputPathFor(const std::string& destinationFolder, const std::string& name, int mode);

// The percentage GetProgress reports (32-bit arithmetic as the host sees it).
int percentDone(int tilesDone, int tileCount, bool finished);

// A slide's PyravertSlideStatus from its job's result code and report, with the reason in
// words: FAILED on a negative code (the job's own reason, else the code's meaning for the
// mode's job), REPAIRED when tiles were missing or re-encoded, else CONVERTED with "".
int32_t slideOutcome(int mode, int code, const JobReport& report, std::string* reason);

}  // namespace pyravert
