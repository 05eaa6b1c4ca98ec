// What a batch asks of one slide's job beyond its paths and mode, and what the job reports
// back besides its result code. Both grow field by field: a new option has a default that keeps
// today's behaviour, a new figure starts at zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pyravert {

struct JobOptions {
  // Decode every whole tile before passing it through; one that does not decode cleanly is
  // treated as damaged (decoded as far as it goes, re-encoded, counted as repaired).
  bool verifyTiles = false;
  // Leave out the label and the macro, which shows the label too (de-identified exports).
  bool omitLabel = false;
  // Upper bound on the threads a job starts for its own work; 0 leaves the default.
  int32_t threads = 0;
  // DICOM attributes for the slide's set, a JSON object of keyword -> value; empty: none.
  std::string dicomAttributesJson;
};

struct JobReport {
  int64_t missingTiles = 0;   // tiles the slide had no data for, written blank
  int64_t repairedTiles = 0;  // whole tiles that were damaged or not as declared, re-encoded
  int64_t bytesWritten = 0;   // bytes of the complete outputs under their final names
  std::vector<std::string> outputs;  // final paths of the complete outputs
  std::string reason;                // why the job failed, in words; empty on success
  // What of the slide the output could not hold as the slide has it, each in words ("the
  // label image does not decode; left out"): a slide that converts with gaps is REPAIRED,
  // with these in its reason.
  std::vector<std::string> gaps;
  bool interrupted = false;   // the job stopped because the batch was asked to stop
  bool slideChanged = false;  // the job stopped because the slide file changed under it
};

}  // namespace pyravert
