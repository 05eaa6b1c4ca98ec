#include "converter/pipeline/staged_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

namespace pyravert {
namespace {

constexpr char kPartialMark[] = ".partial-";
constexpr size_t kSuffixLength = 6;  // as mkstemp's XXXXXX
constexpr int kCreateAttempts = 100;
constexpr char kSuffixAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string describe(const char* step, const std::string& path, int errorNumber) {
  return std::string(step) + " " + path + ": " + std::strerror(errorNumber);
}

std::string randomSuffix() {
  unsigned char bytes[kSuffixLength] = {};
  if (::getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
    // No entropy yet: the clock and a counter are unique enough, since O_EXCL decides anyway.
    static std::atomic<uint64_t> counter{0};
    uint64_t mix =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull) ^
        static_cast<uint64_t>(::getpid());
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      b ^= static_cast<unsigned char>(mix >> 56);
    }
  }
  std::string suffix(kSuffixLength, 'X');
  for (size_t i = 0; i < kSuffixLength; ++i)
    suffix[i] = kSuffixAlphabet[bytes[i] % (sizeof(kSuffixAlphabet) - 1)];
  return suffix;
}

bool isSuffix(const char* text) {
  size_t n = 0;
  for (; text[n] != '\0'; ++n) {
    if (n >= kSuffixLength || std::strchr(kSuffixAlphabet, text[n]) == nullptr) return false;
  }
  return n == kSuffixLength;
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

bool entryIsFile(int folderFd, const std::string& name, int fd) {
  struct stat entry {};
  struct stat opened {};
  return ::fstatat(folderFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &opened) == 0 && entry.st_dev == opened.st_dev &&
         entry.st_ino == opened.st_ino;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // result not examined: callers that care sync or close first
  fd_ = fd;
}

std::string partialPrefix(const std::string& finalName) {
  const size_t room = NAME_MAX - 1 - (sizeof(kPartialMark) - 1) - kSuffixLength;
  return "." + finalName.substr(0, room) + kPartialMark;
}

int removeStalePartials(int folderFd, const std::string& finalName) {
  const std::string prefix = partialPrefix(finalName);
  const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return 0;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
  if (!dir) {
    ::close(listFd);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || !isSuffix(name + prefix.size()))
      continue;
    const UniqueFd fd(
        ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) continue;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A live writer holds its lock for as long as it writes; a file that can be locked
    // belongs to a run that ended without finishing it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (entryIsFile(folderFd, name, fd.get()) && ::unlinkat(folderFd, name, 0) == 0) ++removed;
  }
  return removed;
}

bool StagedOutput::create(const std::string& finalPath, std::string* reason) {
  finalPath_ = finalPath;
  const size_t slash = finalPath.rfind('/');
  folderPath_ = slash == std::string::npos ? "." : slash == 0 ? "/" : finalPath.substr(0, slash);
  finalName_ = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  if (finalName_.empty() || finalName_ == "." || finalName_ == "..") {
    *reason = "creating " + finalPath + ": not a file name";
    return false;
  }

  folder_.reset(::open(folderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_) {
    *reason = describe("opening folder", folderPath_, errno);
    return false;
  }
  struct stat existing {};
  if (::fstatat(folder_.get(), finalName_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // Replacing a folder, a device or a link would destroy what this run did not make.
    if (!S_ISREG(existing.st_mode)) {
      *reason = "creating " + finalPath + ": exists and is not a regular file";
      return false;
    }
  } else if (errno != ENOENT) {
    *reason = describe("creating", finalPath, errno);
    return false;
  }

  removeStalePartials(folder_.get(), finalName_);

  const std::string prefix = partialPrefix(finalName_);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string name = prefix + randomSuffix();
    UniqueFd fd(::openat(folder_.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      *reason = describe("creating", finalPath, errno);
      return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Another run's clean-up locked it first and is removing it: take a fresh name.
      if (errno == EWOULDBLOCK) continue;
      // A file system without flock: go on unlocked. Clean-ups there cannot lock either,
      // so they remove nothing.
    }
    // A clean-up may have removed the new file between its creation and the lock.
    if (!entryIsFile(folder_.get(), name, fd.get())) continue;
    file_ = std::move(fd);
    temporaryName_ = name;
    return true;
  }
  *reason = "creating " + finalPath + ": no free temporary name";
  return false;
}

int StagedOutput::writeDescriptor(std::string* reason) const {
  const int fd = file_ ? ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) *reason = describe("opening", finalPath_, file_ ? errno : EBADF);
  return fd;
}

bool StagedOutput::commit(std::string* reason, int64_t* bytes) {
  if (!file_ || committed_) {
    *reason = describe("renaming into", finalPath_, EBADF);
    return false;
  }
  if (::fsync(file_.get()) != 0) {
    *reason = describe("syncing", finalPath_, errno);
    abandon();
    return false;
  }
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0) {
    *reason = describe("syncing", finalPath_, errno);
    abandon();
    return false;
  }
  if (::renameat(folder_.get(), temporaryName_.c_str(), folder_.get(), finalName_.c_str()) != 0) {
    *reason = describe("renaming into", finalPath_, errno);
    abandon();
    return false;
  }
  committed_ = true;
  // Without this the rename itself may not survive a power loss. A file system that cannot
  // sync a folder (EINVAL) has nothing more to offer.
  if (::fsync(folder_.get()) != 0 && errno != EINVAL) {
    *reason = describe("syncing folder", folderPath_, errno);
    if (entryIsFile(folder_.get(), finalName_, file_.get()))
      ::unlinkat(folder_.get(), finalName_.c_str(), 0);  // result not examined: reported anyway
    file_.reset();
    return false;
  }
  file_.reset();  // releases the lock
  *bytes = static_cast<int64_t>(info.st_size);
  return true;
}

bool StagedOutput::inPlace() const {
  return file_ && !committed_ && entryIsFile(folder_.get(), temporaryName_, file_.get());
}

void StagedOutput::abandon() {
  if (!committed_ && file_ && !temporaryName_.empty() &&
      entryIsFile(folder_.get(), temporaryName_, file_.get())) {
    ::unlinkat(folder_.get(), temporaryName_.c_str(), 0);  // result not examined: best effort
  }
  file_.reset();
}

}  // namespace pyravert
