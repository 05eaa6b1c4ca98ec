#include "converter/api/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "converter/api/slide_attributes.h"
#include "converter/api/slide_list.h"
#include "converter/pipeline/batch_control.h"
#include "converter/pipeline/batch_log.h"
#include "converter/pipeline/dicom_job.h"
#include "converter/pipeline/existing_outputs.h"
#include "converter/pipeline/job_report.h"
#include "converter/pipeline/output_claim.h"
#include "converter/pipeline/progress_state.h"
#include "converter/pipeline/tiff_job.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/paths.h"

namespace pyravert {
namespace {

// Not accepted by isMvxMode: a request with mode 4 converts no MVX slides, and this value reaches
// an item only through an "mvxf" name with the fluorescence flag set.
constexpr int kFluorescenceMode = 4;
constexpr int kDicomMode = 5;

bool isMvxMode(int mode) { return mode == 1 || mode == 2 || mode == 3 || mode == kDicomMode; }

// Modes 3 and 4 share the default ".qptiff", so an MVX and an MVXF slide of the same stem get the
// same output path. BatchRun's set of claimed names settles which one may write it.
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

bool folderReadable(const std::string& path) {
  std::vector<platform::Entry> entries;
  return platform::Folder::open(path).list(&entries);
}

bool isFolder(const std::string& path) {
  platform::FileInfo info;
  return platform::pathInfo(path, &info) && info.kind == platform::Kind::kFolder;
}

bool sameFile(const std::string& a, const std::string& b) {
  platform::FileInfo first;
  platform::FileInfo second;
  return platform::pathInfo(a, &first) && platform::pathInfo(b, &second) && first.id == second.id;
}

// Follows links, as the slide SDK's open will.
bool stillRegular(const std::string& path) {
  platform::FileInfo info;
  return platform::pathInfo(path, &info) && info.kind == platform::Kind::kFile;
}

// path joined to its folder as the system's own paths are: one separator added whatever the
// folder ends with (a folder given with a trailing separator shows a doubled one, as given).
std::string inFolder(const std::string& folder, const std::string& name) {
  return folder + platform::pathSeparator() + name;
}

// What a job that reports no outputs left under its final names: the TIFF file, or the
// regular files of the DICOM folder in name order.
void findOutputs(const std::string& outputPath, int mode, JobReport* report) {
  int64_t total = 0;
  platform::FileInfo info;
  if (mode != kDicomMode) {
    if (platform::pathInfo(outputPath, &info, false) && info.kind == platform::Kind::kFile) {
      report->outputs.push_back(outputPath);
      total = info.size;
    }
  } else if (const platform::Folder folder = platform::Folder::open(outputPath); folder.valid()) {
    std::vector<platform::Entry> entries;
    if (folder.list(&entries)) {
      for (const platform::Entry& entry : entries) {
        if (folder.entryInfo(entry.name, &info) && info.kind == platform::Kind::kFile) {
          report->outputs.push_back(inFolder(outputPath, entry.name));
          total += info.size;
        }
      }
    }
    std::sort(report->outputs.begin(), report->outputs.end());
  }
  if (report->bytesWritten == 0) report->bytesWritten = total;
}

// The mode picks the set of codes first, since the two jobs have their own. A code in neither set,
// such as one of the batch's own refusals, gets the general sentence with its number; convert then
// replaces that text with the refusal's reason.
std::string jobFailureText(int mode, int code) {
  constexpr const char* kBadHeader =
      "the slide's header gives a width, height or tile size of 0 or less, or one beyond 32 bits";
  if (mode == kDicomMode) {
    switch (code) {
      case kDicomJobCannotOpen:
        return "the slide SDK could not open the slide";
      case kDicomJobNoHeader:
        return "the slide SDK gave no header for the slide";
      case kDicomJobBadHeader:
        return kBadHeader;
      case kDicomJobCannotClose:
        return "the slide SDK could not close the slide (the DICOM set was written)";
      case kDicomJobOutputFailed:
        return "the DICOM set's folder was refused or the set was not completed";
      case kDicomJobWrongKind:
        return "a fluorescence slide: DICOM sets are made of brightfield slides only";
      case kDicomJobBadAttributes:
        return "the slide's DICOM attributes were refused";
      default:
        break;
    }
  } else {
    switch (code) {
      case kTiffJobCannotOpen:
        return "the slide SDK could not open the slide";
      case kTiffJobNoHeader:
        return "the slide SDK gave no header for the slide";
      case kTiffJobNoChannelCount:
        return "the slide SDK gave no channel count for the fluorescence slide";
      case kTiffJobCannotClose:
        return "the slide SDK could not close the slide (the output file was written)";
      case kTiffJobBadHeader:
        return kBadHeader;
      case kTiffJobOutputFailed:
        return "the output file could not be created or completed (nothing left)";
      case kTiffJobWrongKind:
        return mode == kFluorescenceMode ? "a brightfield slide among the fluorescence slides"
                                         : "a fluorescence slide: this mode converts brightfield "
                                           "slides";
      default:
        break;
    }
  }
  return "the conversion failed with code " + std::to_string(code);
}

std::string repairText(const JobReport& report) {
  std::string text;
  const auto add = [&text](const std::string& part) {
    if (!text.empty()) text += "; ";
    text += part;
  };
  if (report.missingTiles > 0)
    add(std::to_string(report.missingTiles) + " tile(s) missing, written blank");
  if (report.repairedTiles > 0)
    add(std::to_string(report.repairedTiles) +
        " damaged tile(s) decoded as far as they go and re-encoded");
  for (const std::string& gap : report.gaps) add(gap);
  return text;
}

// The SeriesInstanceUID a slide's merged attributes give it, or "" (none, or not a string: the
// writer's own check refuses that). The text was checked and parsed once already.
std::string givenSeriesUid(const std::string& attributesJson) {
  if (attributesJson.empty()) return "";
  const nlohmann::json attributes = nlohmann::json::parse(attributesJson, nullptr, false);
  const auto it = attributes.is_object() ? attributes.find("SeriesInstanceUID") : attributes.end();
  if (it == attributes.end() || !it->is_string()) return "";
  std::string uid = it->get<std::string>();
  while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\0')) uid.pop_back();
  return uid;
}

// The batch's plan: every entry named like a slide that the mode and flag select, MVX first.
struct BatchItem {
  SlideEntry entry;
  int mode = 0;  // the conversion: the batch's mode, or 4 for an MVXF slide
};

class BatchRun {
 public:
  BatchRun(const BatchRequest& request, std::string source, std::string destination)
      : request_(request), source_(std::move(source)), destination_(std::move(destination)) {}

  // Converts or reports every item, or those before a stop was asked for; true when no slide
  // failed.
  bool run(const std::vector<BatchItem>& items) {
    count_ = static_cast<int32_t>(items.size());
    bool allConverted = true;
    for (const BatchItem& item : items) {
      // No slide is started once the host asked the batch to stop.
      if (batchStopRequested()) {
        stopped_ = true;
        break;
      }
      const std::string slidePath = inFolder(source_, item.entry.name);
      JobReport none;
      if (std::string unusable = unusableNameReason(item.entry); !unusable.empty()) {
        refuseUnusableName(item, slidePath, unusable);
        allConverted = false;
      } else if (!item.entry.regular) {
        report(item, slidePath, PYRAVERT_SLIDE_SKIPPED, PYRAVERT_SLIDE_NOT_A_FILE,
               "not a regular file: " + item.entry.kind, none, 0);
      } else if (!stillRegular(slidePath)) {
        // Replaced since the folder was listed (a batch runs for hours): never opened either.
        endSlide(progressState);
        report(item, slidePath, PYRAVERT_SLIDE_SKIPPED, PYRAVERT_SLIDE_NOT_A_FILE,
               "no longer a regular file when its turn came", none, 0);
      } else if (const std::string output = outputPathFor(destination_, item.entry.name, item.mode);
                 request_.skipExisting && claimed_.count(platform::entryNameKey(leafOf(output))) == 0 &&
                 keptComplete(item, slidePath, output)) {
        // Its output stays this slide's: a later slide of the same output name is refused.
        claimed_.insert(platform::entryNameKey(leafOf(output)));
        endSlide(progressState);
        JobReport existing;
        findOutputs(output, item.mode, &existing);
        report(item, slidePath, PYRAVERT_SLIDE_SKIPPED, PYRAVERT_SLIDE_OUTPUT_EXISTS,
               "its output " + output + " is complete already", existing, 0);
      } else if (!convert(item)) {
        allConverted = false;
      }
      ++index_;
    }
    if (batchStopRequested()) stopped_ = true;
    return allConverted;
  }

  bool stopped() const { return stopped_; }

 private:
  std::string leafOf(const std::string& outputPath) const {
    // Needs a path made by outputPathFor with this destination. For destination "/out" and path
    // "/out/a.svs", substr(5) drops the folder and its slash and leaves "a.svs".
    return outputPath.substr(destination_.size() + 1);
  }

  // skipExisting: whether the slide's output is complete and this slide's to keep, judged
  // under its claim so that no other batch is writing it meanwhile. Any doubt (the claim busy,
  // the output another slide's) leaves the slide to convert(), which reports it.
  bool keptComplete(const BatchItem& item, const std::string& slidePath,
                    const std::string& output) const {
    std::string reason;
    if (refusal(slidePath, output, leafOf(output), &reason) != 0) return false;
    OutputClaim claim;
    if (claim.claim(destination_, leafOf(output), item.entry.name, &reason) !=
            OutputClaim::Result::kClaimed ||
        !outputsComplete(slidePath, output, item.mode))
      return false;
    // Not examined: the record is advisory, and the output stays as it is either way.
    (void)claim.recordMaker();
    return true;
  }

  // Why the slide may not write its output (a PyravertSlideCode), or 0 when it may.
  int32_t refusal(const std::string& slidePath, const std::string& outputPath,
                  const std::string& leaf, std::string* reason) const {
    // Names compare as the file system compares them (case-insensitively on Windows).
    const std::string key = platform::entryNameKey(leaf);
    if (key == platform::entryNameKey(request_.logName)) {
      *reason = "its output " + outputPath + " would replace the batch log";
      return PYRAVERT_SLIDE_OUTPUT_IS_LOG;
    }
    if (key == platform::entryNameKey(kClaimFolderName)) {
      *reason = "its output " + outputPath + " would replace the destination's claims of outputs";
      return PYRAVERT_SLIDE_OUTPUT_IS_LOG;
    }
    // The log's name with ".json" for its extension is kept for the host's results beside it.
    const auto dot = request_.logName.rfind('.');
    if (key == platform::entryNameKey(request_.logName.substr(0, dot) + ".json")) {
      *reason = "its output " + outputPath + " would replace the batch's results file";
      return PYRAVERT_SLIDE_OUTPUT_IS_LOG;
    }
    if (sameFile(slidePath, outputPath)) {
      *reason = "its output " + outputPath + " is the slide file itself";
      return PYRAVERT_SLIDE_OUTPUT_IS_SLIDE;
    }
    if (const std::string why = platform::entryNameRefusal(leaf); !why.empty()) {
      *reason = "its output " + outputPath + " cannot be made on this system: " + why;
      return PYRAVERT_SLIDE_OUTPUT_NAME_REFUSED;
    }
    if (claimed_.count(key) != 0) {
      *reason = "its output " + outputPath + " is already the output of an earlier slide of " +
                "this batch";
      return PYRAVERT_SLIDE_OUTPUT_TAKEN;
    }
    return 0;
  }

  // Why a slide file's name cannot reach it on this system ("" when it can): a name the host's
  // code page cannot write, or one Windows takes for a device or trims (nul.mvx, "a.mvx.").
  // Other entries of such names are passed over as any non-file is.
  static std::string unusableNameReason(const SlideEntry& entry) {
    if (entry.nameOutsideHostText)
      return "its name cannot be written in the host's code page (shown here as " + entry.name +
             "): rename the slide; it was not opened";
    if (!entry.regular) return "";
    if (std::string why = platform::entryNameRefusal(entry.name); !why.empty())
      return "its name cannot name a file on this system (" + why +
             "): rename the slide; it was not opened";
    return "";
  }

  // Refused as a refused output is, with its entry in the log, so that a host reading only
  // the log learns of it too.
  void refuseUnusableName(const BatchItem& item, const std::string& slidePath,
                          const std::string& reason) {
    const std::string outputPath = outputPathFor(destination_, item.entry.name, item.mode);
    const int32_t code = PYRAVERT_SLIDE_NAME_UNUSABLE;
    batchLog << "from  " << logText(slidePath) << " to " << logText(outputPath) << "    |     ";
    batchLog.endLine();
    batchLog << "error:" << code << std::endl;
    batchLog << "Using time : 0" << std::endl;
    endSlide(progressState);
    report(item, slidePath, PYRAVERT_SLIDE_FAILED, code, reason, JobReport{}, 0);
  }

  bool convert(const BatchItem& item) {
    progressState.tileCount.store(0, kRelaxed);
    progressState.tilesDone.store(0, kRelaxed);
    progressState.finished.store(false, kRelaxed);
    const std::string slidePath = inFolder(source_, item.entry.name);
    const std::string outputPath = outputPathFor(destination_, item.entry.name, item.mode);
    const std::string leaf = leafOf(outputPath);

    batchLog << "from  " << logText(slidePath) << " to " << logText(outputPath) << "    |     ";
    // On disk before the job runs: a job that fills the disk must not take the entry with it.
    batchLog.flush();
    const auto t0 = std::chrono::steady_clock::now();
    std::string refusalReason;
    int32_t refused = refusal(slidePath, outputPath, leaf, &refusalReason);
    // Held until the slide's outcome is known: no other batch touches the output meanwhile.
    OutputClaim claim;
    if (refused == 0) {
      switch (claim.claim(destination_, leaf, item.entry.name, &refusalReason)) {
        case OutputClaim::Result::kClaimed:
          break;
        case OutputClaim::Result::kBusy:
          refused = PYRAVERT_SLIDE_OUTPUT_BUSY;
          break;
        case OutputClaim::Result::kOtherSlide:
          refused = PYRAVERT_SLIDE_OUTPUT_TAKEN;
          break;
        case OutputClaim::Result::kFailed:
          refused = item.mode == kDicomMode ? static_cast<int32_t>(kDicomJobOutputFailed)
                                            : static_cast<int32_t>(kTiffJobOutputFailed);
          break;
      }
    }
    JobReport jobReport;
    std::string seriesUid;  // given by the slide's attributes
    int code = refused;
    if (refused == 0) {
      claimed_.insert(platform::entryNameKey(leaf));
      JobOptions options;
      options.verifyTiles = request_.verifyTiles;
      options.threads = request_.threads;
      options.omitLabel = request_.omitLabel;
      if (item.mode == kDicomMode && request_.slideAttributes &&
          !slideDicomAttributes(request_.dicomAttributesJson, source_, item.entry.name,
                                &options.dicomAttributesJson, &jobReport.reason)) {
        code = kDicomJobBadAttributes;  // checked before the job opens or writes anything
      } else if (seriesUid = givenSeriesUid(options.dicomAttributesJson);
                 !seriesUid.empty() && seriesUids_.count(seriesUid) != 0) {
        // A series is one slide's set: archives would merge two slides given one UID.
        code = kDicomJobBadAttributes;
        jobReport.reason = "the DICOM attributes for slide " + slidePath + " give the " +
                           "SeriesInstanceUID " + seriesUid + ", which is already the series " +
                           "of slide " + seriesUids_.at(seriesUid) + " in this batch (every set is " +
                           "a series of its own); nothing was written";
      } else {
        code = item.mode == kDicomMode
                   ? convertSlideToDicom(slidePath.c_str(), outputPath.c_str(), options, &jobReport)
                   : convertSlideToTiff(slidePath.c_str(), outputPath.c_str(), item.mode, options,
                                        &jobReport);
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Not examined: the record is advisory; the output is complete either way.
    if (code >= 0) (void)claim.recordMaker();
    if (code >= 0 && !seriesUid.empty()) seriesUids_.emplace(seriesUid, slidePath);
    // A job stopped by the host or by a change of its slide says so by its own code.
    if (code < 0 && jobReport.interrupted) {
      code = PYRAVERT_SLIDE_INTERRUPTED;
      jobReport.reason = "interrupted";
    } else if (code < 0 && jobReport.slideChanged) {
      code = PYRAVERT_SLIDE_CHANGED;
    }
    // Every failure shows in the log, an MVXF slide's too: a log without the line would pass
    // the slide off as converted to a host that parses it.
    if (code < 0) {
      batchLog.endLine();
      batchLog << "error:" << code << std::endl;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
    batchLog << "Using time : " << static_cast<unsigned long long>(ms) << std::endl;
    endSlide(progressState);

    std::string reason;
    const int32_t status = slideOutcome(item.mode, code, jobReport, &reason);
    if (refused != 0) reason = refusalReason;
    if (status == PYRAVERT_SLIDE_FAILED) {
      jobReport.outputs.clear();
      jobReport.bytesWritten = 0;
    } else if (jobReport.outputs.empty()) {
      findOutputs(outputPath, item.mode, &jobReport);
    }
    report(item, slidePath, status, code, reason, jobReport, ms);
    return code >= 0;
  }

  void report(const BatchItem& item, const std::string& slidePath, int32_t status, int32_t code,
              const std::string& reason, const JobReport& jobReport, int64_t ms) const {
    if (request_.onSlide == nullptr) return;
    std::vector<const char*> outputs;
    // These pointers refer to strings inside jobReport, so neither they nor the result built from
    // them may be used after this call returns.
    for (const std::string& path : jobReport.outputs) outputs.push_back(path.c_str());
    PyravertSlideResult result{};
    result.size = sizeof result;
    result.index = index_;
    result.count = count_;
    result.mode = item.mode;
    result.source = slidePath.c_str();
    result.status = status;
    result.code = code;
    result.reason = reason.c_str();
    result.outputs = outputs.empty() ? nullptr : outputs.data();
    result.outputCount = static_cast<int32_t>(outputs.size());
    result.missingTiles = jobReport.missingTiles;
    result.repairedTiles = jobReport.repairedTiles;
    result.bytesWritten = jobReport.bytesWritten;
    result.milliseconds = ms;
    request_.onSlide(request_.context, &result);
  }

  const BatchRequest& request_;
  const std::string source_;
  const std::string destination_;
  // Output names (inside the destination) of earlier slides, by platform::entryNameKey.
  std::set<std::string> claimed_;
  std::map<std::string, std::string> seriesUids_;  // given SeriesInstanceUID -> its slide
  int32_t index_ = 0;
  int32_t count_ = 0;
  bool stopped_ = false;  // the host asked the batch to stop: later slides were not started
};

// Closes the log on every way out of a batch.
struct LogCloser {
  ~LogCloser() {
    // Text the file never took is lost; the batch's results do not depend on the log.
    if (batchLog.is_open()) batchLog.close();
    // batchLog outlives the batch; an error state left from this one would otherwise carry over
    // into the next.
    batchLog.clear();
  }
};

int32_t runBatchLocked(const BatchRequest& request) {
  const std::string source = request.source ? request.source : "";
  const std::string destination = request.destination ? request.destination : "";
  const int32_t mode = request.mode;
  startBatch(progressState);

  if (request.checkFirst) {
    if (!folderReadable(source)) return PYRAVERT_BATCH_NO_SOURCE;
    if (!isFolder(destination)) return PYRAVERT_BATCH_NO_DESTINATION;
  }
  LogCloser closer;
  switch (batchLog.openExclusive(inFolder(destination, request.logName))) {
    case BatchLog::OpenResult::kOpened:
      break;
    case BatchLog::OpenResult::kBusy:
      return PYRAVERT_BATCH_DESTINATION_BUSY;
    case BatchLog::OpenResult::kFailed:
      // Pyravert converts without a log: every write is dropped.
      if (request.checkFirst) return PYRAVERT_BATCH_NO_LOG;
      break;
  }

  const bool convertMvx = mode != 0 && isMvxMode(mode);
  std::vector<BatchItem> items;
  std::vector<SlideEntry> mvx;
  if (request.slideNames) {
    // The caller's list, in its order; the name's ending decides the kind as in a folder.
    for (const std::string& name : *request.slideNames) {
      const auto dot = name.rfind('.');
      const std::string ending = dot == std::string::npos ? name : name.substr(dot + 1);
      if (ending == "mvx") {
        SlideEntry entry = slideFileEntry(source, name);
        if (convertMvx) items.push_back({entry, mode});
        mvx.push_back(std::move(entry));
      } else if (ending == "mvxf" && request.fluorescence != 0) {
        items.push_back({slideFileEntry(source, name), kFluorescenceMode});
      }
    }
  } else {
    mvx = listSlideFiles(source, "mvx");
    if (convertMvx)
      for (const SlideEntry& entry : mvx) items.push_back({entry, mode});
    if (request.fluorescence != 0)
      for (const SlideEntry& entry : listSlideFiles(source, "mvxf"))
        items.push_back({entry, kFluorescenceMode});
  }
  const auto slides = std::count_if(items.begin(), items.end(),
                                    [](const BatchItem& item) { return item.entry.regular; });
  progressState.fileCount.store(static_cast<int32_t>(slides), kRelaxed);

  if (mode != 0 && !convertMvx && !mvx.empty()) {
    batchLog << "mode " << mode
             << " is not a conversion mode for MVX slides (0, 1, 2, 3 or 5): " << mvx.size()
             << " MVX slide(s) not converted" << std::endl;
  }
  BatchRun run(request, source, destination);
  const bool allConverted = run.run(items);
  if (run.stopped()) return PYRAVERT_BATCH_INTERRUPTED;
  if (!allConverted) return PYRAVERT_BATCH_SLIDES_FAILED;
  return slides == 0 ? PYRAVERT_BATCH_NO_SLIDES : PYRAVERT_BATCH_OK;
}

}  // namespace

int32_t runBatch(const BatchRequest& request, int32_t* modeRecord) {
  // The batch's worker and OpenMP threads outlive it: the library stays loaded from here on.
  static const char inThisLibrary = 0;
  platform::keepModuleOf(&inThisLibrary);
  if (!beginBatch()) return PYRAVERT_BATCH_BUSY;
  if (modeRecord != nullptr) *modeRecord = request.mode;
  // Only the admitted batch routes the messages, and gives standard output back before another
  // batch can begin.
  routeMessages(request.messages);
  int32_t result = PYRAVERT_BATCH_SLIDES_FAILED;
  try {
    result = runBatchLocked(request);
  } catch (...) {
    // Nothing escapes to the host; the log keeps what was written so far and the slides not
    // reached are not converted.
  }
  routeMessages(MessageRoute{});
  endBatch();
  return result;
}

bool cancelBatch() { return requestBatchStop(); }

bool readOptions(const PyravertOptions* options, BatchRequest* request) {
  constexpr size_t kRequired = offsetof(PyravertOptions, fluorescence) + sizeof(int32_t);
  if (options == nullptr || options->size < kRequired) return false;
  // Only the caller's bytes are read; the fields it does not know keep their zero default.
  PyravertOptions known{};
  std::memcpy(&known, options, std::min<size_t>(options->size, sizeof known));
  if (known.sourceFolder == nullptr || known.destinationFolder == nullptr) return false;
  request->source = known.sourceFolder;
  request->destination = known.destinationFolder;
  request->mode = known.mode;
  request->fluorescence = known.fluorescence;
  request->verifyTiles = known.verifyTiles != 0;
  request->onSlide = known.onSlide;
  request->context = known.context;
  request->dicomAttributesJson = known.dicomAttributesJson;
  request->slideAttributes = true;
  request->omitLabel = known.omitLabel != 0;
  // A bare name: no folder part, nothing that leaves the folder. A slide of a name this
  // system cannot use otherwise (a device name) is refused on its own, not the whole batch.
  const auto bareName = [](const char* name) {
    return name != nullptr && platform::isBareName(name);
  };
  if (known.logName != nullptr && known.logName[0] != '\0') {
    if (!bareName(known.logName) || !platform::entryNameRefusal(known.logName).empty())
      return false;
    request->logName = known.logName;
  }
  if (known.slideNames != nullptr || known.slideNameCount != 0) {
    if (known.slideNameCount < 0 || (known.slideNames == nullptr && known.slideNameCount > 0))
      return false;
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(known.slideNameCount));
    for (int32_t i = 0; i < known.slideNameCount; ++i) {
      if (!bareName(known.slideNames[i])) return false;
      names.emplace_back(known.slideNames[i]);
    }
    request->slideNames = std::move(names);
  }
  if (known.threads < 0) return false;
  request->skipExisting = known.skipExisting != 0;
  request->threads = known.threads;
  switch (known.messages) {
    case PYRAVERT_MESSAGES_STANDARD_OUTPUT:
      break;
    case PYRAVERT_MESSAGES_NOWHERE:
      request->messages.target = MessageRoute::Target::kNowhere;
      break;
    case PYRAVERT_MESSAGES_CALLBACK:
      if (known.onMessage == nullptr) return false;
      request->messages = {MessageRoute::Target::kCallback, known.onMessage, known.messageContext};
      break;
    default:
      return false;
  }
  return true;
}

int queryProgress(int32_t* fileIndex, int32_t* fileCount, int32_t* percent) {
  const std::lock_guard<std::mutex> lock(progressState.turn);
  const int32_t files = progressState.fileCount.load(kRelaxed);
  const int32_t tiles = progressState.tileCount.load(kRelaxed);
  const int32_t index = progressState.fileIndex.load(kRelaxed);
  // Once every slide has ended the batch is at its end, whatever the last slide did (one
  // refused before its tiles were counted has none).
  if (files > 0 && index >= files) {
    *fileIndex = index;
    *fileCount = files;
    *percent = 100;
    return 1;
  }
  if (files == 0 || tiles == 0) return 0;
  *fileIndex = index;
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
    return inFolder(destinationFolder, ownFolder ? stem : name);
  }
  return inFolder(destinationFolder, stem + extensionFor(mode));
}

// tileCount must not be 0. The product is formed in 64 bits because tilesDone * 100 can exceed 32
// bits in a large slide.
int percentDone(int tilesDone, int tileCount, bool finished) {
  const int p = static_cast<int>(static_cast<int64_t>(tilesDone) * 100 / tileCount);
  if (finished) return p;
  // Held one below the true figure until the finished flag is set: 200 of 200 tiles gives 99, and
  // 50 of 200 gives 24. The floor keeps 1 of 200 at 0 instead of -1.
  return p - 1 > 0 ? p - 1 : 0;
}

int32_t slideOutcome(int mode, int code, const JobReport& report, std::string* reason) {
  if (code < 0) {
    *reason = report.reason.empty() ? jobFailureText(mode, code) : report.reason;
    return PYRAVERT_SLIDE_FAILED;
  }
  *reason = repairText(report);
  return reason->empty() ? PYRAVERT_SLIDE_CONVERTED : PYRAVERT_SLIDE_REPAIRED;
}

}  // namespace pyravert
