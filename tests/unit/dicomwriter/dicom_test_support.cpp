/*
 * Supplies the DICOM writer tests with real JPEG frames, scratch folders and small file, quoting
 * and glob helpers. A test builds paths from a scratch folder and reads results back through the
 * file helpers, and the folder's destructor deletes the tree. Deletion reuses the same folder
 * listing that tests compare against. Problems in making frames, scratch folders or files are
 * recorded as non-fatal test failures, so the calling test continues with an empty or partial
 * result.
 */
#include "dicom_test_support.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace quillmere_test {
namespace {

namespace platform = pyravert::platform;

// Turns a C release function into a stateless deleter. The generic pointer parameter lets one
// template serve both void handles and byte buffers.
template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};
using TjHandle = std::unique_ptr<void, CDeleter<tjDestroy>>;
using TjBuffer = std::unique_ptr<unsigned char, CDeleter<tjFree>>;

void removeTree(const std::string& path) {
  namespace fs = std::filesystem;
  // symlink_status does not follow links, so a link to a folder is removed as a link and its
  // target is left untouched.
  std::error_code notExamined;  // a scratch folder left behind changes no result
  if (fs::symlink_status(path, notExamined).type() == fs::file_type::directory) {
    // Tests lock folders; unlock them to clean up.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, notExamined);
    // Children go first because fs::remove deletes a folder only when it is empty.
    for (const std::string& name : listFolder(path)) removeTree(platform::joinPath(path, name));
  }
  fs::remove(path, notExamined);
}

}  // namespace

std::vector<unsigned char> makeJpeg(int width, int height, int seed) {
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // The casts wrap modulo 256: x = 80 with seed 1 gives 240 + 37 = 277, stored as 21.
      p[0] = static_cast<unsigned char>(x * 3 + seed * 37);
      p[1] = static_cast<unsigned char>(y * 5 + seed * 11);
      p[2] = static_cast<unsigned char>((x ^ y) + seed * 71);
    }
  }
  TjHandle handle(tjInitCompress());
  if (!handle) {
    ADD_FAILURE() << "tjInitCompress failed";
    return {};
  }
  // With a null buffer and no flags, TurboJPEG allocates the output itself, so it must be released
  // with tjFree. Taking ownership before rc is checked frees it on the error path too.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &size,
                             TJSAMP_422, 80, 0);
  TjBuffer owned(out);
  if (rc != 0) {
    ADD_FAILURE() << "tjCompress2: " << tjGetErrorStr2(handle.get());
    return {};
  }
  return std::vector<unsigned char>(owned.get(), owned.get() + size);
}

ScratchDir::ScratchDir() : path_(platform::makeScratchFolder("quillmere-test-")) {
  if (path_.empty()) ADD_FAILURE() << "cannot make a scratch folder: " << std::strerror(errno);
}

ScratchDir::~ScratchDir() { removeTree(path_); }

// A folder that cannot be opened or listed gives the same empty result as an empty one. Sorting
// makes comparisons independent of directory order.
std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  const platform::Folder folder = platform::Folder::open(path);
  std::vector<platform::Entry> entries;
  if (!folder || !folder.list(&entries)) return names;
  for (const platform::Entry& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Links are not followed, so the answer concerns the link itself and not its target.
bool exists(const std::string& path) {
  platform::FileInfo info;
  return platform::pathInfo(path, &info, /*followLinks=*/false);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool globMatch(const std::string& pattern, const std::string& text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    // Tries each length for the star, from nothing to the whole text. For "a*#" on "ab7", skipping
    // 0 fails on 'b', then skipping 1 leaves "7" for '#' and matches.
    for (size_t skip = 0; skip <= text.size(); ++skip)
      if (globMatch(pattern.substr(1), text.substr(skip))) return true;
    return false;
  }
  if (text.empty()) return false;
  const bool same = pattern[0] == '#' ? (text[0] >= '0' && text[0] <= '9') : pattern[0] == text[0];
  return same && globMatch(pattern.substr(1), text.substr(1));
}

std::string python() { return QUILLMERE_TEST_PYTHON; }
std::string readerScript(const std::string& name) {
  return std::string(QUILLMERE_TEST_SCRIPTS) + "/" + name;
}

}  // namespace quillmere_test
