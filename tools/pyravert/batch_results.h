// The results file a batch of the command line leaves in its destination folder, beside its
// log: what became of each slide, as data a later command (pyravert report, a results page)
// reads back. The file is rewritten whole after every slide, under a temporary name in the
// same folder that is synced and renamed into place, so a reader never sees half a file and a
// task killed mid-batch leaves the slides it finished. `--json` prints the same document.
//
// Shape (README, "The results file"): {"format": "pyravert-batch-results", "version": 1,
// "pyravert", "source", "destination", "mode", "fluorescence", "shard": {"index", "count"} or
// null, "started", "ended" (null until complete), "complete", "slides": [...], "totals": {...}}.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pyravert::cli {

inline constexpr const char* kResultsFormat = "pyravert-batch-results";
inline constexpr int kResultsVersion = 1;

// One part of a batch that is split over several tasks: 0 <= index < count.
struct Shard {
  int32_t index = 0;
  int32_t count = 1;
};

struct OutputFile {
  std::string path;   // absolute
  int64_t bytes = 0;  // its size once complete
};

// One slide's entry, as the library reported it.
struct SlideRecord {
  std::string source;  // the slide's path, absolute
  std::string name;    // its name inside the source folder
  int32_t mode = 0;    // 1, 2, 3, 5; 4 for an MVXF slide
  std::string status;  // converted | repaired | failed | skipped
  int32_t code = 0;    // the log's error code; 0 when clean
  std::string reason;  // in words; empty when clean
  std::vector<OutputFile> outputs;
  int64_t missingTiles = 0;
  int64_t repairedTiles = 0;
  int64_t bytesIn = 0;  // size of the slide file
  int64_t bytesWritten = 0;
  int64_t milliseconds = 0;
};

struct Totals {
  int64_t slides = 0;
  int64_t converted = 0;
  int64_t repaired = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  int64_t bytesIn = 0;
  int64_t bytesWritten = 0;
  int64_t milliseconds = 0;
};

struct BatchResults {
  std::string pyravert;     // the command's version
  std::string source;       // absolute
  std::string destination;  // absolute
  int32_t mode = 0;
  bool fluorescence = false;
  std::optional<Shard> shard;  // none when the batch is not split
  std::string started;         // UTC, "2026-12-23T23:10:00Z"
  std::string ended;           // empty until complete
  bool complete = false;
  std::vector<SlideRecord> slides;
};

// The status word of a PyravertSlideStatus ("failed" for a value it does not know).
std::string statusName(int32_t status);

// A time as the file shows it: UTC to the second, "YYYY-MM-DDTHH:MM:SSZ".
std::string utcTimestamp(std::chrono::system_clock::time_point when);

// Sums of the slides' figures, one count per status.
Totals totalsOf(const std::vector<SlideRecord>& slides);

nlohmann::json toJson(const SlideRecord& slide);
nlohmann::json toJson(const Totals& totals);
nlohmann::json toJson(const BatchResults& results);  // the whole document, totals included

// Reads a document written by toJson. False, with *error in words, when it is not a results
// document of a version this code reads or a field has the wrong type; keys it does not know
// are ignored, so later versions may add keys.
bool fromJson(const nlohmann::json& document, BatchResults* results, std::string* error);
bool slideFromJson(const nlohmann::json& entry, SlideRecord* slide, std::string* error);

// The names the batch's two files take in the destination: "MVXTIFF.txt" and "MVXTIFF.json"
// for a whole batch, "MVXTIFF.shard-I-of-N.txt" and ".json" for shard I (0-based) of N.
std::string logFileName(const std::optional<Shard>& shard);
std::string resultsFileName(const std::optional<Shard>& shard);

// Writes text as folder/name so that it appears whole or not at all: a temporary file in the
// folder (created exclusively), synced, renamed onto the name, and the folder synced. An
// earlier file of that name stays until the rename; nothing of this call is left on failure.
// False with *error in words.
bool writeFileAtomically(const std::string& folder, const std::string& name,
                         const std::string& text, std::string* error);

}  // namespace pyravert::cli
