#include "converter/pipeline/output_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "converter/pipeline/batch_log.h"

namespace pyravert {
namespace {

constexpr int kClaimAttempts = 8;
constexpr size_t kLargestRecord = 4096;
constexpr char kMakerPrefix[] = "slide ";

// The slide's name as one line of the record: as the log shows names, and the backslash as \x5C
// too, so that any name is one unambiguous line.
std::string recordText(const std::string& name) {
  std::string text;
  for (const char c : name) text += c == '\\' ? std::string("\\x5C") : std::string(1, c);
  return logText(text);
}

std::string errnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

OutputClaim::Result OutputClaim::claim(const std::string& destination, const std::string& leaf,
                                       const std::string& slideName, std::string* reason) {
  release();
  leaf_ = leaf;
  slideName_ = slideName;
  const std::string output = destination + "/" + leaf;
  const std::string folderPath = destination + "/" + kClaimFolderName;
  destination_.reset(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destination_) {
    *reason = errnoText("claiming " + output + ": opening " + destination, errno);
    return Result::kFailed;
  }
  const std::string claimPath = folderPath + "/" + leaf;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (::mkdirat(destination_.get(), kClaimFolderName, 0755) != 0 && errno != EEXIST) {
      *reason = errnoText("claiming " + output + ": making " + folderPath, errno);
      return Result::kFailed;
    }
    folder_.reset(::openat(destination_.get(), kClaimFolderName,
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_) {
      if (errno == ENOENT) continue;  // removed empty by another batch just now
      *reason = errnoText("claiming " + output + ": " + folderPath + " is not a folder of ours",
                          errno);
      return Result::kFailed;
    }
    UniqueFd fd(::openat(folder_.get(), leaf.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno == ENOENT) continue;  // the folder went between its opening and the file's
      *reason = errnoText("claiming " + output + ": opening " + claimPath, errno);
      return Result::kFailed;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
      *reason = "claiming " + output + ": " + claimPath + " is not a claim file of ours";
      return Result::kFailed;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        *reason = "its output " + output + " is being converted by another batch";
        return Result::kBusy;
      }
      // A file system without locks: the record still tells which slide made the output.
    }
    // The holder before us may have removed the file as it released it: claim the one there now.
    if (!entryIsFile(folder_.get(), leaf, fd.get())) continue;
    char record[kLargestRecord] = {};
    ssize_t n = 0;
    do {
      n = ::pread(fd.get(), record, sizeof record, 0);
    } while (n < 0 && errno == EINTR);
    std::string text(record, n > 0 ? static_cast<size_t>(n) : 0);
    std::string maker;
    if (text.rfind(kMakerPrefix, 0) == 0 && !text.empty() && text.back() == '\n')
      maker = text.substr(sizeof kMakerPrefix - 1, text.size() - sizeof kMakerPrefix);
    struct stat existing {};
    const bool outputExists =
        ::fstatat(destination_.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    file_ = std::move(fd);
    recorded_ = !maker.empty();
    if (!maker.empty() && maker != recordText(slideName) && outputExists) {
      *reason = "its output " + output + " was made from the slide " + maker +
                " (by another batch); remove it to convert this slide into it";
      release();
      return Result::kOtherSlide;
    }
    return Result::kClaimed;
  }
  *reason = "claiming " + output + ": its claim file kept changing";
  return Result::kFailed;
}

bool OutputClaim::recordMaker() {
  if (!file_) return false;
  const std::string record = kMakerPrefix + recordText(slideName_) + "\n";
  ssize_t n = 0;
  do {
    n = ::pwrite(file_.get(), record.data(), record.size(), 0);
  } while (n < 0 && errno == EINTR);
  // The record is advisory: it is not synced, since a record lost with a power failure only
  // leaves the output without its maker, as outputs made before records were kept.
  if (n != static_cast<ssize_t>(record.size()) ||
      ::ftruncate(file_.get(), static_cast<off_t>(record.size())) != 0)
    return false;
  recorded_ = true;
  return true;
}

void OutputClaim::release() {
  if (file_ && !recorded_) {
    struct stat existing {};
    const bool outputExists =
        destination_ &&
        ::fstatat(destination_.get(), leaf_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    // Still locked: nobody else can be using it. Not examined: a file left behind is only
    // an empty claim.
    if (!outputExists && entryIsFile(folder_.get(), leaf_, file_.get()))
      (void)::unlinkat(folder_.get(), leaf_.c_str(), 0);
  }
  file_.reset();  // releases the lock
  // A destination where nothing was made keeps no claims folder. Not examined: a folder that
  // holds claims (or was just made by another batch's claim, which then makes it again) stays.
  if (destination_) (void)::unlinkat(destination_.get(), kClaimFolderName, AT_REMOVEDIR);
  folder_.reset();
  destination_.reset();
  recorded_ = false;
}

}  // namespace pyravert
