// pyravert report: one summary of a batch from the results files its runs (or shards) left in
// DEST, against the slides SOURCE holds now. Reads outputs only; converts nothing. Everything in
// DEST is read through DEST opened once, a component at a time, never through a link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "tools/pyravert/batch_results.h"
#include "tools/pyravert/report_thumbnail.h"

namespace pyravert::report {

using OutputFile = cli::OutputFile;

// DEST, opened once. Paths that results files list are taken apart against DEST's own path
// (as given, made absolute, or resolved) and opened component by component relative to it
// (platform::Folder): folders and the file never through a link, regular files only.
class DestinationFolder {
 public:
  // False with *problem when DEST cannot be opened as a folder (DEST itself may be a link).
  bool open(const std::string& path, std::string* problem);
  bool valid() const { return folder_.valid(); }
  const platform::Folder& folder() const { return folder_; }

  // Another spelling of DEST's path (a results file's "destination", written through a link
  // or a mount point): taken as DEST's own when it names the same folder. False when it does
  // not (it is then ignored).
  bool addAlias(const std::string& path);

  // The components of path below DEST; false with *problem when the path is not absolute,
  // has a ".." component or does not lie under DEST.
  bool componentsOf(const std::string& path, std::vector<std::string>* components,
                    std::string* problem) const;

  // Opens a regular file below DEST for reading (path absolute, or components already split).
  // An invalid file with *problem in words when it is missing, a link, not a regular file or
  // not under DEST; *info is the opened file's.
  platform::File openFile(const std::string& path, platform::FileInfo* info,
                          std::string* problem) const;
  platform::File openFile(const std::vector<std::string>& components, platform::FileInfo* info,
                          std::string* problem) const;

  // The identity of the entry the components name (a link's own, if it is one), reached the
  // same way; false when there is none.
  bool identify(const std::vector<std::string>& components, platform::FileId* id) const;

 private:
  // The folder that holds the last component, reached without following a link: DEST itself,
  // or a folder below it held in *held. Null with *problem when there is none.
  const platform::Folder* openParent(const std::vector<std::string>& components,
                                     platform::Folder* held, std::string* problem) const;

  platform::Folder folder_;
  std::vector<std::vector<std::string>> prefixes_;  // DEST's own path, as given and resolved
};

// What the report found of one listed output (same order as the entry's outputs).
struct OutputState {
  std::string shown;    // the path as the report names it: relative to DEST when inside
  std::string problem;  // empty when it is a whole regular file inside DEST of its listed size
};

// A thumbnail for the page: one per TIFF output, one per DICOM set.
struct OutputPicture {
  std::string label;  // the file, or the set's folder with its file count
  int64_t bytes = 0;
  Thumbnail thumbnail;
};

// One slide's latest entry as its results file holds it, or a slide no results file names
// (status "not-converted"). A converted, repaired or skipped entry whose listed outputs are not
// all there and whole takes the status "incomplete"; entryStatus keeps the entry's own.
struct SlideRow : cli::SlideRecord {
  SlideRow() { status = "not-converted"; }
  std::string resultsFile;              // where the entry came from; empty when not converted
  std::string entryStatus;              // the entry's status (empty when not converted)
  std::vector<OutputState> checks;      // per output, once the outputs were examined
  std::vector<OutputPicture> pictures;  // with thumbnails asked for: whole outputs only
  SlideFacts facts;                     // read from its whole outputs, once examined
};

// One results file of the batch: which pyravert made its outputs, and when it ran.
struct RunInfo {
  std::string file;
  std::string pyravert;         // the converter's version, as the file records it
  std::string started;          // UTC, ISO 8601 to the second
  std::string ended;            // empty while the batch has not ended
  int64_t startedEpochMs = -1;  // as precise as the file says; -1 when it does not
  int64_t endedEpochMs = -1;
};

struct Totals {
  int64_t slides = 0;
  int64_t converted = 0;
  int64_t repaired = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  int64_t incomplete = 0;  // an entry says done, but an output is missing or not whole
  int64_t notConverted = 0;
  int64_t bytesIn = 0;
  int64_t bytesWritten = 0;
  int64_t milliseconds = 0;  // summed over the slides' entries
  int64_t missingTiles = 0;  // summed over the slides' entries, as the command sums them
  int64_t repairedTiles = 0;
};

// A results file that could not be used, named, with why.
struct FileProblem {
  std::string file;
  std::string problem;
};

struct Report {
  std::string source;
  std::string destination;
  std::vector<SlideRow> slides;  // in SOURCE's order (by name)
  Totals totals;
  std::vector<std::string> resultsFiles;  // every DEST/MVXTIFF*.json read, by name
  std::vector<FileProblem> problems;      // unreadable results files, SOURCE not listable
  std::vector<std::string> incomplete;    // results files whose batch has not ended
  std::vector<std::string> cutShort;      // of those, files whose tail was cut (salvaged)
  std::vector<RunInfo> runs;              // the results files of this batch, by their start
  // Earliest start to latest end over the results files that have both; -1 when none has.
  int64_t wallSeconds = -1;
  // The same in milliseconds: from the files' millisecond stamps where they have them, else
  // from their second stamps, a run lasting at least its slides' summed time (they convert
  // one after another). -1 when no file has both ends; wallExact when every end was exact.
  int64_t wallMilliseconds = -1;
  bool wallExact = false;
  std::shared_ptr<const DestinationFolder> folder;  // DEST, opened once; null when it cannot be
};

struct ReportOptions {
  bool thumbnails = false;  // read a thumbnail of every whole output (for the page)
  int thumbnailSide = 240;  // the largest side of a thumbnail, in pixels
};

// The slides of SOURCE as the converter takes them: regular files (links followed) named
// *.mvx or *.mvxf, sorted by name; SOURCE may also be one such file. Paths are SOURCE-relative
// joins (as given). False with *error set when SOURCE cannot be listed.
bool ListSlides(const std::string& source, std::vector<std::string>* slides, std::string* error);

// Parses one results document (the text of DEST/MVXTIFF*.json). On success fills *rows (each
// with resultsFile = fileName) and *started / *ended ("" when null); on failure returns false
// with the problem in words. Never throws.
bool ParseResults(const std::string& text, const std::string& fileName, std::vector<SlideRow>* rows,
                  std::string* started, std::string* ended, std::string* problem);

// Reads SOURCE and every DEST/MVXTIFF*.json; each slide takes its latest entry (by its file's
// "started"). Nothing of DEST but its results files is opened yet. Never throws for bad input:
// problems are recorded in the report.
Report GatherReport(const std::string& source, const std::string& destination);

// Opens every output a done slide's entry lists inside DEST and checks it: a regular file of the
// listed size whose structure is whole (converter/pipeline/output_check.h), else the slide is
// "incomplete". With options.thumbnails, each whole output's thumbnail is read through the
// descriptor that was checked. Sets the totals.
void ExamineOutputs(Report* report, const ReportOptions& options);

// GatherReport, then ExamineOutputs.
Report BuildReport(const std::string& source, const std::string& destination,
                   const ReportOptions& options = {});

// Converted plus repaired slides per minute: of the batch's wall time when the results files
// give one longer than zero, else of the slides' summed conversion time; 0 when neither.
double SlidesPerMinute(const Report& report);

// True when every slide of SOURCE is converted, repaired or skipped (not a regular file, or
// its outputs complete already: the batch's own exit status counts it as done), every output
// those entries list is whole, and every results file was read.
bool BatchDone(const Report& report);

// A byte count for people: "812 bytes", "3.4 KiB", "1.2 MiB", "2.05 GiB".
std::string BytesText(int64_t bytes);

// The totals in the command's own words, as its summary line ends a batch: "5 slide(s)
// converted, 1 failed, 0 skipped; 13 missing and 0 repaired tile(s)" (converted counts the
// repaired slides too, as the command does).
std::string SummaryText(const Report& report);

// Why a results file of report.incomplete has no end, in words.
std::string UnendedText(const Report& report, const std::string& file);

std::string ReportText(const Report& report);
std::string ReportJson(const Report& report);

// Whether the page may be written as FILE: a FILE that exists must be a regular file with one
// link whose first few KiB carry the mark of this report's page, and neither a slide of SOURCE
// nor an output DEST's results list (by identity, or by path while FILE does not exist; report
// may be one GatherReport made). False with *reason in one line.
bool PageTargetAllowed(const std::string& file, const Report* report, std::string* reason);

// `pyravert report SOURCE DEST [--json] [--html FILE]`; argv[0] is "report". Returns the exit
// status: 0 every slide done (BatchDone), 1 otherwise (or a problem), 2 usage or a FILE that
// is refused.
int RunReport(int argc, char** argv);

}  // namespace pyravert::report
