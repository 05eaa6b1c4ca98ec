// pyravert: the command-line host. Converts a folder (or one slide) through the library's
// PyravertConvert on the main thread, exactly as a host application does, polls GetProgress
// from a second thread to draw progress, judges each slide by the result the library reports
// for it, and keeps the batch's results file in the destination. SIGINT and SIGTERM (Ctrl-C,
// Ctrl-Break and the console's close on Windows) are taken by a thread of their own that
// cancels the batch, so that the batch still ends with its summary, log and results.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "converter/api/pyravert.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "tools/pyravert/batch_results.h"
#include "tools/pyravert/cli_attributes.h"
#include "tools/pyravert/cli_options.h"
#include "tools/pyravert/cli_progress.h"
#include "tools/pyravert/report.h"
#include "tools/pyravert/slide_plan.h"

namespace {

namespace fs = std::filesystem;
namespace cli = pyravert::cli;
namespace platform = pyravert::platform;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A line of the command's own on standard error: everything in it that came from a name, a
// path, a reason or a file is shown by printable(), so no name can forge or hide a line.
void complain(const std::string& message) {
  const std::string line = "pyravert: " + cli::printable(message) + "\n";
  std::fputs(line.c_str(), stderr);
}

constexpr const char* kUsage =
    "usage: pyravert [OPTION]... [--] SOURCE DEST\n"
    "       pyravert report SOURCE DEST [--json] [--html FILE]   (pyravert report --help)\n"
    "       pyravert -V | --version | -h | --help\n"
    "\n"
    "Converts every slide of the folder SOURCE, or the one slide file SOURCE, into the\n"
    "folder DEST (which must exist). MVX slides (.mvx) take the mode:\n"
    "  --mode svs|1     SVS-layout TIFF (.svs, the default)\n"
    "  --mode tif|2     the same layout in .tif\n"
    "  --mode qptiff|3  brightfield QPTIFF (.qptiff)\n"
    "  --mode dicom|5   a DICOM whole-slide-image set in a folder per slide\n"
    "  --mode none|0    MVX slides are not converted (needs --fluorescence)\n"
    "Options (a value after a space or \"=\", as --mode tif or --mode=tif; \"--\" ends the\n"
    "options, so that a SOURCE or DEST beginning with \"-\" can follow it):\n"
    "  --fluorescence   also convert every MVXF slide (.mvxf) into a fluorescence QPTIFF\n"
    "  --verify         decode every whole tile before passing it through; damaged ones\n"
    "                   are re-encoded and the slide counts as repaired (modes svs, tif\n"
    "                   and dicom: only they pass tiles through)\n"
    "  --dicom-attributes FILE\n"
    "                   DICOM attributes for every set (mode dicom only), a JSON object of\n"
    "                   keyword and value, e.g. {\"PatientID\": \"P123\"}; a file NAME.json\n"
    "                   beside a slide NAME.mvx gives that slide's own, over these\n"
    "  --no-label       leave the label and the macro (which shows the label) out of\n"
    "                   every output, for de-identified exports; the thumbnail stays\n"
    "  --skip-existing  skip a slide whose outputs are complete in DEST already\n"
    "  --threads N      at most N threads fetch, decode and encode tiles (default: the\n"
    "                   jobs' own choice)\n"
    "  --shard I/N      convert only part I (0 to N-1) of N: the slides sorted by name,\n"
    "                   dealt out in turn, so N tasks together convert each slide once\n"
    "  --shard slurm    I and N from the job array (SLURM_ARRAY_TASK_ID, _COUNT, _MIN)\n"
    "  -q, --quiet      print only failures and the summary\n"
    "  --json           print the batch's results as one JSON document on standard output\n"
    "  -V, --version    print the version and exit\n"
    "  -h, --help       print this help and exit\n"
    "Options by mode: --dicom-attributes applies to mode dicom only, --verify to modes\n"
    "svs, tif and dicom, and mode none needs --fluorescence; every other option applies to\n"
    "every mode. An option given where it does nothing is a usage error.\n"
    "Before the first slide the --dicom-attributes FILE and, in mode dicom, the NAME.json\n"
    "of every slide the run converts are read and checked (a regular file of at most 1 MiB,\n"
    "UTF-8, JSON; a syntax error is named by file, line and column): a problem is a usage\n"
    "error and nothing is written. The values are checked per slide as its set is made.\n"
    "The progress line's time left is estimated from the work left: the bytes of the\n"
    "slides not yet converted and the tiles left of the current one, at the rate so far.\n"
    "Each slide ends with a line OK, REPAIRED (with its missing and repaired tiles and why),\n"
    "FAILED (with the reason) or SKIPPED (not a regular file, or complete already). The\n"
    "batch's log is DEST/MVXTIFF.txt and its results DEST/MVXTIFF.json (a shard's:\n"
    "DEST/MVXTIFF.shard-I-of-N.txt and .json).\n"
    "Exit status: 0 when every slide converted (or was skipped); 1 when a slide failed, no\n"
    "slide was found, or the batch could not run (a folder missing, DEST busy with another\n"
    "batch, the log or results not writable); 2 for a usage error (one line that names the\n"
    "problem, also a mode that converts none of the slides given); 130 after SIGINT\n"
    "(Ctrl-C), 143 after SIGTERM: the slide being converted stops and is recorded FAILED\n"
    "\"interrupted\", the slides after it are not started, and the results say\n"
    "\"interrupted\": true; a second signal ends the command at once.\n";

// Rounds to the nearest second and shows hours only from 3600 on: 59.6 gives "1:00" and 3725 gives
// "1:02:05".
std::string formatSeconds(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// The line cut to the terminal's width, less one column: a line that wraps cannot be taken
// back with a carriage return, and would leave its first rows on the screen.
std::string fitToWidth(const std::string& line, int columns) {
  // Bytes stand in for columns, so a name with multi-byte characters may be cut earlier than it
  // had to be. A terminal of 80 columns keeps at most 79 bytes.
  if (columns <= 1 || static_cast<int>(line.size()) < columns) return line;
  // Cut at a character boundary (UTF-8 continuation bytes are 10xxxxxx).
  size_t end = static_cast<size_t>(columns - 1);
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

// Standard error belongs to the progress line and the slides' lines; one lock keeps them apart.
class ProgressView {
 public:
  // names and work: the slides as GetProgress counts them, and each one's size in bytes.
  ProgressView(std::vector<std::string> names, std::vector<int64_t> work, Clock::time_point start,
               bool show)
      : names_(std::move(names)),
        timeLeft_(std::move(work)),
        start_(start),
        terminal_(platform::standardErrorIsTerminal()),
        show_(show) {}

  // Draws until stop(); runs on the poller thread. tick runs at each redraw, outside the lock.
  void run(const std::function<void()>& tick) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, std::chrono::milliseconds(250));
      if (done_) break;
      if (show_) draw();
      lock.unlock();
      tick();
      lock.lock();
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
  // A line of its own, above the progress line; names in it are shown by printable().
  void print(const std::string& line) {
    const std::string shown = cli::printable(line) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    clearLine();
    std::fputs(shown.c_str(), stderr);
  }
  // The slide named `name` ended without being converted: no longer work of the batch's.
  void leaveOut(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it != names_.end()) timeLeft_.leaveOut(static_cast<size_t>(it - names_.begin()));
  }
  // Leaves the line the progress was drawn on, so that what follows starts a line of its own.
  void endLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLine();
  }

 private:
  void clearLine() {
    if (terminal_ && drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  void draw() {
    int32_t index = 0, count = 0, percent = 0;
    // Once the last slide has ended (index == count) there is no slide left to show.
    if (GetProgress(&index, &count, &percent) == 0 || index >= count) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const std::optional<double> seconds = timeLeft_.estimate(elapsed, index, percent);
    const std::string left = seconds ? formatSeconds(*seconds) : "--:--";
    const std::string name = index < static_cast<int32_t>(names_.size())
                                 ? cli::printable(names_[static_cast<size_t>(index)])
                                 : "";
    char head[160];
    std::snprintf(head, sizeof head, "slide %d of %d  %3d%%  elapsed %s  left %s  ", index + 1,
                  count, percent, formatSeconds(elapsed).c_str(), left.c_str());
    const std::string line = head + name;
    if (terminal_) {
      std::fprintf(stderr, "\r\033[K%s", fitToWidth(line, platform::terminalColumns()).c_str());
      std::fflush(stderr);
      drawn_ = true;
    } else if (index != lastIndex_ || percent / 10 != lastPercent_ / 10) {
      // Not a terminal: a plain line when the slide changes or passes a tenth, no more.
      std::fprintf(stderr, "%s\n", line.c_str());
      lastIndex_ = index;
      lastPercent_ = percent;
    }
  }

  std::mutex mutex_;  // guards stderr, done_ and the drawing state below
  std::condition_variable wake_;
  bool done_ = false;
  std::vector<std::string> names_;
  cli::TimeLeft timeLeft_;
  Clock::time_point start_;
  bool terminal_;
  bool show_;
  bool drawn_ = false;
  // These two start at values no real progress has, so the first plain line is printed at once
  // when standard error is not a terminal.
  int lastIndex_ = -1;
  int lastPercent_ = -100;
};

// SIGINT and SIGTERM (platform::Interrupts), taken by one thread. They are taken over in the
// main thread before any other thread starts, so every thread (the library's too) leaves them
// to the watcher. The first asks the batch to stop (PyravertCancel); the batch then ends as
// usual and the command exits 128 + the signal. A second ends the process at once. stop()
// wakes the watcher's wait to end it.
class SignalWatcher {
 public:
  // Call before any thread starts.
  static void takeOver() { platform::Interrupts::takeOver(); }

  SignalWatcher() : signal_(alreadyPending()), thread_([this] { watch(); }) {}
  ~SignalWatcher() { stop(); }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Ends the watcher.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    platform::Interrupts::wake();
    thread_.join();
  }

  // The first SIGINT or SIGTERM received, 0 before any.
  int received() const { return signal_.load(); }

  // The batch is about to run: false (and nothing starts) when a signal came already. From
  // here on a signal cancels the batch.
  bool beginBatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signal_.load() != 0) return false;
    converting_ = true;
    return true;
  }
  void endBatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    converting_ = false;
  }
  // Where the first signal's notice goes while the progress line is drawn; null to stop.
  void setView(ProgressView* view) {
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = view;
  }
  // A signal that came after beginBatch() but before the library counted the batch as
  // running found no batch to cancel; the progress thread and each slide's end ask again.
  void cancelAgainIfMissed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signal_.load() != 0 && converting_ && !cancelled_) cancelled_ = PyravertCancel() != 0;
  }

 private:
  // A SIGINT or SIGTERM that came before the watcher started (pending at start, even inherited
  // blocked from a parent), taken now so that it is known before anything is converted; 0 for
  // none. The watcher's thread then reports it like any first signal.
  static int alreadyPending() { return platform::Interrupts::takePending(); }

  void watch() {
    if (const int early = signal_.load(); early != 0) notice(early);
    for (;;) {
      const int number = platform::Interrupts::wait();
      if (number == platform::kNoInterrupt) {
        // Only stop()'s wake ends the watcher.
        if (stopping_.load()) return;
        continue;
      }
      if (signal_.load() != 0) {
        // The second: at once, leaving what the library removes on its next run.
        static constexpr char kAtOnce[] = "\npyravert: interrupted again: exiting at once\n";
        // Standard error is unbuffered: the line is out before the exit. Nothing to do if not.
        (void)std::fwrite(kAtOnce, 1, sizeof kAtOnce - 1, stderr);
        platform::exitNow(128 + number);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      signal_.store(number);
      if (converting_) cancelled_ = PyravertCancel() != 0;
      noticeLocked(number);
    }
  }

  void notice(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    noticeLocked(number);
  }
  // Said at once: the batch may take a run of tiles to stop, and the user may press again.
  void noticeLocked(int number) {
    const std::string text =
        std::string(number == platform::kInterruptSignal ? "SIGINT" : "SIGTERM") +
        ": stopping at the next run of tiles (a second signal exits at "
        "once)";
    try {
      if (view_ != nullptr)
        view_->print("pyravert: " + text);
      else
        complain(text);
    } catch (...) {
      // Out of memory for the line: the batch stops all the same.
    }
  }

  std::mutex mutex_;  // guards converting_, cancelled_, view_ and the first store to signal_
  ProgressView* view_ = nullptr;
  bool converting_ = false;
  bool cancelled_ = false;
  std::atomic<int> signal_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: it starts once the members above are made
};

int64_t fileSize(const std::string& path) {
  platform::FileInfo info;
  return platform::pathInfo(path, &info) ? info.size : 0;
}

std::string absolute(const std::string& path) {
  std::error_code error;
  fs::path p = fs::absolute(path, error).lexically_normal();
  if (error) return path;
  std::string text = p.string();
  while (text.size() > 1 && platform::isPathSeparator(text.back())) text.pop_back();
  return text;
}

struct Run {
  explicit Run(const std::string& destination, const std::string& resultsName)
      : resultsFile(destination, resultsName) {}

  ProgressView* view = nullptr;
  SignalWatcher* signals = nullptr;
  bool quiet = false;
  int converted = 0;  // OK or REPAIRED
  int failed = 0;
  int skipped = 0;
  long long missingTiles = 0;
  long long repairedTiles = 0;
  cli::BatchResults results;
  cli::ResultsFile resultsFile;
  std::string resultsError;     // the first failure to write the results file
  int expected = 0;             // slides handed to the library
  int32_t count = 0;            // slides in the batch, as the library counts them
  bool stoppedInSlide = false;  // the last slide reported is the one the interrupt stopped

  // mayReplace: the batch's log is still held, so the file under the results name is this
  // batch's to write whole again if it was removed or replaced.
  void saveResults(bool mayReplace) {
    std::string error;
    if (!resultsFile.save(results, mayReplace, &error) && resultsError.empty()) {
      resultsError = error;
      view->print("pyravert: the results file cannot be written: " + error);
    }
  }
  void finish() {
    cli::markEnded(&results, std::chrono::system_clock::now());
    results.complete = true;
  }
  void interrupted() {
    cli::markEnded(&results, std::chrono::system_clock::now());
    results.complete = false;
    results.interrupted = true;
  }
  // The slide the interrupt stopped at, 1-based: the one it stopped, or the first not reached.
  int stoppedAt() const {
    const int reported = static_cast<int>(results.slides.size());
    const int total = count > 0 ? count : expected;
    return std::max(1, std::min(total, stoppedInSlide ? reported : reported + 1));
  }
};

// What the slide became: its file, or its DICOM folder and how many files the set has.
std::string outputText(const PyravertSlideResult& r) {
  if (r.outputCount <= 0 || r.outputs == nullptr || r.outputs[0] == nullptr)
    return "(no output listed)";
  if (r.mode != 5) return r.outputs[0];
  return fs::path(r.outputs[0]).parent_path().string() + " (" + std::to_string(r.outputCount) +
         " files)";
}

void reportSlide(Run* run, const PyravertSlideResult* r) {
  const std::string source = r->source ? r->source : "";
  const std::string reason = r->reason ? r->reason : "";
  char time[48];
  std::snprintf(time, sizeof time, "%lld ms", static_cast<long long>(r->milliseconds));
  std::string line;
  bool failure = false;
  switch (r->status) {
    case PYRAVERT_SLIDE_CONVERTED:
      ++run->converted;
      line = "  OK        " + source + " -> " + outputText(*r) + "  (" + time + ")";
      break;
    case PYRAVERT_SLIDE_REPAIRED:
      ++run->converted;
      // The reason also names what was left out or made anew besides the tiles.
      line = "  REPAIRED  " + source + " -> " + outputText(*r) + "  (" +
             std::to_string(r->missingTiles) + " missing, " + std::to_string(r->repairedTiles) +
             " repaired tiles; " + time + "): " + reason;
      break;
    case PYRAVERT_SLIDE_SKIPPED:
      ++run->skipped;
      line = "  SKIPPED   " + source + ": " + reason;
      break;
    default:
      ++run->failed;
      failure = true;
      line = "  FAILED    " + source + ": " + reason + " (code " + std::to_string(r->code) + ")";
      break;
  }
  run->missingTiles += r->missingTiles;
  run->repairedTiles += r->repairedTiles;
  run->count = r->count;
  if (!run->quiet || failure) run->view->print(line);
  if (r->status != PYRAVERT_SLIDE_CONVERTED && r->status != PYRAVERT_SLIDE_REPAIRED)
    run->view->leaveOut(fs::path(source).filename().string());

  cli::SlideRecord record;
  record.source = absolute(source);
  record.name = fs::path(source).filename().string();
  record.mode = r->mode;
  record.status = cli::statusName(r->status);
  record.code = r->code;
  record.reason = reason;
  for (int32_t i = 0; i < r->outputCount && r->outputs != nullptr; ++i) {
    const std::string path = r->outputs[i] ? r->outputs[i] : "";
    record.outputs.push_back({absolute(path), fileSize(path)});
  }
  record.missingTiles = r->missingTiles;
  record.repairedTiles = r->repairedTiles;
  record.bytesIn = fileSize(source);
  record.bytesWritten = r->bytesWritten;
  record.milliseconds = r->milliseconds;
  run->results.slides.push_back(std::move(record));
  // The slide an interrupt stopped is the batch's last: it ends here, while its log is held,
  // as does the last slide's entry.
  if (r->code == PYRAVERT_SLIDE_INTERRUPTED) {
    run->stoppedInSlide = true;
    run->interrupted();
  } else if (r->index + 1 >= r->count) {
    run->finish();
  }
  run->saveResults(true);
}

void sayUnrecorded(Run* run, const char* why) noexcept {
  try {
    run->view->print(std::string("pyravert: a slide's result could not be recorded: ") + why);
  } catch (...) {
    // Out of memory even for the line: the summary still counts the slide.
  }
}

// Called by the library on this (the main) thread as each slide ends. Nothing may leave it:
// an exception would stop the batch inside the library.
void onSlide(void* context, const PyravertSlideResult* r) noexcept {
  auto* run = static_cast<Run*>(context);
  try {
    run->signals->cancelAgainIfMissed();
    reportSlide(run, r);
  } catch (const std::exception& error) {
    sayUnrecorded(run, error.what());
  } catch (...) {
    sayUnrecorded(run, "an unknown error");
  }
}

// The words for a batch that did not run; empty for the results that describe slides.
std::string batchFailure(int32_t result, const std::string& source, const std::string& destination,
                         const std::string& logName) {
  switch (result) {
    case PYRAVERT_BATCH_NO_SOURCE:
      return "source folder " + source + " does not exist or cannot be read";
    case PYRAVERT_BATCH_NO_DESTINATION:
      return "destination folder " + destination + " does not exist (create it first)";
    case PYRAVERT_BATCH_NO_LOG:
      return "the batch log " + platform::joinPath(destination, logName) +
             " cannot be created or used (a log is a regular file with no other name, not a link, "
             "and one that exists must be a log); nothing converted";
    case PYRAVERT_BATCH_DESTINATION_BUSY:
      return "another batch is converting into " + destination + " (it holds " +
             platform::joinPath(destination, logName) + "); nothing done";
    case PYRAVERT_BATCH_BUSY:
      return "another batch runs in this process; nothing done";
    case PYRAVERT_BATCH_BAD_OPTIONS:
      return "the library refused the options";
    default:
      return "";
  }
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (const std::string& text : platform::environmentEntries()) {
    const auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

// A usage error: one line naming the problem, one pointing at the help; nothing is written.
int usageError(const std::string& message) {
  const std::string text = cli::usageErrorText("pyravert", message);
  std::fputs(text.c_str(), stderr);
  return kExitUsage;
}

// The conversion command; `signals` holds SIGINT and SIGTERM from its start.
int convertCommand(int argc, char** argv, SignalWatcher& signals) {
  cli::CommandLine options;
  {
    std::string problem;
    if (!cli::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), environment(),
                               &options, &problem))
      return usageError(problem);
  }
  if (options.action == cli::CommandLine::Action::kHelp) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.action == cli::CommandLine::Action::kVersion) {
    std::printf("pyravert %s\n", PYRAVERT_VERSION);
    return 0;
  }
  const int mode = options.mode;
  const bool fluorescence = options.fluorescence;
  const bool json = options.json;
  const std::optional<cli::Shard>& shard = options.shard;
  // The library parses the text again and checks its values; here it is read and its syntax
  // checked, so that a typo stops the run before anything is written.
  std::string dicomAttributes;
  if (options.dicomAttributes) {
    std::string problem;
    if (!cli::readAttributeFile(*options.dicomAttributes, &dicomAttributes, &problem) ||
        !cli::checkAttributeText(*options.dicomAttributes, dicomAttributes, &problem))
      return usageError("--dicom-attributes: " + problem);
  }
  const std::string sourceArg = options.operands[0];
  const std::string destination = options.operands[1];

  // SOURCE: a folder, or one slide file (its folder and name).
  std::string folder = sourceArg;
  std::vector<std::string> names;
  // Slides no path reaches (Windows: named outside the code page): not converted, so the
  // batch cannot end as a success.
  std::vector<std::string> unreachable;
  platform::FileInfo info;
  if (platform::pathInfo(sourceArg, &info) && info.kind != platform::Kind::kFolder) {
    const fs::path path(sourceArg);
    const std::string name = path.filename().string();
    if (!cli::isMvxName(name) && !cli::isMvxfName(name))
      return usageError(sourceArg + " is neither a folder nor a slide (.mvx or .mvxf)");
    folder = path.has_parent_path() ? path.parent_path().string() : ".";
    names.push_back(name);
  } else {
    std::string error;
    if (!cli::listSlideNames(sourceArg, &names, &error, &unreachable)) {
      complain("source folder " + sourceArg + " does not exist or cannot be read (" + error + ")");
      return kExitFailed;
    }
    for (const std::string& name : unreachable)
      complain("not converted: " + name +
               " is named outside the system's code page (no path reaches it)");
  }
  if (!platform::pathInfo(destination, &info) || info.kind != platform::Kind::kFolder) {
    complain("destination folder " + destination + " does not exist (create it first)");
    return kExitFailed;
  }
  const std::vector<std::string> selected = cli::selectSlides(names, mode, fluorescence);
  if (names.empty()) {
    complain("no slides (.mvx or .mvxf) found in " + sourceArg);
    if (!json) return kExitFailed;
  } else if (selected.empty()) {
    const auto mvxf = std::count_if(names.begin(), names.end(), cli::isMvxfName);
    const auto mvx = static_cast<long>(names.size()) - mvxf;
    std::string why = sourceArg + " holds " + std::to_string(mvx) + " MVX and " +
                      std::to_string(mvxf) + " MVXF slide(s): ";
    if (mvx == 0)
      why += "--mode " + std::string(cli::modeName(mode)) +
             " converts MVX slides only; add --fluorescence to convert MVXF slides";
    else
      why += "--mode none converts no MVX slide; give --mode svs, tif, qptiff or dicom";
    return usageError(why);
  }
  const std::vector<std::string> part =
      cli::shardPart(selected, mode, shard.value_or(cli::Shard{}));

  // The slides the library will open (it passes over the rest as skipped), and their sizes:
  // the work the time left is estimated from.
  std::vector<std::string> progressNames;
  std::vector<int64_t> work;
  for (const std::string& name : part) {
    platform::FileInfo slide;
    if (platform::pathInfo(platform::joinPath(folder, name), &slide) &&
        slide.kind == platform::Kind::kFile) {
      progressNames.push_back(name);
      work.push_back(slide.size);
    }
  }
  // In mode dicom each MVX slide's own attribute file joins the batch's: checked before any
  // slide, like the batch's file.
  if (mode == 5) {
    std::vector<std::string> dicomSlides;
    std::copy_if(progressNames.begin(), progressNames.end(), std::back_inserter(dicomSlides),
                 cli::isMvxName);
    std::string problem;
    if (!cli::checkSlideAttributeFiles(folder, dicomSlides, &problem)) return usageError(problem);
  }

  const auto start = Clock::now();
  Run run(destination, cli::resultsFileName(shard));
  run.signals = &signals;
  run.quiet = options.quiet;
  run.expected = static_cast<int>(part.size());
  run.results.pyravert = PYRAVERT_VERSION;
  run.results.source = absolute(sourceArg);
  run.results.destination = absolute(destination);
  run.results.mode = mode;
  run.results.fluorescence = fluorescence;
  run.results.shard = shard;
  cli::markStarted(&run.results, std::chrono::system_clock::now());
  const std::string logName = cli::logFileName(shard);

  ProgressView view(progressNames, std::move(work), start, !options.quiet);
  run.view = &view;
  signals.setView(&view);
  // The view goes before the watcher: it must not print through it after this function.
  struct Unset {
    SignalWatcher& signals;
    ~Unset() { signals.setView(nullptr); }
  } unset{signals};

  int32_t result = PYRAVERT_BATCH_NO_SLIDES;
  bool ran = false;  // the library was called: its log was held while the results were written
  if (!part.empty() && signals.beginBatch()) {
    std::vector<const char*> slideNames;
    for (const std::string& name : part) slideNames.push_back(name.c_str());
    PyravertOptions batch{};
    batch.size = sizeof batch;
    batch.sourceFolder = folder.c_str();
    batch.destinationFolder = destination.c_str();
    batch.mode = mode;
    batch.fluorescence = fluorescence ? 1 : 0;
    batch.verifyTiles = options.verify ? 1 : 0;
    batch.dicomAttributesJson = dicomAttributes.c_str();
    batch.omitLabel = options.noLabel ? 1 : 0;
    batch.onSlide = onSlide;
    batch.context = &run;
    batch.logName = logName.c_str();
    batch.slideNames = slideNames.data();
    batch.slideNameCount = static_cast<int32_t>(slideNames.size());
    batch.skipExisting = options.skipExisting ? 1 : 0;
    batch.threads = options.threads;
    // The libraries' own lines go nowhere: standard output carries only this command's JSON
    // document, and standard error only its progress and outcomes.
    batch.messages = PYRAVERT_MESSAGES_NOWHERE;

    // Stopped and joined however this block is left.
    struct Poller {
      ProgressView& view;
      std::thread thread;
      ~Poller() {
        view.stop();
        thread.join();
      }
    } poller{view, std::thread([&] { view.run([&] { signals.cancelAgainIfMissed(); }); })};
    result = PyravertConvert(&batch);
    ran = true;
    signals.endBatch();
  } else if (part.empty() && !names.empty()) {
    complain("shard " + std::to_string(shard ? shard->index : 0) + " of " +
             std::to_string(shard ? shard->count : 1) + " has no slide (the batch has " +
             std::to_string(selected.size()) + ")");
  }
  view.endLine();

  const std::string failure = batchFailure(result, folder, destination, logName);
  if (!failure.empty()) {
    complain(failure);
    return kExitFailed;
  }
  const int signal = signals.received();
  const bool interrupted = result == PYRAVERT_BATCH_INTERRUPTED || (signal != 0 && !ran);
  if (interrupted) {
    if (!run.results.interrupted) {
      // Stopped between two slides (no slide of it was stopped), or before it started.
      run.interrupted();
      // Only a file this batch wrote is brought up to date: its log is no longer held, and
      // another batch may have started into DEST since.
      if (ran && !run.results.slides.empty()) run.saveResults(false);
    }
  } else if (!run.results.complete) {
    // A batch that ended before its last slide (or had none): what it did is all there is.
    run.finish();
    if (ran) run.saveResults(false);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr,
               "%d slide(s) converted, %d failed, %d skipped; %lld missing and %lld repaired "
               "tile(s); %s total\n",
               run.converted, run.failed + static_cast<int>(unreachable.size()), run.skipped,
               run.missingTiles, run.repairedTiles, formatSeconds(seconds).c_str());
  if (interrupted)
    complain("interrupted at slide " + std::to_string(run.stoppedAt()) + " of " +
             std::to_string(run.count > 0 ? run.count : run.expected));
  else if (signal != 0)
    complain("interrupted as the batch ended: every slide has its result");
  if (json) {
    const std::string text = cli::resultsText(run.results);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (signal != 0) return 128 + signal;
  if (names.empty()) return kExitFailed;
  const bool slidesFailed = run.failed > 0 || result == PYRAVERT_BATCH_SLIDES_FAILED ||
                            static_cast<int>(run.results.slides.size()) < run.expected ||
                            !unreachable.empty();
  return slidesFailed || !run.resultsError.empty() ? kExitFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "report") == 0)
    return pyravert::report::RunReport(argc - 1, argv + 1);
  // Before any thread starts, so that every thread leaves the interrupts to the watcher.
  SignalWatcher::takeOver();
  try {
    SignalWatcher signals;
    return convertCommand(argc, argv, signals);
  } catch (const std::exception& error) {
    complain(std::string("stopped by an error of its own: ") + error.what());
  } catch (...) {
    complain("stopped by an error of its own");
  }
  return kExitFailed;
}
