// pyravert report: one summary of a batch from the results files its runs (or shards) left in
// DEST, against the slides SOURCE holds now. Reads outputs only; converts nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pyravert/batch_results.h"

namespace pyravert::report {

using OutputFile = cli::OutputFile;

// One slide's latest entry as its results file holds it, or a slide no results file names
// (status "not-converted").
struct SlideRow : cli::SlideRecord {
  SlideRow() { status = "not-converted"; }
  std::string resultsFile;  // where the entry came from; empty when not converted
};

struct Totals {
  int64_t slides = 0;
  int64_t converted = 0;
  int64_t repaired = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  int64_t notConverted = 0;
  int64_t bytesIn = 0;
  int64_t bytesWritten = 0;
  int64_t milliseconds = 0;  // summed over the slides' entries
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
  // Earliest start to latest end over the results files that have both; -1 when none has.
  int64_t wallSeconds = -1;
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

// Reads SOURCE and every DEST/MVXTIFF*.json; each slide takes its latest entry (by its
// file's "started"). Never throws for bad input: problems are recorded in the report.
Report BuildReport(const std::string& source, const std::string& destination);

// Converted plus repaired slides per minute: of the batch's wall time when the results files
// give one longer than zero, else of the slides' summed conversion time; 0 when neither.
double SlidesPerMinute(const Report& report);

// True when every slide of SOURCE is converted, repaired or skipped (not a regular file, or
// its outputs complete already: the batch's own exit status counts it as done) and every
// results file was read.
bool BatchDone(const Report& report);

// A byte count for people: "812 bytes", "3.4 KiB", "1.2 MiB", "2.05 GiB".
std::string BytesText(int64_t bytes);

std::string ReportText(const Report& report);
std::string ReportJson(const Report& report);

// `pyravert report SOURCE DEST [--json] [--html FILE]`; argv[0] is "report". Returns the exit
// status: 0 every slide done (BatchDone), 1 otherwise (or a problem), 2 usage.
int RunReport(int argc, char** argv);

}  // namespace pyravert::report
