/*
 * Turns a batch's records into a JSON document and back, and puts text on disk by way of a
 * temporary file and a rename. Writing builds the document from its slides and sums the totals
 * afresh; reading ignores the stored totals. The readers fill a local object and move it to the
 * caller only when every field has passed, so a failed read leaves the caller's data as it was.
 * They stop at the first problem and describe it in the error string.
 */
#include "tools/pyravert/batch_results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "converter/api/pyravert.h"

namespace pyravert::cli {
namespace {

using nlohmann::json;

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, and the second close could hit a file opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Closes now and tells whether the close succeeded (a deferred write error shows here).
  bool close() {
    const int fd = fd_;
    // Forgotten before the close, whatever that returns, so neither a second close() nor the
    // destructor uses the number again.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Field readers: a missing key keeps the default, a key of the wrong type is an error.
template <typename T>
bool read(const json& object, const char* key, T* value, std::string* error) {
  const auto it = object.find(key);
  // A null counts as a missing key, so "ended", written as null while the batch runs, reads back
  // as the empty string.
  if (it == object.end() || it->is_null()) return true;
  try {
    *value = it->get<T>();
    return true;
  } catch (const json::exception&) {
    *error = std::string("\"") + key + "\" has the wrong type";
    return false;
  }
}

}  // namespace

std::string statusName(int32_t status) {
  switch (status) {
    case PYRAVERT_SLIDE_CONVERTED:
      return "converted";
    case PYRAVERT_SLIDE_REPAIRED:
      return "repaired";
    case PYRAVERT_SLIDE_SKIPPED:
      return "skipped";
    default:
      return "failed";
  }
}

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  // The reentrant form fills parts instead of a buffer shared by the whole process.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Totals totalsOf(const std::vector<SlideRecord>& slides) {
  Totals totals;
  for (const SlideRecord& slide : slides) {
    ++totals.slides;
    // A slide read back with some other status word still counts in slides and in the sums, so the
    // four status counts can add up to less than slides.
    if (slide.status == "converted") ++totals.converted;
    if (slide.status == "repaired") ++totals.repaired;
    if (slide.status == "failed") ++totals.failed;
    if (slide.status == "skipped") ++totals.skipped;
    totals.bytesIn += slide.bytesIn;
    totals.bytesWritten += slide.bytesWritten;
    totals.milliseconds += slide.milliseconds;
  }
  return totals;
}

json toJson(const SlideRecord& slide) {
  json outputs = json::array();
  for (const OutputFile& output : slide.outputs)
    outputs.push_back({{"path", output.path}, {"bytes", output.bytes}});
  return {{"source", slide.source},
          {"name", slide.name},
          {"mode", slide.mode},
          {"status", slide.status},
          {"code", slide.code},
          {"reason", slide.reason},
          {"outputs", std::move(outputs)},
          {"missingTiles", slide.missingTiles},
          {"repairedTiles", slide.repairedTiles},
          {"bytesIn", slide.bytesIn},
          {"bytesWritten", slide.bytesWritten},
          {"milliseconds", slide.milliseconds}};
}

json toJson(const Totals& totals) {
  return {{"slides", totals.slides},
          {"converted", totals.converted},
          {"repaired", totals.repaired},
          {"failed", totals.failed},
          {"skipped", totals.skipped},
          {"bytesIn", totals.bytesIn},
          {"bytesWritten", totals.bytesWritten},
          {"milliseconds", totals.milliseconds}};
}

json toJson(const BatchResults& results) {
  json slides = json::array();
  for (const SlideRecord& slide : results.slides) slides.push_back(toJson(slide));
  json document;
  document["format"] = kResultsFormat;
  document["version"] = kResultsVersion;
  document["pyravert"] = results.pyravert;
  document["source"] = results.source;
  document["destination"] = results.destination;
  document["mode"] = results.mode;
  document["fluorescence"] = results.fluorescence;
  document["shard"] = results.shard
                          ? json{{"index", results.shard->index}, {"count", results.shard->count}}
                          : json(nullptr);
  document["started"] = results.started;
  document["ended"] = results.ended.empty() ? json(nullptr) : json(results.ended);
  document["complete"] = results.complete;
  document["slides"] = std::move(slides);
  document["totals"] = toJson(totalsOf(results.slides));
  return document;
}

bool slideFromJson(const json& entry, SlideRecord* slide, std::string* error) {
  if (!entry.is_object()) {
    *error = "a slide entry is not an object";
    return false;
  }
  SlideRecord s;
  if (!read(entry, "source", &s.source, error) || !read(entry, "name", &s.name, error) ||
      !read(entry, "mode", &s.mode, error) || !read(entry, "status", &s.status, error) ||
      !read(entry, "code", &s.code, error) || !read(entry, "reason", &s.reason, error) ||
      !read(entry, "missingTiles", &s.missingTiles, error) ||
      !read(entry, "repairedTiles", &s.repairedTiles, error) ||
      !read(entry, "bytesIn", &s.bytesIn, error) ||
      !read(entry, "bytesWritten", &s.bytesWritten, error) ||
      !read(entry, "milliseconds", &s.milliseconds, error))
    return false;
  if (const auto outputs = entry.find("outputs"); outputs != entry.end() && !outputs->is_null()) {
    if (!outputs->is_array()) {
      *error = "\"outputs\" is not a list";
      return false;
    }
    for (const json& output : *outputs) {
      OutputFile file;
      if (!output.is_object() || !read(output, "path", &file.path, error) ||
          !read(output, "bytes", &file.bytes, error)) {
        // read() has already named the key when it fails; only the is_object test fails without
        // words of its own.
        if (error->empty()) *error = "an output is not an object";
        return false;
      }
      s.outputs.push_back(std::move(file));
    }
  }
  *slide = std::move(s);
  return true;
}

bool fromJson(const json& document, BatchResults* results, std::string* error) {
  error->clear();
  // The type test comes first because value() throws on anything but an object. Without a "format"
  // key the comparison is with null, and the document is refused.
  if (!document.is_object() || document.value("format", json()) != kResultsFormat) {
    *error = std::string("not a ") + kResultsFormat + " document";
    return false;
  }
  int version = 0;
  // An absent version stays 0 and is refused by the comparison below.
  if (!read(document, "version", &version, error)) return false;
  if (version != kResultsVersion) {
    *error = "results version " + std::to_string(version) + " (this reads version " +
             std::to_string(kResultsVersion) + ")";
    return false;
  }
  BatchResults r;
  if (!read(document, "pyravert", &r.pyravert, error) ||
      !read(document, "source", &r.source, error) ||
      !read(document, "destination", &r.destination, error) ||
      !read(document, "mode", &r.mode, error) ||
      !read(document, "fluorescence", &r.fluorescence, error) ||
      !read(document, "started", &r.started, error) || !read(document, "ended", &r.ended, error) ||
      !read(document, "complete", &r.complete, error))
    return false;
  if (const auto shard = document.find("shard"); shard != document.end() && !shard->is_null()) {
    Shard s;
    if (!shard->is_object() || !read(*shard, "index", &s.index, error) ||
        !read(*shard, "count", &s.count, error)) {
      if (error->empty()) *error = "\"shard\" is not an object";
      return false;
    }
    r.shard = s;
  }
  // An absent list reads as a batch without slides, while a null one is refused.
  if (const auto slides = document.find("slides"); slides != document.end()) {
    if (!slides->is_array()) {
      *error = "\"slides\" is not a list";
      return false;
    }
    for (const json& entry : *slides) {
      SlideRecord slide;
      // One bad entry refuses the whole document; the slides read before it are dropped with r.
      if (!slideFromJson(entry, &slide, error)) return false;
      r.slides.push_back(std::move(slide));
    }
  }
  *results = std::move(r);
  return true;
}

std::string logFileName(const std::optional<Shard>& shard) {
  if (!shard) return "MVXTIFF.txt";
  return "MVXTIFF.shard-" + std::to_string(shard->index) + "-of-" + std::to_string(shard->count) +
         ".txt";
}

std::string resultsFileName(const std::optional<Shard>& shard) {
  std::string name = logFileName(shard);
  // Swaps the four characters of ".txt", so "MVXTIFF.shard-2-of-8.txt" becomes
  // "MVXTIFF.shard-2-of-8.json" and the two names cannot drift apart.
  return name.replace(name.size() - 4, 4, ".json");
}

bool writeFileAtomically(const std::string& folder, const std::string& name,
                         const std::string& text, std::string* error) {
  // Create, rename and unlink all go through this one descriptor, so they act on the same
  // directory even if its path changes meanwhile. The final sync needs it too.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    *error = errnoText("cannot open " + folder);
    return false;
  }
  // A name of this run's own: the pid and a counter, created exclusively.
  static std::atomic<int> serial{0};
  std::string temporary;
  Fd file(-1);
  // A leftover file of the same name gives EEXIST and the next serial number is tried, up to 100
  // times. Any other error, such as a denied permission, would only repeat, so it ends the loop.
  for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
    temporary = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    file.reset(::openat(dir.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0 && errno != EEXIST) break;
  }
  if (file.get() < 0) {
    *error = errnoText("cannot create a temporary file in " + folder);
    return false;
  }
  const auto removeTemporary = [&] { ::unlinkat(dir.get(), temporary.c_str(), 0); };
  size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from done. An empty text skips it
  // and yields an empty file.
  while (done < text.size()) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    // A signal arrived before any byte was written; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = errnoText("cannot write " + folder + "/" + temporary);
      file.close();
      removeTemporary();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file. Closing here as well brings out a late write error while the earlier file is
  // still in place.
  if (::fsync(file.get()) != 0 || !file.close()) {
    *error = errnoText("cannot write " + folder + "/" + temporary);
    // Closes the file when fsync failed; when the close itself failed, the descriptor is already
    // forgotten and this does nothing.
    file.close();
    removeTemporary();
    return false;
  }
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    *error = errnoText("cannot rename " + temporary + " to " + folder + "/" + name);
    removeTemporary();
    return false;
  }
  // The rename itself reaches the disk with the folder.
  if (::fsync(dir.get()) != 0) {
    *error = errnoText("cannot sync " + folder);
    return false;
  }
  return true;
}

}  // namespace pyravert::cli
