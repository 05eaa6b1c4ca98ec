// pyravert: the command-line host. Converts a folder through the library's PyravertConvert on
// the main thread, exactly as a host application does, polls GetProgress from a second thread
// to draw progress, and judges each slide by the result the library reports for it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "converter/api/pyravert.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: pyravert SOURCE DEST [--mode N|svs|tif|qptiff|dicom|none] [--fluorescence]\n"
    "                [--verify] [--dicom-attributes FILE] [--no-label]\n"
    "\n"
    "Converts every MVX slide of the folder SOURCE into the folder DEST (which must exist):\n"
    "  --mode svs|1     SVS-layout TIFF (.svs, the default)\n"
    "  --mode tif|2     the same layout in .tif\n"
    "  --mode qptiff|3  brightfield QPTIFF (.qptiff)\n"
    "  --mode dicom|5   a DICOM whole-slide-image set in a folder per slide\n"
    "  --mode none|0    MVX slides are not converted\n"
    "  --fluorescence   also convert every MVXF slide into a fluorescence QPTIFF\n"
    "  --verify         decode every whole tile before passing it through; damaged ones\n"
    "                   are re-encoded and the slide counts as repaired\n"
    "  --dicom-attributes FILE\n"
    "                   DICOM attributes for every set (mode dicom), a JSON object of\n"
    "                   keyword and value, e.g. {\"PatientID\": \"P123\"}; a file NAME.json\n"
    "                   beside a slide NAME.mvx gives that slide's own, over these\n"
    "  --no-label       leave the label image out of every output (de-identified exports)\n"
    "Each slide ends with a line OK, REPAIRED (with its missing and repaired tiles), FAILED\n"
    "(with the reason) or SKIPPED (not a regular file). The log of the batch is\n"
    "DEST/MVXTIFF.txt.\n"
    "Exit status: 0 when every slide converted (or there was none), 1 when a slide failed or\n"
    "the batch could not run (a folder missing, DEST busy with another batch, the log not\n"
    "writable), 2 for a usage error.\n";

bool parseMode(const std::string& text, int* mode) {
  struct Name {
    const char* name;
    int mode;
  } names[] = {{"none", 0}, {"svs", 1}, {"tif", 2}, {"qptiff", 3}, {"dicom", 5}};
  for (const Name& n : names)
    if (text == n.name) return *mode = n.mode, true;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  *mode = static_cast<int>(value);
  return true;
}

bool isMvxMode(int mode) { return mode == 1 || mode == 2 || mode == 3 || mode == 5; }

// The slides in the order the library converts them: MVX first, then MVXF, each in the
// folder's own order; only regular files (links followed), as the library takes them. Used
// only to name the slide that progress is about.
std::vector<std::string> slideNames(const std::string& folder, int mode, bool fluorescence) {
  std::vector<std::string> mvx, mvxf;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.rfind('.');
    const std::string ending = dot == std::string::npos ? name : name.substr(dot + 1);
    std::error_code kindError;
    if (!entry.is_regular_file(kindError)) continue;
    if (ending == "mvx") mvx.push_back(name);
    if (ending == "mvxf") mvxf.push_back(name);
  }
  std::vector<std::string> names;
  if (isMvxMode(mode)) names = mvx;
  if (fluorescence) names.insert(names.end(), mvxf.begin(), mvxf.end());
  return names;
}

std::string formatSeconds(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// Standard error belongs to the progress line and the slides' lines; one lock keeps them apart.
class ProgressView {
 public:
  ProgressView(std::vector<std::string> names, Clock::time_point start)
      : names_(std::move(names)), start_(start), terminal_(isatty(STDERR_FILENO) != 0) {}

  // Draws until stop(); runs on the poller thread.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, std::chrono::milliseconds(250));
      if (!done_) draw();
    }
    clearLine();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
  }
  // A line of its own, above the progress line.
  void print(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLine();
    std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  void clearLine() {
    if (terminal_ && drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  void draw() {
    int32_t index = 0, count = 0, percent = 0;
    if (GetProgress(&index, &count, &percent) == 0) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const double doneSlides = std::min<double>(count, index + percent / 100.0);
    std::string left = "--:--";
    if (doneSlides > 0.01) left = formatSeconds(elapsed / doneSlides * (count - doneSlides));
    const std::string name =
        index < static_cast<int32_t>(names_.size()) ? names_[static_cast<size_t>(index)] : "";
    char line[512];
    std::snprintf(line, sizeof line, "slide %d of %d  %s  %3d%%  elapsed %s  left %s",
                  std::min(index + 1, count), count, name.c_str(), percent,
                  formatSeconds(elapsed).c_str(), left.c_str());
    if (terminal_) {
      std::fprintf(stderr, "\r\033[K%s", line);
      std::fflush(stderr);
      drawn_ = true;
    } else if (index != lastIndex_ || percent / 10 != lastPercent_ / 10 ||
               elapsed - lastPrinted_ >= 10) {
      // Not a terminal: a plain line when the slide changes, every 10 percent, or every 10 s.
      std::fprintf(stderr, "%s\n", line);
      lastIndex_ = index;
      lastPercent_ = percent;
      lastPrinted_ = elapsed;
    }
  }

  std::mutex mutex_;  // guards stderr, done_ and the drawing state below
  std::condition_variable wake_;
  bool done_ = false;
  std::vector<std::string> names_;
  Clock::time_point start_;
  bool terminal_;
  bool drawn_ = false;
  int lastIndex_ = -1;
  int lastPercent_ = -100;
  double lastPrinted_ = 0;
};

struct Summary {
  int converted = 0;  // OK or REPAIRED
  int failed = 0;
  int skipped = 0;
  long long missingTiles = 0;
  long long repairedTiles = 0;
  ProgressView* view = nullptr;
};

// What the slide became: its file, or its DICOM folder and how many files the set has.
std::string outputText(const PyravertSlideResult& r) {
  if (r.outputCount <= 0 || r.outputs == nullptr) return "(no output listed)";
  if (r.mode != 5) return r.outputs[0];
  return fs::path(r.outputs[0]).parent_path().string() + " (" + std::to_string(r.outputCount) +
         " files)";
}

// Called by the library on this (the main) thread as each slide ends.
void onSlide(void* context, const PyravertSlideResult* r) {
  auto* summary = static_cast<Summary*>(context);
  const std::string source = r->source ? r->source : "";
  const std::string reason = r->reason ? r->reason : "";
  char time[48];
  std::snprintf(time, sizeof time, "%lld ms", static_cast<long long>(r->milliseconds));
  std::string line;
  switch (r->status) {
    case PYRAVERT_SLIDE_CONVERTED:
      ++summary->converted;
      line = "  OK        " + source + " -> " + outputText(*r) + "  (" + time + ")";
      break;
    case PYRAVERT_SLIDE_REPAIRED:
      ++summary->converted;
      line = "  REPAIRED  " + source + " -> " + outputText(*r) + "  (" +
             std::to_string(r->missingTiles) + " missing, " + std::to_string(r->repairedTiles) +
             " repaired tiles; " + time + ")";
      break;
    case PYRAVERT_SLIDE_SKIPPED:
      ++summary->skipped;
      line = "  SKIPPED   " + source + ": " + reason;
      break;
    default:
      ++summary->failed;
      line = "  FAILED    " + source + ": " + reason + " (code " + std::to_string(r->code) + ")";
      break;
  }
  summary->missingTiles += r->missingTiles;
  summary->repairedTiles += r->repairedTiles;
  summary->view->print(line);
}

// The words for a batch that did not run; empty for the results that describe slides.
std::string batchFailure(int32_t result, const std::string& source,
                         const std::string& destination) {
  switch (result) {
    case PYRAVERT_BATCH_NO_SOURCE:
      return "source folder " + source + " does not exist or cannot be read";
    case PYRAVERT_BATCH_NO_DESTINATION:
      return "destination folder " + destination + " does not exist (create it first)";
    case PYRAVERT_BATCH_NO_LOG:
      return "the batch log " + destination +
             "/MVXTIFF.txt cannot be created (it must be a regular file, not a link); " +
             "nothing converted";
    case PYRAVERT_BATCH_DESTINATION_BUSY:
      return "another batch is converting into " + destination + " (it holds " + destination +
             "/MVXTIFF.txt); nothing done";
    case PYRAVERT_BATCH_BUSY:
      return "another batch runs in this process; nothing done";
    case PYRAVERT_BATCH_BAD_OPTIONS:
      return "the library refused the options";
    default:
      return "";
  }
}

// The text of the --dicom-attributes file; false, with the reason on standard error, when it
// cannot be read.
bool readAttributeFile(const char* path, std::string* text) {
  std::error_code error;
  if (path == nullptr || !fs::is_regular_file(path, error)) {
    std::fprintf(stderr, "pyravert: --dicom-attributes needs a JSON file, not %s\n",
                 path ? path : "nothing");
    return false;
  }
  constexpr std::uintmax_t kLargest = 1u << 20;  // attributes are a few hundred bytes
  if (fs::file_size(path, error) > kLargest || error) {
    std::fprintf(stderr, "pyravert: --dicom-attributes %s is larger than 1 MiB\n", path);
    return false;
  }
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "pyravert: cannot read %s: %s\n", path, std::strerror(errno));
    return false;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);  // read only: the close tells nothing more
  if (failed) std::fprintf(stderr, "pyravert: cannot read %s\n", path);
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int mode = 1;
  bool fluorescence = false;
  bool verify = false;
  bool noLabel = false;
  std::string dicomAttributes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("pyravert %s\n", PYRAVERT_VERSION);
      return 0;
    }
    if (arg == "--fluorescence") {
      fluorescence = true;
    } else if (arg == "--verify") {
      verify = true;
    } else if (arg == "--no-label") {
      noLabel = true;
    } else if (arg == "--dicom-attributes") {
      // The library parses and checks the text; here it is only read.
      if (i + 1 >= argc || !readAttributeFile(argv[i + 1], &dicomAttributes)) return kExitUsage;
      ++i;
    } else if (arg == "--mode") {
      if (i + 1 >= argc || !parseMode(argv[i + 1], &mode)) {
        std::fprintf(stderr,
                     "pyravert: --mode needs one of svs, tif, qptiff, dicom, none or a number\n");
        return kExitUsage;
      }
      ++i;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "pyravert: unknown option %s\n%s", arg.c_str(), kUsage);
      return kExitUsage;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string source = positional[0];
  const std::string destination = positional[1];
  if (mode != 0 && !isMvxMode(mode))
    std::fprintf(stderr, "pyravert: mode %d converts no MVX slide (0, 1, 2, 3 or 5)\n", mode);

  const auto start = Clock::now();
  ProgressView view(slideNames(source, mode, fluorescence), start);
  Summary summary;
  summary.view = &view;
  std::thread poller([&] { view.run(); });

  PyravertOptions options{};
  options.size = sizeof options;
  options.sourceFolder = source.c_str();
  options.destinationFolder = destination.c_str();
  options.mode = mode;
  options.fluorescence = fluorescence ? 1 : 0;
  options.verifyTiles = verify ? 1 : 0;
  options.dicomAttributesJson = dicomAttributes.c_str();
  options.omitLabel = noLabel ? 1 : 0;
  options.onSlide = onSlide;
  options.context = &summary;
  const int32_t result = PyravertConvert(&options);

  view.stop();
  poller.join();
  const std::string failure = batchFailure(result, source, destination);
  if (!failure.empty()) {
    std::fprintf(stderr, "pyravert: %s\n", failure.c_str());
    return kExitFailed;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr,
               "%d slide(s) converted, %d failed, %d skipped; %lld missing and %lld repaired "
               "tile(s); %s total\n",
               summary.converted, summary.failed, summary.skipped, summary.missingTiles,
               summary.repairedTiles, formatSeconds(seconds).c_str());
  return summary.failed > 0 || result == PYRAVERT_BATCH_SLIDES_FAILED ? kExitFailed : 0;
}
