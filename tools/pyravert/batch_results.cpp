#include "tools/pyravert/batch_results.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "converter/api/pyravert.h"
#include "platform/paths.h"
#include "platform/published_file.h"
#include "platform/system.h"

namespace pyravert::cli {
namespace {

using nlohmann::json;

using ordered = nlohmann::ordered_json;

std::string errnoText(const std::string& what, int error = errno) {
  return what + ": " + std::strerror(error);
}

// The length of the valid UTF-8 sequence at p (n bytes left), 0 when none starts there.
size_t utf8Length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong form
    if (c == 0xED) high = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // no overlong form
    if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

// A string field that holds a name or a path: the key with valid text, and the exact bytes
// under key + "Base64" only when the text is not them.
void putName(ordered* object, const char* key, const std::string& bytes) {
  bool changed = false;
  (*object)[key] = validUtf8(bytes, &changed);
  if (changed) (*object)[std::string(key) + "Base64"] = base64Encode(bytes);
}

// Reads such a field back: the exact bytes from key + "Base64" when present, else the key.
bool readName(const json& object, const char* key, std::string* value, std::string* error) {
  const std::string exactKey = std::string(key) + "Base64";
  const auto exact = object.find(exactKey);
  if (exact == object.end() || exact->is_null()) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) {
      *error = std::string("\"") + key + "\" has the wrong type";
      return false;
    }
    *value = it->get<std::string>();
    return true;
  }
  if (!exact->is_string() || !base64Decode(exact->get_ref<const std::string&>(), value)) {
    *error = "\"" + exactKey + "\" is not base64";
    return false;
  }
  return true;
}

// Compact JSON with a space after each ":" and ",", keys in the order they were put. Text
// that is not valid UTF-8 cannot reach here (putName, validUtf8); the replacing handler is the
// last resort that keeps a dump from throwing whatever happens.
void appendText(std::string* out, const ordered& value) {
  if (value.is_object()) {
    out->push_back('{');
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out->append(", ");
      first = false;
      out->append(ordered(key).dump(-1, ' ', false, ordered::error_handler_t::replace));
      out->append(": ");
      appendText(out, item);
    }
    out->push_back('}');
  } else if (value.is_array()) {
    out->push_back('[');
    bool first = true;
    for (const ordered& item : value) {
      if (!first) out->append(", ");
      first = false;
      appendText(out, item);
    }
    out->push_back(']');
  } else {
    out->append(value.dump(-1, ' ', false, ordered::error_handler_t::replace));
  }
}

std::string textOf(const ordered& value) {
  std::string out;
  appendText(&out, value);
  return out;
}

ordered orderedSlide(const SlideRecord& slide) {
  ordered outputs = ordered::array();
  for (const OutputFile& output : slide.outputs) {
    ordered file = ordered::object();
    putName(&file, "path", output.path);
    file["bytes"] = output.bytes;
    outputs.push_back(std::move(file));
  }
  ordered entry = ordered::object();
  putName(&entry, "source", slide.source);
  putName(&entry, "name", slide.name);
  entry["mode"] = slide.mode;
  entry["status"] = validUtf8(slide.status);
  entry["code"] = slide.code;
  entry["reason"] = validUtf8(slide.reason);
  entry["outputs"] = std::move(outputs);
  entry["missingTiles"] = slide.missingTiles;
  entry["repairedTiles"] = slide.repairedTiles;
  entry["bytesIn"] = slide.bytesIn;
  entry["bytesWritten"] = slide.bytesWritten;
  entry["milliseconds"] = slide.milliseconds;
  return entry;
}

ordered orderedTotals(const Totals& totals) {
  ordered t = ordered::object();
  t["slides"] = totals.slides;
  t["converted"] = totals.converted;
  t["repaired"] = totals.repaired;
  t["failed"] = totals.failed;
  t["skipped"] = totals.skipped;
  t["bytesIn"] = totals.bytesIn;
  t["bytesWritten"] = totals.bytesWritten;
  t["milliseconds"] = totals.milliseconds;
  return t;
}

// The fields fixed for the batch, in the order the first line gives them.
ordered orderedHeader(const BatchResults& results) {
  ordered h = ordered::object();
  h["format"] = kResultsFormat;
  h["version"] = kResultsVersion;
  h["pyravert"] = validUtf8(results.pyravert);
  putName(&h, "source", results.source);
  putName(&h, "destination", results.destination);
  h["mode"] = results.mode;
  h["fluorescence"] = results.fluorescence;
  h["shard"] = results.shard
                   ? ordered{{"index", results.shard->index}, {"count", results.shard->count}}
                   : ordered(nullptr);
  h["started"] = validUtf8(results.started);
  if (results.startedEpochMs >= 0) h["startedEpochMs"] = results.startedEpochMs;
  return h;
}

// The fields that change as slides end, in the order the tail gives them.
ordered orderedEnd(const BatchResults& results, const Totals& totals) {
  ordered e = ordered::object();
  e["totals"] = orderedTotals(totals);
  e["ended"] = results.ended.empty() ? ordered(nullptr) : ordered(validUtf8(results.ended));
  e["complete"] = results.complete;
  e["interrupted"] = results.interrupted;
  // Last, and only once known: the tail's earlier keys keep their order.
  if (results.endedEpochMs >= 0 && !results.ended.empty()) e["endedEpochMs"] = results.endedEpochMs;
  return e;
}

// The layout: the header's fields and "slides" open the text, each entry follows on a line
// of its own ("  {...}", a comma after all but the last), and the tail closes the list and
// the results document: "\n ],\n \"totals\": ..., \"interrupted\": false}\n".
constexpr const char* kSlidesKey = "\"slides\": [";
constexpr const char* kSlideIndent = "  ";

std::string headText(const BatchResults& results) {
  std::string head = textOf(orderedHeader(results));
  head.pop_back();  // the closing brace: the results document goes on
  return head + ",\n " + kSlidesKey;
}

std::string slideLine(const SlideRecord& slide, bool first) {
  return (first ? "\n" : ",\n") + std::string(kSlideIndent) + textOf(orderedSlide(slide));
}

std::string tailText(const BatchResults& results, const Totals& totals) {
  std::string end = textOf(orderedEnd(results, totals));
  // "{...}" without its opening brace continues the results document's own object.
  return "\n ],\n " + end.substr(1) + "\n";
}

void addToTotals(const SlideRecord& slide, Totals* totals) {
  ++totals->slides;
  if (slide.status == "converted") ++totals->converted;
  if (slide.status == "repaired") ++totals->repaired;
  if (slide.status == "failed") ++totals->failed;
  if (slide.status == "skipped") ++totals->skipped;
  totals->bytesIn += slide.bytesIn;
  totals->bytesWritten += slide.bytesWritten;
  totals->milliseconds += slide.milliseconds;
}

// The file's lock held for a scope; waits for it.
class FileLock {
 public:
  FileLock(platform::File& file, bool exclusive) : file_(file), locked_(file.lock(exclusive)) {}
  ~FileLock() {
    // Closing the file would release it too; an unlock of a held lock does not fail.
    if (locked_) file_.unlock();
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return locked_; }

 private:
  platform::File& file_;
  bool locked_;
};

// Publishes text as `name` in the open folder: a temporary file of its own, synced, renamed
// onto the name, the folder synced. On success *kept (when given) receives the file, still open
// for writing. Nothing of the call is left on failure.
bool writeAtomicallyAt(const platform::Folder& folder, const std::string& name,
                       const std::string& text, platform::File* kept, std::string* error) {
  platform::PublishedFile file;
  if (!file.create(folder, "." + name + ".tmp-", true, 0644)) {  // as it was always made
    *error = errnoText("cannot create a temporary file in " + folder.path());
    return false;
  }
  const std::string temporary = platform::joinPath(folder.path(), file.temporaryName());
  // The publish closes its own handle: the in-place updates go through a duplicate.
  platform::File copy;
  if (!file.file().writeAt(0, text.data(), text.size()) ||
      (kept != nullptr && !(copy = file.file().duplicate()).valid())) {
    *error = errnoText("cannot write " + temporary);
    return false;  // the temporary file goes with `file`
  }
  if (!file.publish(name, true)) {
    const int number = errno;
    const std::string step = file.failedStep();
    if (step == "renaming into")
      *error = errnoText("cannot rename " + file.temporaryName() + " to " +
                             platform::joinPath(folder.path(), name),
                         number);
    else if (step == "syncing folder")
      *error = errnoText("cannot sync " + folder.path(), number);
    else
      *error = errnoText("cannot write " + temporary, number);
    return false;
  }
  if (kept != nullptr) *kept = std::move(copy);
  return true;
}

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
  (void)platform::utcParts(seconds, &parts);  // fails only past year 2^31: the epoch's parts
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

int64_t epochMilliseconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

void markStarted(BatchResults* results, std::chrono::system_clock::time_point when) {
  results->started = utcTimestamp(when);
  results->startedEpochMs = epochMilliseconds(when);
}

void markEnded(BatchResults* results, std::chrono::system_clock::time_point when) {
  results->ended = utcTimestamp(when);
  results->endedEpochMs = epochMilliseconds(when);
}

Totals totalsOf(const std::vector<SlideRecord>& slides) {
  Totals totals;
  for (const SlideRecord& slide : slides) addToTotals(slide, &totals);
  return totals;
}

json toJson(const SlideRecord& slide) { return json(orderedSlide(slide)); }

json toJson(const Totals& totals) { return json(orderedTotals(totals)); }

json toJson(const BatchResults& results) {
  ordered document = orderedHeader(results);
  ordered slides = ordered::array();
  for (const SlideRecord& slide : results.slides) slides.push_back(orderedSlide(slide));
  document["slides"] = std::move(slides);
  const ordered end = orderedEnd(results, totalsOf(results.slides));
  for (const auto& [key, value] : end.items()) document[key] = value;
  return json(document);
}

std::string resultsText(const BatchResults& results) {
  std::string text = headText(results);
  bool first = true;
  for (const SlideRecord& slide : results.slides) {
    text += slideLine(slide, first);
    first = false;
  }
  return text + tailText(results, totalsOf(results.slides));
}

bool slideFromJson(const json& entry, SlideRecord* slide, std::string* error) {
  if (!entry.is_object()) {
    *error = "a slide entry is not an object";
    return false;
  }
  SlideRecord s;
  if (!readName(entry, "source", &s.source, error) || !readName(entry, "name", &s.name, error) ||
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
      if (!output.is_object() || !readName(output, "path", &file.path, error) ||
          !read(output, "bytes", &file.bytes, error)) {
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
  if (!document.is_object() || document.value("format", json()) != kResultsFormat) {
    *error = std::string("not a ") + kResultsFormat + " document";
    return false;
  }
  int version = 0;
  if (!read(document, "version", &version, error)) return false;
  if (version != kResultsVersion) {
    *error = "results version " + std::to_string(version) + " (this reads version " +
             std::to_string(kResultsVersion) + ")";
    return false;
  }
  BatchResults r;
  if (!read(document, "pyravert", &r.pyravert, error) ||
      !readName(document, "source", &r.source, error) ||
      !readName(document, "destination", &r.destination, error) ||
      !read(document, "mode", &r.mode, error) ||
      !read(document, "fluorescence", &r.fluorescence, error) ||
      !read(document, "started", &r.started, error) || !read(document, "ended", &r.ended, error) ||
      !read(document, "startedEpochMs", &r.startedEpochMs, error) ||
      !read(document, "endedEpochMs", &r.endedEpochMs, error) ||
      !read(document, "complete", &r.complete, error) ||
      !read(document, "interrupted", &r.interrupted, error))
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
  if (const auto slides = document.find("slides"); slides != document.end()) {
    if (!slides->is_array()) {
      *error = "\"slides\" is not a list";
      return false;
    }
    for (const json& entry : *slides) {
      SlideRecord slide;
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
  const platform::Folder opened = platform::Folder::open(folder);
  if (!opened.valid()) {
    *error = errnoText("cannot open " + folder);
    return false;
  }
  return writeAtomicallyAt(opened, name, text, nullptr, error);
}

std::string validUtf8(std::string_view bytes, bool* changed) {
  std::string text;
  text.reserve(bytes.size());
  bool replaced = false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = utf8Length(p + i, bytes.size() - i);
    if (length == 0) {
      text.append("\xEF\xBF\xBD");  // U+FFFD for the one byte
      replaced = true;
      ++i;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  if (changed != nullptr) *changed = replaced;
  return text;
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kBase64[v >> shift & 63]);
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    const uint32_t v = uint32_t{p[i]} << 16 | (left == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    text.push_back(kBase64[v >> 18 & 63]);
    text.push_back(kBase64[v >> 12 & 63]);
    text.push_back(left == 2 ? kBase64[v >> 6 & 63] : '=');
    text.push_back('=');
  }
  return text;
}

bool base64Decode(std::string_view text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = k >= 4 - pad ? 0 : base64Value(text[i + static_cast<size_t>(k)]);
      if (d < 0) return false;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16 & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    // Bits under the padding are zero in the one encoding of these bytes.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return false;
  }
  *bytes = std::move(out);
  return true;
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&](unsigned char c) {
    shown.append("\\x");
    shown.push_back(kHex[c >> 4]);
    shown.push_back(kHex[c & 15]);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8Length(p + i, text.size() - i);
    if (length == 0 || (length == 1 && (p[i] < 0x20 || p[i] == 0x7F))) {
      escape(p[i]);
      ++i;
    } else if (length == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0) {
      escape(p[i]);  // a C1 control: both of its bytes
      escape(p[i + 1]);
      i += 2;
    } else {
      shown.append(text.substr(i, length));
      i += length;
    }
  }
  return shown;
}

namespace {

// The whole slide lines of a results text whose tail was cut: the first line is the header's
// fields ending with ",", the second opens "slides", each further line is an entry up to the
// first that does not parse (the one being written when the text was cut).
bool salvage(const std::string& text, BatchResults* results, std::string* error) {
  const size_t headEnd = text.find('\n');
  const std::string slidesLine = std::string(" ") + kSlidesKey;
  if (headEnd == std::string::npos || headEnd < 2 || text[0] != '{' || text[headEnd - 1] != ',' ||
      text.compare(headEnd + 1, slidesLine.size(), slidesLine) != 0) {
    *error = "not a results document (it does not parse, and its first lines are not a header)";
    return false;
  }
  const json header = json::parse(text.substr(0, headEnd - 1) + "}", nullptr, false);
  BatchResults r;
  if (header.is_discarded()) {
    *error = "not a results document (neither it nor its header parses)";
    return false;
  }
  if (!fromJson(header, &r, error)) return false;
  size_t at = headEnd + 1 + slidesLine.size();
  while (at < text.size() && text[at] == '\n') {
    const size_t lineStart = at + 1;
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    at = lineEnd;
    std::string_view line(text.data() + lineStart, lineEnd - lineStart);
    if (line.rfind(kSlideIndent, 0) != 0 || line.size() <= 2 || line[2] != '{') break;
    if (line.back() == ',') line.remove_suffix(1);
    const json entry = json::parse(line, nullptr, false);
    SlideRecord slide;
    std::string slideError;
    if (entry.is_discarded() || !slideFromJson(entry, &slide, &slideError)) break;
    r.slides.push_back(std::move(slide));
  }
  r.complete = false;
  r.interrupted = false;
  r.ended.clear();
  r.endedEpochMs = -1;
  r.cutShort = true;
  *results = std::move(r);
  error->clear();
  return true;
}

}  // namespace

bool parseResultsText(const std::string& text, BatchResults* results, std::string* error) {
  error->clear();
  const json document = json::parse(text, nullptr, false);
  if (!document.is_discarded()) return fromJson(document, results, error);
  return salvage(text, results, error);
}

bool readResultsFile(const platform::Folder& folder, const std::string& name, std::string* text,
                     std::string* error) {
  // Without blocking: a FIFO under the name must not hold the open; it is refused below.
  platform::File file =
      folder.openFile(name, platform::Access::kRead, platform::Creation::kExisting, true);
  if (!file.valid()) {
    *error = errnoText("cannot open " + name);
    return false;
  }
  platform::FileInfo info;
  if (!file.info(&info)) {
    *error = errnoText("cannot read " + name);
    return false;
  }
  if (info.kind != platform::Kind::kFile) {
    *error = name + " is not a regular file";
    return false;
  }
  const FileLock lock(file, false);
  if (!lock.locked()) {
    *error = errnoText("cannot lock " + name);
    return false;
  }
  // The size once locked: an update may have changed it while the lock was awaited.
  if (!file.info(&info)) {
    *error = errnoText("cannot read " + name);
    return false;
  }
  if (info.size > kLargestResultsFile) {
    *error = name + " is larger than 256 MiB";
    return false;
  }
  std::string content;
  content.resize(static_cast<size_t>(info.size));
  size_t done = 0;
  while (done < content.size()) {
    size_t got = 0;
    if (!file.readSome(static_cast<int64_t>(done), content.data() + done, content.size() - done,
                       &got)) {
      *error = errnoText("cannot read " + name);
      return false;
    }
    if (got == 0) break;  // shorter than it said: what there is
    done += got;
  }
  content.resize(done);
  *text = std::move(content);
  return true;
}

ResultsFile::ResultsFile(std::string folder, std::string name)
    : folderPath_(std::move(folder)), name_(std::move(name)) {}

// Every save synced its data already; a close reports nothing more that matters here.
ResultsFile::~ResultsFile() = default;

bool ResultsFile::stillOurs() const { return platform::entryIsFile(folder_, name_, file_); }

bool ResultsFile::writeWhole(const BatchResults& results, std::string* error) {
  if (!folder_.valid()) {
    folder_ = platform::Folder::open(folderPath_);
    if (!folder_.valid()) {
      *error = errnoText("cannot open " + folderPath_);
      return false;
    }
  }
  Totals totals;
  std::string text = headText(results);
  for (size_t i = 0; i < results.slides.size(); ++i) {
    text += slideLine(results.slides[i], i == 0);
    addToTotals(results.slides[i], &totals);
  }
  const int64_t slidesEnd = static_cast<int64_t>(text.size());
  text += tailText(results, totals);
  platform::File kept;
  if (!writeAtomicallyAt(folder_, name_, text, &kept, error)) return false;
  file_ = std::move(kept);  // the file this replaces is closed: nothing is written to it again
  slidesEnd_ = slidesEnd;
  fileSize_ = static_cast<int64_t>(text.size());
  slidesSaved_ = results.slides.size();
  totals_ = totals;
  return true;
}

bool ResultsFile::save(const BatchResults& results, bool mayReplace, std::string* error) {
  if (!file_.valid() || results.slides.size() < slidesSaved_) return writeWhole(results, error);
  const std::string path = platform::joinPath(folderPath_, name_);
  if (!stillOurs()) {
    if (mayReplace) return writeWhole(results, error);
    *error = path + " is no longer the file this batch wrote";
    return false;
  }
  std::string text;
  Totals totals = totals_;
  for (size_t i = slidesSaved_; i < results.slides.size(); ++i) {
    text += slideLine(results.slides[i], i == 0);
    addToTotals(results.slides[i], &totals);
  }
  const int64_t slidesEnd = slidesEnd_ + static_cast<int64_t>(text.size());
  text += tailText(results, totals);
  const int64_t size = slidesEnd_ + static_cast<int64_t>(text.size());
  const FileLock lock(file_, true);
  if (!lock.locked()) {
    *error = errnoText("cannot lock " + path);
    return false;
  }
  if (!file_.writeAt(slidesEnd_, text.data(), text.size()) ||
      (size < fileSize_ && !file_.truncate(size)) || !file_.dataSync()) {
    *error = errnoText("cannot write " + path);
    // What the file holds now is unknown: the next save writes it whole.
    (void)file_.close();  // the failure is reported already
    return false;
  }
  slidesEnd_ = slidesEnd;
  fileSize_ = size;
  slidesSaved_ = results.slides.size();
  totals_ = totals;
  return true;
}

}  // namespace pyravert::cli
