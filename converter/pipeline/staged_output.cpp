#include "converter/pipeline/staged_output.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/paths.h"

namespace pyravert {
namespace {

constexpr char kPartialMark[] = ".partial-";
constexpr size_t kSuffixLength = 6;  // as the published file's random suffix
constexpr size_t kLongestName = 255;  // bytes of one folder entry, on every file system we meet
constexpr char kSuffixAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string describe(const char* step, const std::string& path, int errorNumber) {
  return std::string(step) + " " + path + ": " + std::strerror(errorNumber);
}

bool isSuffix(const std::string& text) {
  if (text.size() != kSuffixLength) return false;
  for (const char c : text)
    if (std::strchr(kSuffixAlphabet, c) == nullptr || c == '\0') return false;
  return true;
}

}  // namespace

std::string partialPrefix(const std::string& finalName) {
  const size_t room = kLongestName - 1 - (sizeof(kPartialMark) - 1) - kSuffixLength;
  return "." + finalName.substr(0, room) + kPartialMark;
}

int removeStalePartials(const platform::Folder& folder, const std::string& finalName) {
  const std::string prefix = partialPrefix(finalName);
  std::vector<platform::Entry> entries;
  if (!folder.list(&entries)) return 0;
  int removed = 0;
  for (const platform::Entry& entry : entries) {
    if (entry.name.compare(0, prefix.size(), prefix) != 0 ||
        !isSuffix(entry.name.substr(prefix.size())))
      continue;
    platform::File file = folder.openFile(entry.name, platform::Access::kRead,
                                          platform::Creation::kExisting, true);
    platform::FileInfo info;
    if (!file.valid() || !file.info(&info) || info.kind != platform::Kind::kFile) continue;
    // A live writer holds its lock for as long as it writes; a file that can be locked
    // belongs to a run that ended without finishing it.
    if (!file.tryLock(true)) continue;
    if (platform::entryIsFile(folder, entry.name, file) && folder.removeFile(entry.name))
      ++removed;
  }
  return removed;
}

bool StagedOutput::create(const std::string& finalPath, std::string* reason) {
  finalPath_ = finalPath;
  folderPath_ = platform::folderOf(finalPath);
  finalName_ = platform::fileNameOf(finalPath);
  if (finalName_.empty() || finalName_ == "." || finalName_ == "..") {
    *reason = "creating " + finalPath + ": not a file name";
    return false;
  }

  folder_ = platform::Folder::open(folderPath_);
  if (!folder_.valid()) {
    *reason = describe("opening folder", folderPath_, errno);
    return false;
  }
  platform::FileInfo existing;
  if (folder_.entryInfo(finalName_, &existing)) {
    // Replacing a folder, a device or a link would destroy what this run did not make.
    if (existing.kind != platform::Kind::kFile) {
      *reason = "creating " + finalPath + ": exists and is not a regular file";
      return false;
    }
  } else if (errno != ENOENT) {
    *reason = describe("creating", finalPath, errno);
    return false;
  }

  removeStalePartials(folder_, finalName_);

  const std::string prefix = partialPrefix(finalName_);
  constexpr int kLockAttempts = 100;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (!staged_.create(folder_, prefix, true)) {
      *reason = describe("creating", finalPath, errno);
      return false;
    }
    lock_ = staged_.file().duplicate();
    if (!lock_.valid()) {
      *reason = describe("creating", finalPath, errno);
      staged_.abandon();
      return false;
    }
    if (!lock_.tryLock(true)) {
      // Another run's clean-up locked it first and is removing it: take a fresh name.
      if (errno == EWOULDBLOCK) {
        lock_.close();
        staged_.abandon();
        continue;
      }
      // A file system without locks: go on unlocked. Clean-ups there cannot lock either,
      // so they remove nothing.
    }
    // A clean-up may have removed the new file between its creation and the lock.
    if (!staged_.inPlace()) {
      lock_.close();
      staged_.abandon();
      continue;
    }
    return true;
  }
  *reason = "creating " + finalPath + ": no free temporary name";
  return false;
}

bool StagedOutput::commit(std::string* reason, int64_t* bytes) {
  platform::FileInfo info;
  if (!staged_.file().valid() || !staged_.file().info(&info)) {
    *reason = describe("syncing", finalPath_, staged_.file().valid() ? errno : EBADF);
    abandon();
    return false;
  }
  if (!staged_.publish(finalName_, true)) {
    const int error = errno;
    const std::string step = staged_.failedStep();
    *reason = describe(step.c_str(), step == "syncing folder" ? folderPath_ : finalPath_, error);
    abandon();
    return false;
  }
  lock_.close();  // releases the lock
  *bytes = info.size;
  return true;
}

void StagedOutput::abandon() {
  staged_.abandon();
  lock_.close();
}

}  // namespace pyravert
