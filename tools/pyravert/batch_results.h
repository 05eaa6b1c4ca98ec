// The results file a batch of the command line leaves in its destination folder, beside its
// log: what became of each slide, as data a later command (pyravert report, a results page)
// reads back. `--json` prints the same document.
//
// Shape (README, "The results file"): {"format": "pyravert-batch-results", "version": 1,
// "pyravert", "source", "destination", "mode", "fluorescence", "shard": {"index", "count"} or
// null, "started", "slides": [...], "totals": {...}, "ended" (null until the batch ends),
// "complete", "interrupted"}. The text is laid out so that a slide is added by rewriting only
// its tail: the fields fixed for the batch on the first line, "slides" with each entry on a
// line of its own, and what changes as slides end after the slides.
//
// Names are bytes. A field that holds a path or a name keeps its key with the text made valid
// UTF-8 (each byte that is not part of valid UTF-8 becomes U+FFFD) and, only when that changed
// it, a sibling key with "Base64" appended holding the exact bytes; reading restores them.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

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
  std::string ended;           // empty until the batch ends
  // The same instants in milliseconds since 1970-01-01T00:00:00Z ("startedEpochMs",
  // "endedEpochMs"), so that a batch shorter than a second has a real time; -1 when not known
  // (a file written before these keys, or a batch not ended yet).
  int64_t startedEpochMs = -1;
  int64_t endedEpochMs = -1;
  bool complete = false;
  bool interrupted = false;  // stopped by a signal: the slides not reached have no entry
  std::vector<SlideRecord> slides;
  // Not in the results document: parseResultsText salvaged this from a text whose tail was cut (a
  // batch killed while it added a slide): the header and every whole slide line only.
  bool cutShort = false;
};

// The status word of a PyravertSlideStatus ("failed" for a value it does not know).
std::string statusName(int32_t status);

// A time as the file shows it: UTC to the second, "YYYY-MM-DDTHH:MM:SSZ".
std::string utcTimestamp(std::chrono::system_clock::time_point when);

// Milliseconds since 1970-01-01T00:00:00Z.
int64_t epochMilliseconds(std::chrono::system_clock::time_point when);

// Sets "started" (or "ended") and its milliseconds from one reading of the clock: the command
// calls these where it stamps the batch, so the two never disagree.
void markStarted(BatchResults* results, std::chrono::system_clock::time_point when);
void markEnded(BatchResults* results, std::chrono::system_clock::time_point when);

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

// Text as valid UTF-8: each byte that is not part of a valid UTF-8 sequence (RFC 3629: no
// overlong forms, surrogates or values past U+10FFFF) becomes U+FFFD. *changed, when given,
// tells whether any byte was replaced.
std::string validUtf8(std::string_view bytes, bool* changed = nullptr);

// Base64 of RFC 4648 (the standard alphabet, with padding). Decoding refuses anything else.
std::string base64Encode(std::string_view bytes);
bool base64Decode(std::string_view text, std::string* bytes);

// Text as the command prints it on a terminal or in a line of its own: C0 controls, DEL, C1
// controls (U+0080 to U+009F, each of their two bytes) and bytes that are not valid UTF-8
// become \xHH (two upper-case hex digits); everything else is kept as it is. Everything the
// command prints from a name, a path, a reason or a file goes through this.
std::string printable(std::string_view text);

// The results document as the results file holds it (and --json prints it): the layout above, one
// slide per line, ending with a newline. Never throws for any bytes in the records.
std::string resultsText(const BatchResults& results);

// Parses a results document. When the text does not parse because its tail was cut (a batch
// killed mid-update), salvages the header and every whole slide line (results->complete
// false, results->cutShort true) and says so in *error only if nothing could be salvaged.
// False, with *error in words, also for a document of another kind or version.
bool parseResultsText(const std::string& text, BatchResults* results, std::string* error);

// Reads the results file `name` inside the open folder: opened without following a link or
// blocking, refused unless it is a regular file, at most 256 MiB, read while holding the file's
// shared lock so that a batch's update (made under the exclusive lock) is never seen half done.
// False with *error.
inline constexpr int64_t kLargestResultsFile = int64_t{256} << 20;
bool readResultsFile(const platform::Folder& folder, const std::string& name, std::string* text,
                     std::string* error);

// The batch's results file as the command keeps it while the batch runs. The first save
// publishes the whole document (platform::PublishedFile: a temporary file synced and renamed
// into place, as writeFileAtomically does) and keeps that file open; every later save is one
// write of the new slide lines and tail at the offset where the last slide entry ended, a
// truncate when the tail got shorter, and a data sync, all under the file's exclusive lock
// (pwrite, ftruncate, fdatasync and flock(LOCK_EX) on Linux). So a slide costs the same however
// many came before it. Not thread-safe: one thread saves.
class ResultsFile {
 public:
  ResultsFile(std::string folder, std::string name);
  ~ResultsFile();
  ResultsFile(const ResultsFile&) = delete;
  ResultsFile& operator=(const ResultsFile&) = delete;

  // Brings the file up to results: its slides past the ones saved already (the ones saved
  // must not have changed, nor the header's fields) and its tail. When the file under the
  // name is no longer the one this object wrote (removed, replaced) it is written whole again
  // if mayReplace, else the call fails. False with *error in words.
  bool save(const BatchResults& results, bool mayReplace, std::string* error);

 private:
  bool writeWhole(const BatchResults& results, std::string* error);
  bool stillOurs() const;

  std::string folderPath_;
  std::string name_;
  platform::Folder folder_;  // opened at the first save
  platform::File file_;      // the file written, once written
  int64_t slidesEnd_ = 0;    // where the last slide entry (or "[" of none) ends
  int64_t fileSize_ = 0;     // bytes in the file
  size_t slidesSaved_ = 0;   // entries in the file
  Totals totals_;            // of those entries
};

// The names the batch's two files take in the destination: "MVXTIFF.txt" and "MVXTIFF.json"
// for a whole batch, "MVXTIFF.shard-I-of-N.txt" and ".json" for shard I (0-based) of N.
std::string logFileName(const std::optional<Shard>& shard);
std::string resultsFileName(const std::optional<Shard>& shard);

// Writes text as folder/name so that it appears whole or not at all (platform::PublishedFile,
// durable: a temporary file in the folder, synced, renamed onto the name, the folder synced).
// An earlier file of that name stays until the rename; nothing of this call is left on
// failure. False with *error in words.
bool writeFileAtomically(const std::string& folder, const std::string& name,
                         const std::string& text, std::string* error);

}  // namespace pyravert::cli
