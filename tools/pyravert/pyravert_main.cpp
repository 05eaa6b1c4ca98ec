// pyravert: the command-line host. Calls the library's Pyravert on the main thread, exactly
// as a host application does, and polls GetProgress from a second thread to draw progress.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "converter/api/pyravert.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: pyravert SOURCE DEST [--mode N|svs|tif|qptiff|dicom|none] [--fluorescence]\n"
    "\n"
    "Converts every MVX slide of the folder SOURCE into the folder DEST (which must exist):\n"
    "  --mode svs|1     SVS-layout TIFF (.svs, the default)\n"
    "  --mode tif|2     the same layout in .tif\n"
    "  --mode qptiff|3  brightfield QPTIFF (.qptiff)\n"
    "  --mode dicom|5   a DICOM whole-slide-image set in a folder per slide\n"
    "  --mode none|0    MVX slides are not converted\n"
    "  --fluorescence   also convert every MVXF slide into a fluorescence QPTIFF\n"
    "The log of the batch is DEST/MVXTIFF.txt.\n";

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

// The slides in the order the library converts them: MVX first, then MVXF, each in the
// folder's own order.
std::vector<std::string> slideNames(const std::string& folder, int mode, bool fluorescence) {
  std::vector<std::string> mvx, mvxf;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.rfind('.');
    const std::string ending = dot == std::string::npos ? name : name.substr(dot + 1);
    if (ending == "mvx") mvx.push_back(name);
    if (ending == "mvxf") mvxf.push_back(name);
  }
  std::vector<std::string> names;
  if (mode == 1 || mode == 2 || mode == 3 || mode == 5) names = mvx;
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

class ProgressView {
 public:
  ProgressView(std::vector<std::string> names, Clock::time_point start)
      : names_(std::move(names)), start_(start), terminal_(isatty(STDERR_FILENO) != 0) {}

  void run(const std::atomic<bool>& done, std::mutex& mutex, std::condition_variable& wake) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!done.load()) {
      wake.wait_for(lock, std::chrono::milliseconds(250));
      if (!done.load()) draw();
    }
    if (terminal_ && drawn_) std::fputs("\r\033[K", stderr);
  }

 private:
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

  std::vector<std::string> names_;
  Clock::time_point start_;
  bool terminal_;
  bool drawn_ = false;
  int lastIndex_ = -1;
  int lastPercent_ = -100;
  double lastPrinted_ = 0;
};

struct Summary {
  int converted = 0;
  int failed = 0;
  std::vector<std::string> lines;
};

// Reads the batch log, one entry per slide in the batch's order:
// "from  SLIDE to OUTPUT    |     ... Using time : MS". A slide failed when the log has an
// error line for it, or its output was not written by this batch (the log records no result
// for fluorescence slides). A log that lacks entries counts the missing slides as failed.
Summary summarise(const std::string& logPath, const std::string& source,
                  const std::vector<std::string>& names, fs::file_time_type batchStart) {
  Summary summary;
  std::ifstream log(logPath);
  std::string line, output;
  bool error = false;
  size_t entry = 0;
  while (std::getline(log, line)) {
    if (line.rfind("from  ", 0) == 0 && entry < names.size()) {
      // The slide path is known, so a " to " inside a folder name cannot mislead.
      const std::string prefix = "from  " + source + "/" + names[entry] + " to ";
      const auto bar = line.find("    |     ", prefix.size());
      output = line.rfind(prefix, 0) == 0 && bar != std::string::npos
                   ? line.substr(prefix.size(), bar - prefix.size())
                   : std::string();
      error = false;
    }
    if (line.rfind("error:", 0) == 0) error = true;
    // The time follows the job's last unfinished trace text on the same line.
    const auto time = line.find("Using time : ");
    if (time != std::string::npos) {
      std::error_code ec;
      const bool fresh = !output.empty() && fs::exists(output, ec) &&
                         fs::last_write_time(output, ec) >= batchStart;
      const bool ok = !error && fresh;
      (ok ? summary.converted : summary.failed)++;
      summary.lines.push_back(std::string(ok ? "  ok      " : "  FAILED  ") + output + "  (" +
                              line.substr(time + 13) + " ms)");
      ++entry;
    }
    if (line.rfind("mode ", 0) == 0) summary.lines.push_back("  " + line);
  }
  if (entry < names.size()) {
    summary.failed += static_cast<int>(names.size() - entry);
    summary.lines.push_back("  the log " + logPath + " lacks " +
                            std::to_string(names.size() - entry) + " slide(s)");
  }
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int mode = 1;
  bool fluorescence = false;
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
    } else if (arg == "--mode") {
      if (i + 1 >= argc || !parseMode(argv[i + 1], &mode)) {
        std::fprintf(stderr,
                     "pyravert: --mode needs one of svs, tif, qptiff, dicom, none or a number\n");
        return 2;
      }
      ++i;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "pyravert: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string source = positional[0];
  const std::string destination = positional[1];
  std::error_code error;
  if (!fs::is_directory(source, error)) {
    std::fprintf(stderr, "pyravert: source folder %s does not exist\n", source.c_str());
    return 1;
  }
  if (!fs::is_directory(destination, error)) {
    std::fprintf(stderr, "pyravert: destination folder %s does not exist (create it first)\n",
                 destination.c_str());
    return 1;
  }

  const auto start = Clock::now();
  // Outputs written by this batch are newer than this (file times have coarse steps).
  const auto batchStart = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  const std::vector<std::string> names = slideNames(source, mode, fluorescence);
  ProgressView view(names, start);
  std::atomic<bool> done{false};
  std::mutex mutex;  // guards nothing but the wake-up wait
  std::condition_variable wake;
  std::thread poller([&] { view.run(done, mutex, wake); });

  Pyravert(source.c_str(), destination.c_str(), mode, fluorescence ? 1 : 0);

  done.store(true);
  wake.notify_all();
  poller.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const Summary summary = summarise(destination + "/MVXTIFF.txt", source, names, batchStart);
  for (const std::string& line : summary.lines) std::fprintf(stderr, "%s\n", line.c_str());
  std::fprintf(stderr, "%d slide(s) converted, %d failed, %s total\n", summary.converted,
               summary.failed, formatSeconds(seconds).c_str());
  return summary.failed > 0 ? 1 : 0;
}
