#include "tools/pyravert/cli_attributes.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "converter/api/slide_attributes.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace pyravert::cli {
namespace {

// The kind of a file that is not a regular one, in words.
const char* kindName(platform::Kind kind) {
  switch (kind) {
    case platform::Kind::kFolder:
      return "a folder";
    case platform::Kind::kMissing:
      return "missing";
    default:
      return "not a regular file";
  }
}

// nlohmann's message without its bracketed id and its own "parse error at line L, column C"
// (which counts bytes): what is left says what it found and expected.
std::string syntaxWords(const std::string& what) {
  std::string words = what;
  if (const size_t close = words.find("] "); close != std::string::npos) words.erase(0, close + 2);
  if (words.rfind("parse error", 0) == 0)
    if (const size_t colon = words.find(": "); colon != std::string::npos)
      words.erase(0, colon + 2);
  return words;
}

}  // namespace

TextPosition positionOf(const std::string& text, size_t offset) {
  TextPosition at;
  const size_t end = std::min(offset, text.size());
  for (size_t i = 0; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      // A character begins at every byte that is not a UTF-8 continuation byte.
      ++at.column;
    }
  }
  return at;
}

bool checkAttributeText(const std::string& path, const std::string& text, std::string* problem) {
  std::string why;
  if (!attributeTextAcceptable(text, &why)) return *problem = path + ": " + why, false;
  try {
    // Parsed as the library parses it, only to find a syntax error before the batch.
    const nlohmann::json parsed = nlohmann::json::parse(text);
    static_cast<void>(parsed);
  } catch (const nlohmann::json::parse_error& error) {
    // error.byte counts the bytes read, the one the parser stopped at included.
    const TextPosition at = positionOf(text, error.byte > 0 ? error.byte - 1 : 0);
    *problem = path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
               ": not valid JSON: " + syntaxWords(error.what());
    return false;
  } catch (const nlohmann::json::exception& error) {
    *problem = path + ": not valid JSON: " + syntaxWords(error.what());
    return false;
  }
  return true;
}

bool readAttributeFile(const std::string& path, std::string* text, std::string* problem,
                       bool* absent) {
  text->clear();
  if (absent != nullptr) *absent = false;
  // Without blocking: a FIFO under the name must not hold the command.
  const platform::File file =
      platform::openFile(path, platform::Access::kRead, platform::Creation::kExisting, true);
  if (!file.valid()) {
    // As the library reads it: a slide name of 251 bytes or more leaves no room for its file.
    if (absent != nullptr && (errno == ENOENT || errno == ENAMETOOLONG)) return *absent = true;
    // Windows will not open a folder as a file; POSIX does, and its kind says so below.
    if (errno == EISDIR) return *problem = path + " is a folder, not a JSON file", false;
    return *problem = "cannot read " + path + ": " + std::strerror(errno), false;
  }
  platform::FileInfo info;
  if (!file.info(&info))
    return *problem = "cannot read " + path + ": " + std::strerror(errno), false;
  if (info.kind != platform::Kind::kFile)
    return *problem = path + " is " + kindName(info.kind) + ", not a JSON file", false;
  if (info.size > kLargestAttributeFile)
    return *problem = path + " has " + std::to_string(info.size) + " bytes, more than the " +
                      std::to_string(kLargestAttributeFile) + " an attribute file may have",
           false;
  char buffer[65536];
  // Up to one byte past the bound, and no further: the file may have grown since.
  for (int64_t at = 0; at <= kLargestAttributeFile;) {
    size_t n = 0;
    if (!file.readSome(at, buffer, sizeof buffer, &n))
      return *problem = "cannot read " + path + ": " + std::strerror(errno), false;
    if (n == 0) break;
    text->append(buffer, n);
    at += static_cast<int64_t>(n);
  }
  return true;
}

bool checkSlideAttributeFiles(const std::string& sourceFolder,
                              const std::vector<std::string>& slides, std::string* problem) {
  std::string first;
  size_t more = 0;
  for (const std::string& slide : slides) {
    const std::string path = platform::joinPath(sourceFolder, attributeFileName(slide));
    std::string text;
    std::string why;
    bool absent = false;
    if (readAttributeFile(path, &text, &why, &absent) &&
        (absent || checkAttributeText(path, text, &why)))
      continue;
    if (first.empty())
      first = why;
    else
      ++more;
  }
  if (first.empty()) return true;
  *problem = first;
  if (more > 0)
    *problem += " (and " + std::to_string(more) + " more attribute file" + (more > 1 ? "s" : "") +
                " of the batch)";
  return false;
}

}  // namespace pyravert::cli
