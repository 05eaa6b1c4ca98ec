/*
 * Merges the results files that a batch's runs left in DEST with the slides found in SOURCE,
 * checks the listed outputs on disk, and prints the outcome as text or JSON, optionally with an
 * HTML page. GatherReport must come first: it picks one entry per slide and leaves the open DEST
 * handle in the Report, which ExamineOutputs then uses to open the outputs. Examining can turn a
 * row's status into "incomplete", so the totals are counted after each of the two steps. RunReport
 * puts PageTargetAllowed between them, because that check needs the gathered slide and output
 * lists but no output contents. Outputs are opened only through DestinationFolder, which walks
 * from its open folder handle one component at a time and refuses a link on the way.
 */
#include "tools/pyravert/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "converter/pipeline/output_check.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "tools/pyravert/batch_results.h"
#include "tools/pyravert/report_page.h"
#include "tools/pyravert/slide_plan.h"

namespace pyravert::report {
namespace {

namespace fs = std::filesystem;
namespace cli = pyravert::cli;
using nlohmann::json;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: pyravert report SOURCE DEST [--json] [--html FILE]\n"
    "\n"
    "Summarises the batch that converts the slides of SOURCE into DEST from the results files\n"
    "its runs left there (DEST/MVXTIFF.json, DEST/MVXTIFF.shard-I-of-N.json): slides converted,\n"
    "repaired, failed (with the reason), not yet converted. A slide in several files takes the\n"
    "entry of the latest run. Every output an entry lists is checked: a regular file inside\n"
    "DEST (no link followed) of the size the entry records, whole from its header to its end;\n"
    "a slide with an output that is not is incomplete.\n"
    "  --json       print the report as one JSON document on standard output\n"
    "  --html FILE  also write a page with a row and a thumbnail per output, read back\n"
    "               from the output file itself; FILE is replaced only when it is such a page\n"
    "Exit status: 0 when every slide of SOURCE is converted, repaired or skipped (as the batch\n"
    "counts them) with its outputs whole, 1 otherwise (also when a results file cannot be\n"
    "read, or an output's thumbnail cannot), 2 for a usage error or a FILE that is refused.\n";

// Pages written before the mark existed began like this and had this title.
constexpr std::string_view kEarlierPageStart =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
constexpr std::string_view kEarlierPageTitle = "<title>Pyravert batch report</title>";
// The mark, or the earlier title, has to lie wholly within this many bytes from the start of a
// page. A page that carried it further down would no longer be recognised, and PageTargetAllowed
// would refuse to replace it.
constexpr size_t kPageMarkWindow = 4096;

bool isSlideName(const std::string& name) { return cli::isMvxName(name) || cli::isMvxfName(name); }

// "incomplete" is deliberately absent: examineRow uses this on the status an entry recorded,
// before it has looked at any output.
bool isDone(const std::string& status) {
  return status == "converted" || status == "repaired" || status == "skipped";
}

// Reads errno at the moment of the call, so it has to run before any other call that may set
// errno.
std::string errnoText() { return std::strerror(errno); }

// Slides are matched by their folder (resolved) and their own name (not resolved: a link is
// a slide under the link's name).
std::string slideKey(const std::string& path) {
  // A bare name gets "." as its folder, so with /data as the current folder both "a.mvx" and
  // "./a.mvx" give the key "/data/a.mvx". weakly_canonical also takes a folder that no longer
  // exists, so an entry whose source has gone still gets a key instead of an error.
  const fs::path p(path);
  std::error_code error;
  fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  fs::path resolved = fs::weakly_canonical(folder, error);
  if (error) resolved = fs::absolute(folder, error);
  return (resolved / p.filename()).lexically_normal().string();
}

// "2026-12-23T23:10:00Z" as seconds since the epoch; -1 when it is not that form.
int64_t parseUtc(const std::string& text) {
  // The zone letter is read as a seventh field, so a stamp without it converts only six and is
  // turned down, as is one with another letter than Z.
  std::tm tm{};
  char zone = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &zone) != 7 ||
      zone != 'Z')
    return -1;
  // std::tm counts years from 1900 and months from 0: 2026-12 becomes year 126 and month 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return platform::utcSeconds(tm);
}

// What the report needs of an entry beyond its types: a slide it can name, a status it knows,
// outputs it can open.
bool checkSlide(const std::string& batchSource, SlideRow* row, std::string* problem) {
  // Name and source are each filled in from the other. The name goes first, so the block below
  // runs only for an entry that recorded a name and no source.
  if (row->name.empty()) row->name = fs::path(row->source).filename().string();
  if (row->source.empty() && !row->name.empty()) {
    // A batch of one slide names the slide itself as its source.
    row->source = fs::path(batchSource).filename() == row->name
                      ? batchSource
                      : (fs::path(batchSource) / row->name).string();
  }
  // The comma expression stores the message and then yields false; the same form is used for
  // failures throughout. This test follows both fill-ins, so a name that is still empty means the
  // entry gave neither.
  if (row->name.empty())
    return *problem = "a slide entry has neither \"source\" nor \"name\"", false;
  // A status outside this list is an error because later code compares statuses by text:
  // countTotals would add such a slide to the total and to none of the groups.
  static const char* const kStatuses[] = {"converted", "repaired", "failed", "skipped"};
  if (std::find_if(std::begin(kStatuses), std::end(kStatuses),
                   [&](const char* s) { return row->status == s; }) == std::end(kStatuses))
    return *problem = "slide " + row->name + " has the unknown status \"" + row->status + "\"",
           false;
  for (const OutputFile& output : row->outputs)
    if (output.path.empty())
      return *problem = "an output of slide " + row->name + " has no \"path\"", false;
  // Keeps what the entry said, since examineRow may overwrite status with "incomplete". The text
  // report shows both, as in "INCOMPLETE a.mvx (converted)".
  row->entryStatus = row->status;
  return true;
}

// One results document (or the whole slide lines of one whose tail was cut): its entries as
// rows, its times and the destination it names.
bool parseRun(const std::string& text, const std::string& fileName, std::vector<SlideRow>* rows,
              RunInfo* run, std::string* destination, bool* cutShort, std::string* problem) {
  // The results are reset before anything can fail, so a caller that reuses its variables never
  // sees values of the previous file.
  rows->clear();
  *run = RunInfo{};
  run->file = fileName;
  destination->clear();
  *cutShort = false;
  try {
    cli::BatchResults results;
    // A text whose tail was cut still parses, with cutShort set and the slides before the cut
    // kept. The search for "slides" below is skipped for it, as the cut may explain what is
    // absent.
    if (!cli::parseResultsText(text, &results, problem)) return false;
    // A whole document names its slides, even when there are none.
    if (!results.cutShort && text.find("\"slides\"") == std::string::npos)
      return *problem = "it has no \"slides\" list", false;
    run->pyravert = results.pyravert;
    run->started = results.started;
    run->ended = results.ended;
    run->startedEpochMs = results.startedEpochMs;
    // Without an end stamp the millisecond end is forced to -1, so the two forms agree that the
    // run has not ended and GatherReport gives it no duration.
    run->endedEpochMs = results.ended.empty() ? -1 : results.endedEpochMs;
    *destination = results.destination;
    *cutShort = results.cutShort;
    for (cli::SlideRecord& record : results.slides) {
      SlideRow row;
      // Moves only the SlideRecord part of the row. The fields SlideRow adds, such as checks,
      // facts and pictures, keep their defaults until the outputs are examined.
      static_cast<cli::SlideRecord&>(row) = std::move(record);
      row.resultsFile = fileName;
      // One bad entry rejects the whole file. Rows parsed before it may remain in *rows, so
      // callers must not use them after a false result.
      if (!checkSlide(results.source, &row, problem)) return false;
      rows->push_back(std::move(row));
    }
    return true;
  } catch (const std::exception& failure) {
    // Anything thrown while parsing or while handling paths becomes a problem of this one file, so
    // the other results files are still read.
    return *problem = std::string("it cannot be read: ") + failure.what(), false;
  }
}

// The components of a path, without empty and "." ones.
std::vector<std::string> splitPath(const std::string& path) {
  // "/data//out/./a.svs" gives data, out, a.svs. The leading separator leaves no trace, so callers
  // test for an absolute path beforehand, and ".." is kept so that they can refuse it.
  std::vector<std::string> parts;
  std::string part;
  // The loop runs one step past the last character, so that the end of the text closes the final
  // component just as a separator would.
  for (size_t at = 0; at <= path.size(); ++at) {
    if (at < path.size() && !platform::isPathSeparator(path[at])) {
      part.push_back(path[at]);
      continue;
    }
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    // A moved-from string has an unspecified value; clearing it gives the next component a known
    // empty start.
    part.clear();
  }
  return parts;
}

// Joins the first count components, or fewer when there are not that many. With {a, b, c} and a
// count of 2 it names folder b inside a, which openParent uses to say how far it got.
std::string joinPath(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count && i < parts.size(); ++i) path = platform::joinPath(path, parts[i]);
  return path;
}

// The names of DEST's entries that are named like results files, sorted.
bool resultsFileNames(const platform::Folder& folder, std::vector<std::string>* names,
                      std::string* problem) {
  std::vector<platform::Entry> entries;
  if (!folder.list(&entries)) return *problem = errnoText(), false;
  for (const platform::Entry& entry : entries) {
    // The least length of 12 is the 7 characters of "MVXTIFF" plus the 5 of ".json", so prefix and
    // ending cannot overlap. What lies between is free: "MVXTIFF.json" and
    // "MVXTIFF.shard-1-of-4.json" both pass.
    const std::string& name = entry.name;
    // A name the host's code page cannot write cannot be opened: no results file of ours.
    if (entry.hostEncodable && name.size() >= 12 && name.rfind("MVXTIFF", 0) == 0 &&
        name.compare(name.size() - 5, 5, ".json") == 0)
      names->push_back(name);
  }
  // Sorting makes the order independent of how the folder lists its entries. It also settles ties
  // later, because GatherReport's stable sort keeps name order for runs with the same start.
  std::sort(names->begin(), names->end());
  return true;
}

bool endsWith(const std::string& text, std::string_view ending) {
  // The length is tested first, since the unsigned subtraction would wrap around for a text
  // shorter than the ending. The comparison is case-sensitive, so ".SVS" does not match ".svs".
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool isDicomSet(const SlideRow& row) {
  // Mode 5 marks a set whatever its outputs are called. For other modes the names decide, and the
  // test for an empty list is needed because all_of is true for one.
  if (row.mode == 5) return true;
  return !row.outputs.empty() &&
         std::all_of(row.outputs.begin(), row.outputs.end(),
                     [](const OutputFile& o) { return endsWith(o.path, ".dcm"); });
}

bool isTiffOutput(const std::string& path) {
  return endsWith(path, ".svs") || endsWith(path, ".tif") || endsWith(path, ".qptiff");
}

// One listed output: opened inside DEST, held against its listed size and checked whole. The
// file stays open in *kept for a thumbnail when the output is whole.
void examineOutput(const DestinationFolder& dest, const OutputFile& output, bool dicom,
                   OutputState* state, platform::File* kept) {
  // The checks go from cheap to costly: the path alone, then the kind and identity of the file,
  // then its size, and only then its contents. The first failure fills state->problem and stops;
  // an empty problem is how examineRow knows the output is whole.
  std::vector<std::string> components;
  if (!dest.componentsOf(output.path, &components, &state->problem)) {
    // No path relative to DEST could be worked out, so the path is shown as the entry recorded it.
    state->shown = output.path;
    state->problem += " (not read)";
    return;
  }
  // From here on messages, pictures and labels use the path relative to DEST, such as "a/b.svs"
  // for an output recorded as /data/out/a/b.svs.
  state->shown = joinPath(components, components.size());
  if (!dicom && !isTiffOutput(output.path)) {
    state->problem = "it is not an output pyravert writes (.svs, .tif, .qptiff, a DICOM set)";
    return;
  }
  platform::FileInfo info;
  platform::File file = dest.openFile(components, &info, &state->problem);
  if (!file.valid()) return;
  // A file cut short or rewritten since its run usually differs in size, which is found here
  // without reading its contents.
  if (info.size != output.bytes) {
    state->problem = "it has " + std::to_string(info.size) + " bytes where its entry records " +
                     std::to_string(output.bytes);
    return;
  }
  std::string reason;
  const bool whole = dicom ? checkDicomFile(file, &reason) : checkTiffOutput(file, &reason);
  if (!whole) {
    state->problem = "it is not whole: " + reason;
    return;
  }
  *kept = std::move(file);
}

// Every output of a row whose entry says it is done; the row becomes "incomplete" when one is
// not whole. Thumbnails of the whole ones when asked.
void examineRow(const DestinationFolder& dest, const ReportOptions& options, SlideRow* row) {
  // A failed slide is left alone even if its entry lists outputs, and a skipped slide without
  // outputs stays "skipped", which BatchDone accepts.
  if (!isDone(row->status) || row->outputs.empty()) return;
  const bool dicom = isDicomSet(*row);
  // Files and checks run parallel to outputs by index. The vector gets its full size now because
  // DicomFile keeps pointers to its elements, which must neither move nor close until the facts
  // and the thumbnail have been read.
  std::vector<platform::File> files(row->outputs.size());
  row->checks.assign(row->outputs.size(), OutputState{});
  bool whole = true;
  for (size_t i = 0; i < row->outputs.size(); ++i) {
    // The loop goes on after a failure, so each output gets its own problem text and each whole
    // TIFF output can still have a picture.
    examineOutput(dest, row->outputs[i], dicom, &row->checks[i], &files[i]);
    whole = whole && row->checks[i].problem.empty();
  }
  // One output that is not whole is enough to take the slide out of the done group; BatchDone then
  // turns false and the command exits with 1.
  if (!whole) row->status = "incomplete";
  std::vector<DicomFile> inputs;
  // A DICOM set is read as a unit: with 3 of its 4 files whole it yields no facts, whereas a TIFF
  // slide can take them from any whole output.
  if (dicom && whole) {
    for (size_t i = 0; i < row->outputs.size(); ++i)
      inputs.push_back({&files[i], row->checks[i].shown, row->outputs[i].bytes});
    row->facts = ReadDicomFacts(inputs);
  } else if (!dicom) {
    // The first whole output that says what it shows: every output is of the same slide.
    for (size_t i = 0; i < row->outputs.size() && !row->facts.read; ++i)
      if (row->checks[i].problem.empty()) row->facts = ReadTiffFacts(files[i]);
  }
  if (!options.thumbnails) return;
  if (dicom) {
    // A set's picture needs every file of it.
    if (!whole) return;
    // A set gets one picture that stands for its files together, with their sizes summed. Two
    // files of 10 and 20 bytes in folder s1 show as 30 bytes under the label "s1/ (2 DICOM
    // files)".
    OutputPicture set;
    for (size_t i = 0; i < row->outputs.size(); ++i) set.bytes += row->outputs[i].bytes;
    const std::string folder = fs::path(row->checks[0].shown).parent_path().string();
    set.label =
        (folder.empty() ? "." : folder) + "/ (" + std::to_string(inputs.size()) + " DICOM files)";
    set.thumbnail = ReadDicomThumbnail(inputs, options.thumbnailSide);
    row->pictures.push_back(std::move(set));
    return;
  }
  for (size_t i = 0; i < row->outputs.size(); ++i)
    if (row->checks[i].problem.empty())
      row->pictures.push_back({row->checks[i].shown, row->outputs[i].bytes,
                               ReadTiffThumbnail(files[i], options.thumbnailSide)});
}

json rowJson(const SlideRow& row) {
  json entry = cli::toJson(static_cast<const cli::SlideRecord&>(row));
  entry["resultsFile"] = row.resultsFile.empty() ? json(nullptr) : json(row.resultsFile);
  entry["entryStatus"] = row.entryStatus.empty() ? json(nullptr) : json(row.entryStatus);
  // The checks are empty for a row whose outputs were not examined, so its outputs carry no
  // "problem" key. After an examination the key is there for each one, null when the output is
  // whole.
  for (size_t i = 0; i < row.checks.size() && i < entry["outputs"].size(); ++i)
    entry["outputs"][i]["problem"] =
        row.checks[i].problem.empty() ? json(nullptr) : json(row.checks[i].problem);
  // What the outputs say of the slide; null for what they do not say.
  const SlideFacts& f = row.facts;
  // Zero or a negative number stands for a value the outputs do not give, and is written as null
  // so that a reader does not take it for a measurement.
  const auto positive = [](auto value) { return value > 0 ? json(value) : json(nullptr); };
  entry["width"] = positive(f.width);
  entry["height"] = positive(f.height);
  entry["micronsPerPixel"] = positive(f.micronsPerPixel);
  entry["magnification"] = positive(f.magnification);
  // For a DICOM set that was read, an empty value is written as an empty string: the set was asked
  // and had nothing. For the rest null says that there was no source for it.
  const auto text = [&](const std::string& value) {
    return f.dicom && f.read ? json(value) : json(nullptr);
  };
  entry["patientName"] = text(f.patientName);
  entry["patientId"] = text(f.patientId);
  entry["accessionNumber"] = text(f.accessionNumber);
  return entry;
}

// The identity of a path's file, links followed; false when it has none.
bool identity(const std::string& path, platform::FileId* id) {
  platform::FileInfo info;
  if (!platform::pathInfo(path, &info)) return false;
  *id = info.id;
  return true;
}

std::string canonical(const std::string& path) {
  std::error_code error;
  // Falls back in steps: the path as given if it cannot be made absolute, the absolute path with
  // its dots folded if links cannot be resolved, else the resolved one.
  const fs::path absolute = fs::absolute(path, error);
  if (error) return path;
  const fs::path resolved = fs::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : resolved).string();
}

void countTotals(Report* report) {
  // Counts into a fresh Totals and replaces the old one, so the second call, after statuses have
  // changed, does not add to the first.
  Totals t;
  for (const SlideRow& row : report->slides) {
    ++t.slides;
    // A row has a single status, so at most one of these lines counts it. BatchDone relies on that
    // when it compares the sum of three groups with the number of slides.
    if (row.status == "converted") ++t.converted;
    if (row.status == "repaired") ++t.repaired;
    if (row.status == "failed") ++t.failed;
    if (row.status == "skipped") ++t.skipped;
    if (row.status == "incomplete") ++t.incomplete;
    if (row.status == "not-converted") ++t.notConverted;
    t.bytesIn += row.bytesIn;
    t.bytesWritten += row.bytesWritten;
    t.milliseconds += row.milliseconds;
    t.missingTiles += row.missingTiles;
    t.repairedTiles += row.repairedTiles;
  }
  report->totals = t;
}

}  // namespace

bool DestinationFolder::open(const std::string& path, std::string* problem) {
  folder_ = platform::Folder::open(path);
  if (!folder_.valid()) return *problem = "destination folder: " + errnoText(), false;
  // Entries record absolute paths, so DEST is kept under its absolute spelling and under its
  // resolved one. If /data/out links to /mnt/a, outputs listed as /data/out/x.svs and as
  // /mnt/a/x.svs are both recognised.
  prefixes_.clear();
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (!error) prefixes_.push_back(splitPath(absolute.lexically_normal().string()));
  const fs::path resolved = fs::canonical(path, error);
  if (!error) prefixes_.push_back(splitPath(resolved.string()));
  return true;
}

// Lets outputs be found that a run recorded under another path to the same folder, for instance
// through a different mount. The path is accepted only if it leads to the very folder that is
// open; a spelling already known returns true without looking.
bool DestinationFolder::addAlias(const std::string& path) {
  if (!folder_.valid() || !platform::isAbsolutePath(path)) return false;
  const std::vector<std::string> parts = splitPath(path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
  if (std::find(prefixes_.begin(), prefixes_.end(), parts) != prefixes_.end()) return true;
  // Only the folder's identity is looked at; nothing is opened through the alias.
  platform::FileInfo alias, own;
  if (!platform::pathInfo(path, &alias) || !folder_.info(&own) || alias.id != own.id) return false;
  prefixes_.push_back(parts);
  return true;
}

bool DestinationFolder::componentsOf(const std::string& path, std::vector<std::string>* components,
                                     std::string* problem) const {
  // An absolute path is required because a relative one would depend on the current folder of the
  // run that wrote it.
  if (!platform::isAbsolutePath(path)) return *problem = "its path is not absolute", false;
  const std::vector<std::string> parts = splitPath(path);
  // Refused outright, since prefixes are compared by text: /data/out/../x starts with /data/out
  // and yet lies outside it.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end())
    return *problem = "its path has a \"..\" component", false;
  for (const std::vector<std::string>& prefix : prefixes_) {
    // Whole components are compared, so /data/outer/x.svs does not match the prefix /data/out. A
    // path must also be longer than the prefix, as DEST itself is not an output.
    if (parts.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin())) {
      components->assign(parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()), parts.end());
      return true;
    }
  }
  return *problem = "it lies outside DEST", false;
}

platform::File DestinationFolder::openFile(const std::string& path, platform::FileInfo* info,
                                           std::string* problem) const {
  std::vector<std::string> components;
  if (!componentsOf(path, &components, problem)) return platform::File();
  return openFile(components, info, problem);
}

// Returns either the DEST folder itself, for a file directly in it, or *held, so the caller has to
// keep held alive as long as it uses the result. For {a, b, x.svs} it opens a, then b inside a;
// the last component is left to the caller.
const platform::Folder* DestinationFolder::openParent(const std::vector<std::string>& components,
                                                      platform::Folder* held,
                                                      std::string* problem) const {
  if (!folder_.valid()) return *problem = "DEST is not open", nullptr;
  if (components.empty()) return *problem = "it names no file", nullptr;
  const platform::Folder* folder = &folder_;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    platform::Folder next = folder->openFolder(components[i]);
    if (!next.valid()) {
      // Saved at once, because entryInfo and the string work below may change errno before the
      // message is built.
      const int error = errno;
      const std::string name = joinPath(components, i + 1);
      platform::FileInfo kind;
      if (!folder->entryInfo(components[i], &kind))
        *problem = "its folder " + name + " is missing";
      else if (kind.kind == platform::Kind::kLink)
        *problem = "its folder " + name + " is a symbolic link (not followed)";
      else if (kind.kind != platform::Kind::kFolder)
        *problem = name + " is not a folder";
      else
        *problem = "its folder " + name + " cannot be opened: " + std::strerror(error);
      return nullptr;
    }
    *held = std::move(next);
    // The next folder was opened through the previous one before the move replaced that handle, so
    // at most one folder below DEST stays open between steps.
    folder = held;
  }
  return folder;
}

platform::File DestinationFolder::openFile(const std::vector<std::string>& components,
                                           platform::FileInfo* info, std::string* problem) const {
  platform::Folder held;
  const platform::Folder* folder = openParent(components, &held, problem);
  if (folder == nullptr) return platform::File();
  const std::string& name = components.back();
  // The kind first, so that nothing but a regular file is ever opened (opening a device can
  // act on it).
  platform::FileInfo kind;
  if (!folder->entryInfo(name, &kind))
    return *problem = errno == ENOENT ? "it is missing" : "it cannot be examined: " + errnoText(),
           platform::File();
  if (kind.kind == platform::Kind::kLink)
    return *problem = "it is a symbolic link (not followed)", platform::File();
  if (kind.kind != platform::Kind::kFile)
    return *problem = "it is not a regular file", platform::File();
  // The entry can change between the look at its kind and this opening, so the open file is asked
  // again. Only when its kind and identity match what was seen is it handed on, and *info then
  // describes the open file, from which examineOutput takes the size.
  platform::File file =
      folder->openFile(name, platform::Access::kRead, platform::Creation::kExisting, true);
  if (!file.valid()) return *problem = "it cannot be opened: " + errnoText(), platform::File();
  if (!file.info(info) || info->kind != platform::Kind::kFile || info->id != kind.id)
    return *problem = "it was replaced while it was opened", platform::File();
  return file;
}

// Looks only at the folder entry and does not open the file, so it also works for an output that
// cannot be read. The reason for a failure is dropped: PageTargetAllowed then falls back to
// comparing paths.
bool DestinationFolder::identify(const std::vector<std::string>& components,
                                 platform::FileId* id) const {
  std::string problem;
  platform::Folder held;
  const platform::Folder* folder = openParent(components, &held, &problem);
  platform::FileInfo info;
  if (folder == nullptr || !folder->entryInfo(components.back(), &info)) return false;
  *id = info.id;
  return true;
}

std::string BytesText(int64_t bytes) {
  // The longest results fit in 32 characters: a value below zero takes the last branch, with at
  // most 20 characters and " bytes". As examples, 1023 gives "1023 bytes" and 1536 gives "1.5
  // KiB".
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

bool ListSlides(const std::string& source, std::vector<std::string>* slides, std::string* error) {
  slides->clear();
  std::error_code code;
  // SOURCE may be a single slide instead of a folder. Anything that is not a regular file,
  // including a path that does not exist, goes on to the folder listing, whose error then explains
  // it.
  if (fs::is_regular_file(source, code)) {
    if (!isSlideName(fs::path(source).filename().string()))
      return *error = source + " is not an .mvx or .mvxf slide", false;
    slides->push_back(source);
    return true;
  }
  // The command line's own list, so a shard's slides and the report's are the same names.
  std::vector<std::string> names;
  if (!cli::listSlideNames(source, &names, error)) return *error = "source folder " + *error, false;
  for (const std::string& name : names) slides->push_back(platform::joinPath(source, name));
  return true;
}

bool ParseResults(const std::string& text, const std::string& fileName, std::vector<SlideRow>* rows,
                  std::string* started, std::string* ended, std::string* problem) {
  std::string destination;
  bool cutShort = false;
  RunInfo run;
  // The stamps are copied whatever the result: they are empty if the text could not be parsed, but
  // may be set when a single entry was what failed.
  const bool parsed = parseRun(text, fileName, rows, &run, &destination, &cutShort, problem);
  *started = run.started;
  *ended = run.ended;
  return parsed;
}

Report GatherReport(const std::string& source, const std::string& destination) {
  Report report;
  report.source = source;
  report.destination = destination;

  std::vector<std::string> slides;
  std::string error;
  // A failure here or below is recorded and the work goes on, so the report shows as much as can
  // be found. BatchDone is false as soon as there is one problem.
  if (!ListSlides(source, &slides, &error)) report.problems.push_back({source, error});

  // Every results file in DEST, then their entries in run order: the latest run's entry for a
  // slide replaces an earlier one.
  auto dest = std::make_shared<DestinationFolder>();
  std::vector<std::string> names;
  // If DEST cannot be opened, names stays empty, so the loop below never uses the invalid folder.
  if (!dest->open(destination, &error))
    report.problems.push_back({destination, error});
  else if (!resultsFileNames(dest->folder(), &names, &error))
    report.problems.push_back({destination, "destination folder: " + error});

  struct Run {
    std::string file;
    RunInfo info;
    std::string destination;
    bool cutShort = false;
    std::vector<SlideRow> rows;
  };
  std::vector<Run> runs;
  for (const std::string& name : names) {
    const std::string path = platform::joinPath(destination, name);
    report.resultsFiles.push_back(path);
    std::string text, problem;
    Run run;
    run.file = path;
    // The kind first, for words a link or a FIFO deserves; the read itself refuses them too.
    platform::FileInfo kind;
    if (!dest->folder().entryInfo(name, &kind))
      problem = "it cannot be examined: " + errnoText();
    else if (kind.kind == platform::Kind::kLink)
      problem = "it is a symbolic link (not followed)";
    else if (kind.kind != platform::Kind::kFile)
      problem = "it is not a regular file";
    if (!problem.empty() || !cli::readResultsFile(dest->folder(), name, &text, &problem) ||
        !parseRun(text, run.file, &run.rows, &run.info, &run.destination, &run.cutShort,
                  &problem)) {
      // The run is dropped with whatever rows it had parsed, so its slides fall back on other runs
      // or count as not converted.
      report.problems.push_back({run.file, problem});
      continue;
    }
    runs.push_back(std::move(run));
  }
  // The stamps go from year to second with fixed widths, so text order is time order:
  // "2026-01-02T..." comes before "2026-01-10T...". Runs with equal stamps stay in file name
  // order, and the later name then wins for a slide in both.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& a, const Run& b) { return a.info.started < b.info.started; });
  std::set<std::string> ours;
  for (const std::string& slide : slides) ours.insert(slideKey(slide));
  // Points into the rows held by runs, so runs must not be changed or sorted again until the
  // slides have been copied out further down.
  std::map<std::string, const SlideRow*> latestEntry;
  int64_t earliest = -1, latest = -1;
  int64_t earliestMs = -1, latestMs = -1;
  bool exact = true;
  for (const Run& run : runs) {
    // A run in DEST for another source (none of its slides are SOURCE's) is not this batch.
    bool forThisSource = run.rows.empty();
    for (const SlideRow& row : run.rows) {
      // The same key function is used for entries and for SOURCE's slides, so relative and linked
      // spellings of the source folder meet. Entries of other sources are passed over, which
      // allows one DEST to serve several.
      const std::string key = slideKey(row.source);
      if (!ours.count(key)) continue;
      // A skip (--skip-existing, or not a regular file) says nothing new about a slide an
      // earlier run converted: that run's entry, with its outputs, stays.
      const auto earlier = latestEntry.find(key);
      if (row.status == "skipped" && earlier != latestEntry.end() &&
          (earlier->second->status == "converted" || earlier->second->status == "repaired"))
        continue;
      latestEntry[key] = &row;
      forThisSource = true;
    }
    if (!forThisSource) continue;
    // The result is not needed: if the run's path does not lead to this folder, its outputs will
    // be reported as lying outside DEST.
    dest->addAlias(run.destination);
    report.runs.push_back(run.info);
    if (run.info.ended.empty()) report.incomplete.push_back(run.file);
    if (run.cutShort) report.cutShort.push_back(run.file);
    // An empty or malformed stamp gives -1, so a run without an end fails the test below and does
    // not stretch the span.
    const int64_t start = parseUtc(run.info.started), end = parseUtc(run.info.ended);
    if (start >= 0 && end >= start) {
      // The span goes from the earliest start to the latest end. Shards at 10:00 to 10:30 and
      // 10:10 to 10:50 give 50 minutes, not their sum of 70; idle time between runs is counted
      // too.
      earliest = earliest < 0 ? start : std::min(earliest, start);
      latest = std::max(latest, end);
    }
    int64_t startMs = run.info.startedEpochMs, endMs = run.info.endedEpochMs;
    // True when either millisecond stamp is absent or they are out of order. One such run is
    // enough to mark the whole wall time as inexact.
    if (startMs < 0 || endMs < startMs) {
      // Second stamps: the run lasted at least its slides' time, which one second may hide.
      exact = false;
      startMs = start >= 0 ? start * 1000 : -1;
      endMs = end >= start ? end * 1000 : -1;
      int64_t slidesMs = 0;
      for (const SlideRow& row : run.rows) slidesMs += std::max<int64_t>(row.milliseconds, 0);
      // For a run that starts and ends within the same second the stamps give 0 ms; if its slides
      // took 300 and 400 ms, the end is moved to 700 ms after the start.
      if (startMs >= 0 && endMs >= 0) endMs = std::max(endMs, startMs + slidesMs);
    }
    if (startMs >= 0 && endMs >= startMs) {
      earliestMs = earliestMs < 0 ? startMs : std::min(earliestMs, startMs);
      latestMs = std::max(latestMs, endMs);
    }
  }
  if (earliest >= 0) report.wallSeconds = latest - earliest;
  if (earliestMs >= 0) {
    report.wallMilliseconds = latestMs - earliestMs;
    report.wallExact = exact;
  }

  // The result follows SOURCE's own list, one row per slide and in its order. A slide without an
  // entry keeps SlideRow's defaults, and source and name take the spelling of the list rather than
  // that of the entry.
  for (const std::string& slide : slides) {
    SlideRow row;
    const auto found = latestEntry.find(slideKey(slide));
    if (found != latestEntry.end()) row = *found->second;
    row.source = slide;
    row.name = fs::path(slide).filename().string();
    report.slides.push_back(std::move(row));
  }
  // Moved only when open, so a null folder tells ExamineOutputs and PageTargetAllowed that DEST is
  // unavailable. Sharing the handle keeps it open for as long as the report lives.
  if (dest->valid()) report.folder = std::move(dest);
  countTotals(&report);
  return report;
}

void ExamineOutputs(Report* report, const ReportOptions& options) {
  if (options.thumbnails) StartThumbnailReaders("pyravert");
  static const DestinationFolder kNone;  // not open: every output is refused with why
  const DestinationFolder& dest = report->folder ? *report->folder : kNone;
  for (SlideRow& row : report->slides) examineRow(dest, options, &row);
  countTotals(report);
}

Report BuildReport(const std::string& source, const std::string& destination,
                   const ReportOptions& options) {
  Report report = GatherReport(source, destination);
  ExamineOutputs(&report, options);
  return report;
}

std::string UnendedText(const Report& report, const std::string& file) {
  if (std::find(report.cutShort.begin(), report.cutShort.end(), file) != report.cutShort.end())
    return "its tail was cut (its batch stopped while it added a slide): the slides before the "
           "cut are used";
  return "its batch has not ended (still running, or stopped)";
}

double SlidesPerMinute(const Report& report) {
  // Skipped and incomplete slides do not count as work done. 30 slides in a wall time of 90000 ms
  // give 20 per minute.
  const double done = static_cast<double>(report.totals.converted + report.totals.repaired);
  // Without a wall time the sum of the slides' own times stands in, which takes no account of
  // slides converted side by side. If that is zero too, the rate is 0 instead of a division by
  // zero.
  const double seconds = report.wallMilliseconds > 0
                             ? static_cast<double>(report.wallMilliseconds) / 1000
                             : static_cast<double>(report.totals.milliseconds) / 1000;
  return seconds > 0 ? done * 60 / seconds : 0;
}

std::string SummaryText(const Report& report) {
  // Repaired slides count as converted here: 7 converted and 2 repaired read as "9 slide(s)
  // converted". ReportText lists the two apart.
  const Totals& t = report.totals;
  // The command's summary line (pyravert_main.cpp) without its time.
  return std::to_string(t.converted + t.repaired) + " slide(s) converted, " +
         std::to_string(t.failed) + " failed, " + std::to_string(t.skipped) + " skipped; " +
         std::to_string(t.missingTiles) + " missing and " + std::to_string(t.repairedTiles) +
         " repaired tile(s)";
}

bool BatchDone(const Report& report) {
  // A SOURCE without slides is not done, so an empty or mistyped folder does not pass for success.
  const Totals& t = report.totals;
  return report.problems.empty() && t.slides > 0 &&
         t.converted + t.repaired + t.skipped == t.slides;
}

std::string ReportText(const Report& report) {
  const Totals& t = report.totals;
  // Names, reasons and paths come from files and folders outside the program, so each goes through
  // printable before it reaches a terminal.
  const auto shown = [](const std::string& text) { return cli::printable(text); };
  std::string text = "Batch " + shown(report.source) + " -> " + shown(report.destination) + ": " +
                     std::to_string(t.slides) + " slide(s), " + std::to_string(t.converted) +
                     " converted, " + std::to_string(t.repaired) + " repaired, " +
                     std::to_string(t.failed) + " failed, " + std::to_string(t.skipped) +
                     " skipped, " + std::to_string(t.incomplete) + " incomplete, " +
                     std::to_string(t.notConverted) + " not converted\n";
  // Converted slides get no line of their own and appear only in the counts above. An incomplete
  // slide gets one line for each output with a problem.
  for (const SlideRow& row : report.slides) {
    const std::string name = shown(row.name);
    if (row.status == "failed")
      text += "  FAILED         " + name + ": " + shown(row.reason) + " (code " +
              std::to_string(row.code) + ")\n";
    else if (row.status == "skipped")
      text +=
          "  SKIPPED        " + name + (row.reason.empty() ? "" : ": " + shown(row.reason)) + "\n";
    else if (row.status == "not-converted")
      text += "  NOT CONVERTED  " + name + "\n";
    else if (row.status == "repaired")
      text += "  REPAIRED       " + name + " (" + std::to_string(row.missingTiles) + " missing, " +
              std::to_string(row.repairedTiles) + " repaired tiles)\n";
    else if (row.status == "incomplete")
      for (const OutputState& check : row.checks)
        if (!check.problem.empty())
          text += "  INCOMPLETE     " + name + " (" + row.entryStatus + "): " + shown(check.shown) +
                  ": " + shown(check.problem) + "\n";
  }
  if (t.slides == 0 && report.problems.empty()) text += "  SOURCE holds no slide\n";
  for (const std::string& file : report.incomplete)
    text += "  " + shown(file) + ": " + UnendedText(report, file) + "\n";
  for (const FileProblem& p : report.problems)
    text += "  ERROR          " + shown(p.file) + ": " + shown(p.problem) + "\n";
  char figures[160];
  std::snprintf(figures, sizeof figures, "%s in, %s written, %.1f s of conversion",
                BytesText(t.bytesIn).c_str(), BytesText(t.bytesWritten).c_str(),
                static_cast<double>(t.milliseconds) / 1000);
  text += std::string("  ") + figures + "\n";
  return text;
}

std::string ReportJson(const Report& report) {
  // Declared as arrays so that an empty list is written as [] and not as null, which a default
  // json value would give.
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
                   {"cutShort", report.cutShort},
                   {"problems", problems},
                   {"slides", slides},
                   {"totals",
                    {{"slides", t.slides},
                     {"converted", t.converted},
                     {"repaired", t.repaired},
                     {"failed", t.failed},
                     {"skipped", t.skipped},
                     {"incomplete", t.incomplete},
                     {"notConverted", t.notConverted},
                     {"bytesIn", t.bytesIn},
                     {"bytesWritten", t.bytesWritten},
                     {"milliseconds", t.milliseconds},
                     {"missingTiles", t.missingTiles},
                     {"repairedTiles", t.repairedTiles}}}};
  // A negative value means the time is unknown and becomes null, which keeps it apart from a real
  // duration of 0 seconds.
  document["wallSeconds"] = report.wallSeconds >= 0 ? json(report.wallSeconds) : json(nullptr);
  document["wallMilliseconds"] =
      report.wallMilliseconds >= 0 ? json(report.wallMilliseconds) : json(nullptr);
  document["wallExact"] = report.wallExact;
  document["summary"] = SummaryText(report);
  json runs = json::array();
  for (const RunInfo& run : report.runs)
    runs.push_back(
        {{"file", run.file},
         {"pyravert", run.pyravert},
         {"started", run.started.empty() ? json(nullptr) : json(run.started)},
         {"ended", run.ended.empty() ? json(nullptr) : json(run.ended)},
         {"startedEpochMs", run.startedEpochMs >= 0 ? json(run.startedEpochMs) : json(nullptr)},
         {"endedEpochMs", run.endedEpochMs >= 0 ? json(run.endedEpochMs) : json(nullptr)}});
  document["runs"] = runs;
  // Names and reasons come from outside: invalid UTF-8 is replaced rather than refused.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Decides whether FILE may be written, from the cheapest test to the reading of its first bytes.
// Without a report the comparison with slides and outputs is left out; the tests of the file
// itself still apply.
bool PageTargetAllowed(const std::string& file, const Report* report, std::string* reason) {
  const fs::path target(file);
  const std::string base = target.filename().string();
  if (base.empty() || base == "." || base == "..")
    return *reason = "--html " + cli::printable(file) + " names no file", false;
  const std::string folderPath =
      target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  const platform::Folder folder = platform::Folder::open(folderPath);
  const std::string shown = cli::printable(file);
  if (!folder.valid())
    return *reason = "the folder of " + shown + " cannot be opened: " + errnoText(), false;
  platform::FileInfo info;
  const bool exists = folder.entryInfo(base, &info);
  // errno tells a name that is free from one that could not be looked at; only a free name may go
  // on as a new file.
  if (!exists && errno != ENOENT)
    return *reason = shown + " cannot be examined: " + errnoText(), false;
  if (exists) {
    if (info.kind == platform::Kind::kLink) return *reason = shown + " is a symbolic link", false;
    if (info.kind != platform::Kind::kFile)
      return *reason = shown + " is not a regular file", false;
    if (info.links > 1)
      return *reason = shown + " has " + std::to_string(info.links) +
                       " hard links (another name would see the page)",
             false;
  }
  if (report != nullptr) {
    // By identity when the file exists, by path when it does not yet.
    const std::string path = canonical(file);
    // Paths are compared as well because a listed output may be missing now: writing the page to
    // out/a.svs would put it where a later run's slide belongs. When both files exist, identity
    // also catches two spellings of one file.
    const auto same = [&](const std::string& other, bool identified, const platform::FileId& id) {
      if (exists && identified) return id == info.id;
      return canonical(other) == path;
    };
    for (const SlideRow& row : report->slides) {
      platform::FileId id;
      // Links are followed here, so a slide that is a link in SOURCE still protects the file it
      // leads to.
      const bool slideKnown = identity(row.source, &id);
      if (same(row.source, slideKnown, id))
        return *reason = shown + " is the slide " + cli::printable(row.name) + " of SOURCE", false;
      for (const OutputFile& output : row.outputs) {
        std::vector<std::string> components;
        std::string ignored;
        // An output outside DEST, or one that is missing, is not identified, and same then goes by
        // its recorded path. The id is only meaningful when found is true, since it may still hold
        // the slide's.
        const bool found = report->folder &&
                           report->folder->componentsOf(output.path, &components, &ignored) &&
                           report->folder->identify(components, &id);
        if (same(output.path, found, id))
          return *reason = shown + " is an output of " + cli::printable(row.name) + " listed in " +
                           cli::printable(row.resultsFile),
                 false;
      }
    }
  }
  if (!exists) return true;
  // The first bytes must carry this report's mark: anything else is not replaced.
  const platform::File page =
      folder.openFile(base, platform::Access::kRead, platform::Creation::kExisting, true);
  platform::FileInfo opened;
  // The identity is compared with the one seen earlier, so the bytes read below belong to the very
  // file that passed the tests on kind and links.
  if (!page.valid() || !page.info(&opened) || opened.id != info.id)
    return *reason = shown + " cannot be read to see whether it is a report page", false;
  std::string head(kPageMarkWindow, '\0');
  size_t got = 0;
  // One read may return less than was asked for, so reading goes on until the window is full or
  // the file ends, which a read of 0 bytes shows.
  while (got < head.size()) {
    size_t n = 0;
    if (!page.readSome(static_cast<int64_t>(got), head.data() + got, head.size() - got, &n))
      return *reason = shown + " cannot be read: " + errnoText(), false;
    if (n == 0) break;
    got += n;
  }
  // Cuts off the zero padding of a short page, so the searches see only bytes from the file. An
  // existing empty file leaves nothing to search and is therefore refused.
  head.resize(got);
  // A page from before the mark needs both signs: the fixed opening at the very first byte, which
  // rfind with position 0 tests, and the title within the window.
  const bool ours =
      head.find(kPageMark) != std::string::npos ||
      (head.rfind(kEarlierPageStart, 0) == 0 && head.find(kEarlierPageTitle) != std::string::npos);
  if (!ours) return *reason = shown + " exists and is not a page pyravert report wrote", false;
  return true;
}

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
        // The next argument is taken as FILE whatever it looks like, so "--html --json" names a
        // file called --json. Given twice, the last FILE counts.
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
          std::fprintf(stderr, "pyravert report: --html needs a FILE\n");
          return kExitUsage;
        }
        htmlFile = argv[++i];
      } else if (arg.rfind("--", 0) == 0) {
        std::fprintf(stderr, "pyravert report: unknown option %s\n%s", cli::printable(arg).c_str(),
                     kUsage);
        return kExitUsage;
      } else {
        positional.push_back(arg);
      }
    }
    if (positional.size() != 2) {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
    Report report = GatherReport(positional[0], positional[1]);
    std::string refused;
    // FILE is refused before any output is read.
    if (!htmlFile.empty() && !PageTargetAllowed(htmlFile, &report, &refused)) {
      std::fprintf(stderr, "pyravert report: %s\n", refused.c_str());
      return kExitUsage;
    }
    ReportOptions options;
    // Thumbnails appear only on the page, so without --html the outputs are checked but no
    // pictures are decoded.
    options.thumbnails = !htmlFile.empty();
    ExamineOutputs(&report, options);
    bool pageReadable = true;
    if (!htmlFile.empty()) {
      PageOutcome outcome;
      std::string problem;
      // A page that fails does not stop the report: it is still printed, and only the exit status
      // tells of the failure. The same goes for single outputs whose thumbnail could not be read.
      if (!WriteReportPage(report, htmlFile, &outcome, &problem)) {
        std::fprintf(stderr, "pyravert report: the page %s cannot be written: %s\n",
                     cli::printable(htmlFile).c_str(), cli::printable(problem).c_str());
        pageReadable = false;
      } else {
        std::fprintf(stderr, "pyravert report: page written to %s\n",
                     cli::printable(htmlFile).c_str());
        for (const std::string& unreadable : outcome.unreadable) {
          std::fprintf(stderr, "pyravert report: output not readable: %s\n",
                       cli::printable(unreadable).c_str());
          pageReadable = false;
        }
      }
    }
    const std::string text = asJson ? ReportJson(report) : ReportText(report);
    // Only the report goes to standard output, while messages about the page go to standard error,
    // so --json output can be piped straight into a parser.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output is buffered, so a full disk or a closed pipe may show only at this flush. It is
    // checked so that a report cut short does not end with status 0.
    if (std::fflush(stdout) != 0) return kExitFailed;
    return BatchDone(report) && pageReadable ? 0 : kExitFailed;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pyravert report: %s\n", failure.what());
    return kExitFailed;
  }
}

}  // namespace pyravert::report
