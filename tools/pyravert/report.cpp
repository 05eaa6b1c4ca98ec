/*
 * Turns the results files that batch runs leave in a destination folder into one report on a
 * source's slides, printed as text or JSON and, on request, as an HTML page. RunReport parses the
 * arguments and hands both paths to BuildReport, which lists the slides, reads and checks each
 * results file through ParseResults, and merges the entries in run order into one row per slide
 * plus totals. The printing and status functions then only read the finished Report. Problems with
 * the source, the destination or a results file are collected in the Report instead of ending the
 * work, so a partial report still comes out, with a failing exit status.
 */
#include "tools/pyravert/report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tools/pyravert/batch_results.h"
#include "tools/pyravert/report_page.h"
#include "tools/pyravert/slide_plan.h"

namespace pyravert::report {
namespace {

namespace fs = std::filesystem;
namespace cli = pyravert::cli;
using nlohmann::json;

// 1 covers an unfinished batch as well as a failure of the report itself; 2 is kept for a command
// line that cannot be used.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// A results file lists a few hundred bytes per slide; anything this large is not one.
constexpr std::uintmax_t kMaxResultsBytes = 256ull << 20;

constexpr const char* kUsage =
    "usage: pyravert report SOURCE DEST [--json] [--html FILE]\n"
    "\n"
    "Summarises the batch that converts the slides of SOURCE into DEST from the results files\n"
    "its runs left there (DEST/MVXTIFF.json, DEST/MVXTIFF.shard-I-of-N.json): slides converted,\n"
    "repaired, failed (with the reason), not yet converted. A slide in several files takes the\n"
    "entry of the latest run.\n"
    "  --json       print the report as one JSON document on standard output\n"
    "  --html FILE  also write a page with a row and a thumbnail per output, read back\n"
    "               from the output file itself\n"
    "Exit status: 0 when every slide of SOURCE is converted, repaired or skipped (as the batch\n"
    "counts them), 1 otherwise (also when a results file cannot be read, or an output's\n"
    "thumbnail cannot), 2 for a usage error.\n";

bool isSlideName(const std::string& name) { return cli::isMvxName(name) || cli::isMvxfName(name); }

// Slides are matched by their folder (resolved) and their own name (not resolved: a link is
// a slide under the link's name).
std::string slideKey(const std::string& path) {
  const fs::path p(path);
  std::error_code error;
  // A bare file name has an empty parent, which stands for the current folder. weakly_canonical
  // resolves the part of the folder that exists and keeps the rest as written, so an entry whose
  // folder has since gone still gets a key. The file name is joined on only afterwards, which is
  // what keeps a linked slide under its own name.
  fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  fs::path resolved = fs::weakly_canonical(folder, error);
  if (error) resolved = fs::absolute(folder, error);
  return (resolved / p.filename()).lexically_normal().string();
}

// "2026-12-23T23:10:00Z" as seconds since the epoch; -1 when it is not that form.
int64_t parseUtc(const std::string& text) {
  std::tm tm{};
  char zone = 0;
  // All seven conversions must succeed: a text that stops after the seconds gives 6 and is
  // refused, as is a zone letter other than Z.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &zone) != 7 ||
      zone != 'Z')
    return -1;
  // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm reads the
  // fields as UTC; mktime would shift them by the machine's time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm));
}

// What the report needs of an entry beyond its types: a slide it can name, a status it knows,
// outputs it can open.
bool checkSlide(const std::string& batchSource, SlideRow* row, std::string* problem) {
  // The name is filled from the source first, then the source from the name, so an entry needs
  // just one of the two. With batch source "/in" the name "a.mvx" gives "/in/a.mvx"; with batch
  // source "/in/a.mvx" it gives that path itself. If both are empty, neither step changes anything
  // and the next check refuses the entry.
  if (row->name.empty()) row->name = fs::path(row->source).filename().string();
  if (row->source.empty() && !row->name.empty()) {
    // A batch of one slide names the slide itself as its source.
    row->source = fs::path(batchSource).filename() == row->name
                      ? batchSource
                      : (fs::path(batchSource) / row->name).string();
  }
  if (row->name.empty())
    return *problem = "a slide entry has neither \"source\" nor \"name\"", false;
  // "not-converted" is left out on purpose of the check: a results file that uses it is refused,
  // since that status belongs to slides for which no entry was found.
  static const char* const kStatuses[] = {"converted", "repaired", "failed", "skipped"};
  if (std::find_if(std::begin(kStatuses), std::end(kStatuses),
                   [&](const char* s) { return row->status == s; }) == std::end(kStatuses))
    return *problem = "slide " + row->name + " has the unknown status \"" + row->status + "\"",
           false;
  for (const OutputFile& output : row->outputs)
    if (output.path.empty())
      return *problem = "an output of slide " + row->name + " has no \"path\"", false;
  return true;
}

// Fills text and returns true, or puts the reason in problem and returns false. An empty file
// passes here and is refused later by ParseResults, as it is not valid JSON.
bool readFile(const fs::path& path, std::string* text, std::string* problem) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return *problem = error.message(), false;
  // Checked before reading, so an oversized file costs no memory.
  if (size > kMaxResultsBytes)
    return *problem = "it holds " + std::to_string(size) + " bytes, too many for a results file",
           false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return *problem = std::strerror(errno), false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return *problem = "it cannot be read", false;
  *text = buffer.str();
  return true;
}

// The common fields come from the batch's own toJson, applied to the base part of the row, so both
// JSON forms name them alike. resultsFile is null for a slide that no results file mentions.
json rowJson(const SlideRow& row) {
  json entry = cli::toJson(static_cast<const cli::SlideRecord&>(row));
  entry["resultsFile"] = row.resultsFile.empty() ? json(nullptr) : json(row.resultsFile);
  return entry;
}

}  // namespace

// Units are powers of 1024, so 1536 gives "1.5 KiB" and 1023 stays "1023 bytes".
std::string BytesText(int64_t bytes) {
  char text[32];
  if (bytes >= (int64_t{1} << 30))
    std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / (1 << 30));
  else if (bytes >= (int64_t{1} << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else if (bytes >= 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  return text;
}

// Accepts a single slide or a folder. The paths keep the form in which source was given;
// BuildReport resolves them through slideKey when it compares them with entries.
bool ListSlides(const std::string& source, std::vector<std::string>* slides, std::string* error) {
  slides->clear();
  std::error_code code;
  // With an error code, a path that does not exist gives false here instead of an exception and
  // goes on to the folder listing.
  if (fs::is_regular_file(source, code)) {
    if (!isSlideName(fs::path(source).filename().string()))
      return *error = source + " is not an .mvx or .mvxf slide", false;
    slides->push_back(source);
    return true;
  }
  // The command line's own list, so a shard's slides and the report's are the same names.
  std::vector<std::string> names;
  if (!cli::listSlideNames(source, &names, error)) return *error = "source folder " + *error, false;
  for (const std::string& name : names) slides->push_back((fs::path(source) / name).string());
  return true;
}

// One bad entry refuses the whole file. On false, rows may already hold the entries before the bad
// one, so the caller must drop them, as BuildReport does.
bool ParseResults(const std::string& text, const std::string& fileName, std::vector<SlideRow>* rows,
                  std::string* started, std::string* ended, std::string* problem) {
  rows->clear();
  started->clear();
  ended->clear();
  try {
    // Told not to throw, parse returns a discarded value for malformed text. The catch below is
    // for what the later steps may throw.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return *problem = "it is not valid JSON", false;
    cli::BatchResults results;
    if (!cli::fromJson(document, &results, problem)) return false;
    // An empty list is accepted, a missing one is not: a run without slides is valid, but a
    // document without the key is no results file.
    if (!document.contains("slides")) return *problem = "it has no \"slides\" list", false;
    *started = results.started;
    *ended = results.ended;
    for (cli::SlideRecord& record : results.slides) {
      SlideRow row;
      // Moves the record into the base part of the row, so record must not be used after this;
      // resultsFile is the row's own addition.
      static_cast<cli::SlideRecord&>(row) = std::move(record);
      row.resultsFile = fileName;
      if (!checkSlide(results.source, &row, problem)) return false;
      rows->push_back(std::move(row));
    }
    return true;
  } catch (const std::exception& failure) {
    return *problem = std::string("it cannot be read: ") + failure.what(), false;
  }
}

Report BuildReport(const std::string& source, const std::string& destination) {
  Report report;
  report.source = source;
  report.destination = destination;

  std::vector<std::string> slides;
  std::string error;
  // The work goes on without slides, so problems in the destination are reported in the same run;
  // the entry added here makes BatchDone false.
  if (!ListSlides(source, &slides, &error)) report.problems.push_back({source, error});

  // Every results file in DEST, then their entries in run order: the latest run's entry for a
  // slide replaces an earlier one.
  std::error_code code;
  fs::directory_iterator it(destination, code);
  if (code) report.problems.push_back({destination, "destination folder: " + code.message()});
  std::vector<std::string> names;
  if (!code)
    for (const fs::directory_entry& entry : it) {
      const std::string name = entry.path().filename().string();
      std::error_code kindError;
      // The middle of the name is free, so both "MVXTIFF.json" and "MVXTIFF.shard-1-of-4.json"
      // match without knowing the number of shards. An entry whose kind cannot be read counts as
      // not regular and is passed over.
      if (name.rfind("MVXTIFF", 0) == 0 && name.size() > 5 &&
          name.compare(name.size() - 5, 5, ".json") == 0 && entry.is_regular_file(kindError))
        names.push_back(name);
    }
  // Directory order is unspecified. Sorting by name makes the report repeatable and decides
  // between runs that started at the same time, because the sort by start below is stable.
  std::sort(names.begin(), names.end());

  struct Run {
    std::string file;
    std::string started, ended;
    std::vector<SlideRow> rows;
  };
  std::vector<Run> runs;
  for (const std::string& name : names) {
    const fs::path path = fs::path(destination) / name;
    report.resultsFiles.push_back(path.string());
    std::string text, problem;
    Run run;
    run.file = path.string();
    if (!readFile(path, &text, &problem) ||
        !ParseResults(text, run.file, &run.rows, &run.started, &run.ended, &problem)) {
      // The file stays in resultsFiles although none of its entries are used, so the report shows
      // that it was found.
      report.problems.push_back({run.file, problem});
      continue;
    }
    runs.push_back(std::move(run));
  }
  // Times are compared as text, which for the fixed-width UTC form is also time order. A run
  // without a start time sorts first, so entries of dated runs replace its own.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& a, const Run& b) { return a.started < b.started; });
  std::set<std::string> ours;
  for (const std::string& slide : slides) ours.insert(slideKey(slide));
  // Points into the rows held by runs: from here on, runs and their rows must not be moved,
  // resized or destroyed while the map is in use.
  std::map<std::string, const SlideRow*> latestEntry;
  int64_t earliest = -1, latest = -1;
  for (const Run& run : runs) {
    // A run in DEST for another source (none of its slides are SOURCE's) is not this batch.
    bool forThisSource = run.rows.empty();
    for (const SlideRow& row : run.rows) {
      const std::string key = slideKey(row.source);
      if (!ours.count(key)) continue;
      // A skip (--skip-existing, or not a regular file) says nothing new about a slide an
      // earlier run converted: that run's entry, with its outputs, stays.
      const auto earlier = latestEntry.find(key);
      if (row.status == "skipped" && earlier != latestEntry.end() &&
          (earlier->second->status == "converted" || earlier->second->status == "repaired"))
        continue;
      // Any other entry replaces the earlier one: converted then failed gives failed, and failed
      // then skipped gives skipped, while converted then skipped stays converted. Within one file,
      // a later row for the same slide wins by the same rule.
      latestEntry[key] = &row;
      forThisSource = true;
    }
    if (!forThisSource) continue;
    // Entries of a run that has not ended still count; the file is only listed as incomplete.
    if (run.ended.empty()) report.incomplete.push_back(run.file);
    // A run without a valid start and end adds no time, as parseUtc gives -1 for it. The span runs
    // from the earliest start to the latest end: 10:00 to 10:30 and 10:10 to 10:50 give 3000
    // seconds, not the 4200 of both added. Idle time between runs is included.
    const int64_t start = parseUtc(run.started), end = parseUtc(run.ended);
    if (start >= 0 && end >= start) {
      earliest = earliest < 0 ? start : std::min(earliest, start);
      latest = std::max(latest, end);
    }
  }
  if (earliest >= 0) report.wallSeconds = latest - earliest;

  for (const std::string& slide : slides) {
    SlideRow row;
    const auto found = latestEntry.find(slideKey(slide));
    // A copy, because the pointer refers to runs, which ends with this function. A slide without
    // an entry keeps the default values of SlideRow.
    if (found != latestEntry.end()) row = *found->second;
    // The listed path replaces the one the run recorded, which may spell the same folder
    // differently.
    row.source = slide;
    row.name = fs::path(slide).filename().string();
    Totals& t = report.totals;
    ++t.slides;
    if (row.status == "converted") ++t.converted;
    if (row.status == "repaired") ++t.repaired;
    if (row.status == "failed") ++t.failed;
    if (row.status == "skipped") ++t.skipped;
    if (row.status == "not-converted") ++t.notConverted;
    // Sums cover the chosen entry of each slide, so work recorded in replaced entries is not
    // included.
    t.bytesIn += row.bytesIn;
    t.bytesWritten += row.bytesWritten;
    t.milliseconds += row.milliseconds;
    report.slides.push_back(std::move(row));
  }
  return report;
}

// Uses the wall time when there is one, because shards running side by side add up more conversion
// time than has passed. Otherwise the summed conversion time serves. 30 slides done in 600 seconds
// give 3 per minute; with no time at all the result is 0, which avoids a division by zero.
double SlidesPerMinute(const Report& report) {
  const double done = static_cast<double>(report.totals.converted + report.totals.repaired);
  double seconds = report.wallSeconds > 0 ? static_cast<double>(report.wallSeconds)
                                          : static_cast<double>(report.totals.milliseconds) / 1000;
  return seconds > 0 ? done * 60 / seconds : 0;
}

// An empty source is not done, though its counts would agree at 0 = 0. Any problem also prevents
// it, even if every slide has a good entry, since an unreadable results file might hold a later
// failure.
bool BatchDone(const Report& report) {
  const Totals& t = report.totals;
  return report.problems.empty() && t.slides > 0 &&
         t.converted + t.repaired + t.skipped == t.slides;
}

std::string ReportText(const Report& report) {
  const Totals& t = report.totals;
  std::string text = "Batch " + report.source + " -> " + report.destination + ": " +
                     std::to_string(t.slides) + " slide(s), " + std::to_string(t.converted) +
                     " converted, " + std::to_string(t.repaired) + " repaired, " +
                     std::to_string(t.failed) + " failed, " + std::to_string(t.skipped) +
                     " skipped, " + std::to_string(t.notConverted) + " not converted\n";
  // Converted slides get no line of their own, which keeps the list to those worth a look.
  for (const SlideRow& row : report.slides) {
    if (row.status == "failed")
      text += "  FAILED         " + row.name + ": " + row.reason + " (code " +
              std::to_string(row.code) + ")\n";
    else if (row.status == "skipped")
      text += "  SKIPPED        " + row.name + (row.reason.empty() ? "" : ": " + row.reason) + "\n";
    else if (row.status == "not-converted")
      text += "  NOT CONVERTED  " + row.name + "\n";
    else if (row.status == "repaired")
      text += "  REPAIRED       " + row.name + " (" + std::to_string(row.missingTiles) +
              " missing, " + std::to_string(row.repairedTiles) + " repaired tiles)\n";
  }
  // Said only without problems; otherwise the list may be empty because the source could not be
  // read, and the ERROR lines tell why.
  if (t.slides == 0 && report.problems.empty()) text += "  SOURCE holds no slide\n";
  for (const std::string& file : report.incomplete)
    text += "  " + file + ": its batch has not ended (still running, or stopped)\n";
  for (const FileProblem& p : report.problems)
    text += "  ERROR          " + p.file + ": " + p.problem + "\n";
  char figures[160];
  std::snprintf(figures, sizeof figures, "%s in, %s written, %.1f s of conversion",
                BytesText(t.bytesIn).c_str(), BytesText(t.bytesWritten).c_str(),
                static_cast<double>(t.milliseconds) / 1000);
  text += std::string("  ") + figures + "\n";
  return text;
}

std::string ReportJson(const Report& report) {
  // json::array() makes an empty list print as []; a default json value would print as null.
  json slides = json::array();
  for (const SlideRow& row : report.slides) slides.push_back(rowJson(row));
  json problems = json::array();
  for (const FileProblem& p : report.problems)
    problems.push_back({{"file", p.file}, {"problem", p.problem}});
  const Totals& t = report.totals;
  json document = {{"format", "pyravert-report"},
                   {"version", 1},
                   {"source", report.source},
                   {"destination", report.destination},
                   {"resultsFiles", report.resultsFiles},
                   {"incomplete", report.incomplete},
                   {"problems", problems},
                   {"slides", slides},
                   {"totals",
                    {{"slides", t.slides},
                     {"converted", t.converted},
                     {"repaired", t.repaired},
                     {"failed", t.failed},
                     {"skipped", t.skipped},
                     {"notConverted", t.notConverted},
                     {"bytesIn", t.bytesIn},
                     {"bytesWritten", t.bytesWritten},
                     {"milliseconds", t.milliseconds}}}};
  // 0 is a real duration, for runs that started and ended within the same second, so an unknown
  // one is written as null.
  document["wallSeconds"] = report.wallSeconds >= 0 ? json(report.wallSeconds) : json(nullptr);
  // Names and reasons come from outside: invalid UTF-8 is replaced rather than refused.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Returns the exit status. Notices about the page and errors go to standard error, so standard
// output holds nothing but the report and can be piped as JSON.
int RunReport(int argc, char** argv) {
  try {
    std::vector<std::string> positional;
    bool asJson = false;
    std::string htmlFile;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      }
      if (arg == "--json") {
        asJson = true;
      } else if (arg == "--html") {
        // An empty name is refused because an empty htmlFile means below that no page was asked
        // for.
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
          std::fprintf(stderr, "pyravert report: --html needs a FILE\n");
          return kExitUsage;
        }
        // Takes the next argument whatever it looks like, so a file name may begin with dashes.
        htmlFile = argv[++i];
      } else if (arg.rfind("--", 0) == 0) {
        std::fprintf(stderr, "pyravert report: unknown option %s\n%s", arg.c_str(), kUsage);
        return kExitUsage;
      } else {
        positional.push_back(arg);
      }
    }
    if (positional.size() != 2) {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
    const Report report = BuildReport(positional[0], positional[1]);
    // Trouble with the page affects the exit status only; the report is still printed.
    bool pageReadable = true;
    if (!htmlFile.empty()) {
      PageOutcome outcome;
      std::string problem;
      if (!WriteReportPage(report, htmlFile, &outcome, &problem)) {
        std::fprintf(stderr, "pyravert report: the page %s cannot be written: %s\n",
                     htmlFile.c_str(), problem.c_str());
        pageReadable = false;
      } else {
        std::fprintf(stderr, "pyravert report: page written to %s\n", htmlFile.c_str());
        for (const std::string& unreadable : outcome.unreadable) {
          std::fprintf(stderr, "pyravert report: output not readable: %s\n", unreadable.c_str());
          pageReadable = false;
        }
      }
    }
    const std::string text = asJson ? ReportJson(report) : ReportText(report);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output is buffered, so a full disk or similar may show only here; without the check a lost
    // report could end with status 0.
    if (std::fflush(stdout) != 0) return kExitFailed;
    return BatchDone(report) && pageReadable ? 0 : kExitFailed;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pyravert report: %s\n", failure.what());
    return kExitFailed;
  }
}

}  // namespace pyravert::report
