#include "converter/api/slide_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace pyravert {
namespace {

using Json = nlohmann::json;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);  // read only: nothing to learn from the close
  }
};

enum class FileRead { kRead, kAbsent, kFailed };

// The file's bytes. Opened without blocking, so that a FIFO of the name cannot stall the batch;
// only a regular file is read.
FileRead readSmallFile(const std::string& path, std::string* bytes, std::string* why) {
  const FdCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return FileRead::kAbsent;
    *why = std::strerror(errno);
    return FileRead::kFailed;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    *why = std::strerror(errno);
    return FileRead::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = "not a regular file";
    return FileRead::kFailed;
  }
  if (static_cast<int64_t>(info.st_size) > kLargestAttributeFile) {
    *why = std::to_string(static_cast<long long>(info.st_size)) + " bytes, more than the " +
           std::to_string(kLargestAttributeFile) + " an attribute file may have";
    return FileRead::kFailed;
  }
  std::vector<char> buffer(static_cast<size_t>(kLargestAttributeFile) + 1);
  size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      return FileRead::kFailed;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (done > static_cast<size_t>(kLargestAttributeFile)) {
      *why = "it grew beyond " + std::to_string(kLargestAttributeFile) + " bytes while read";
      return FileRead::kFailed;
    }
  }
  bytes->assign(buffer.data(), done);
  return FileRead::kRead;
}

// The object `text` holds; false with why when it is not JSON or not an object.
bool parseObject(const std::string& text, Json* object, std::string* why) {
  try {
    *object = Json::parse(text);
  } catch (const Json::exception& e) {
    // nlohmann's message begins with its own bracketed id; the rest says where and what.
    std::string what = e.what();
    if (const size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    *why = "not valid JSON: " + what;
    return false;
  }
  if (!object->is_object()) {
    *why = std::string("a JSON ") + object->type_name() +
           ", not an object of attribute keywords and values";
    return false;
  }
  return true;
}

}  // namespace

std::string attributeFileName(const std::string& slideName) {
  const auto dot = slideName.rfind('.');
  return (dot == std::string::npos ? slideName : slideName.substr(0, dot)) + ".json";
}

bool slideDicomAttributes(const char* batchJson, const std::string& sourceFolder,
                          const std::string& slideName, std::string* merged, std::string* error) {
  merged->clear();
  Json attributes = Json::object();
  bool any = false;
  std::string why;
  if (batchJson != nullptr && *batchJson != '\0') {
    if (!parseObject(batchJson, &attributes, &why)) {
      *error = "the batch's DICOM attributes for slide " + slideName + " are " + why;
      return false;
    }
    any = true;
  }
  const std::string path = sourceFolder + "/" + attributeFileName(slideName);
  std::string text;
  switch (readSmallFile(path, &text, &why)) {
    case FileRead::kAbsent:
      break;
    case FileRead::kFailed:
      *error = "the DICOM attributes file " + path + " of slide " + slideName +
               " cannot be read: " + why;
      return false;
    case FileRead::kRead: {
      Json own;
      if (!parseObject(text, &own, &why)) {
        *error = "the DICOM attributes file " + path + " of slide " + slideName + " is " + why;
        return false;
      }
      // The slide's own keys win, one by one; the batch's others stay.
      for (auto& [keyword, value] : own.items()) attributes[keyword] = std::move(value);
      any = true;
      break;
    }
  }
  if (any) *merged = attributes.dump();
  return true;
}

}  // namespace pyravert
