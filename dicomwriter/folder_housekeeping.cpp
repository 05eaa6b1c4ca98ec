#include "folder_housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace quillmere {
namespace {

template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};
using DirHandle = std::unique_ptr<DIR, CDeleter<closedir>>;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder, without "." and "..". The whole listing is read first: removing
// entries while readdir walks the same folder may make it skip or repeat entries.
std::vector<std::string> listNames(int dirFd) {
  std::vector<std::string> names;
  const int own = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);  // closedir closes the descriptor it gets
  if (own < 0) return names;
  DirHandle dir(fdopendir(own));
  if (!dir) {
    close(own);
    return names;
  }
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);  // deliberately not examined: nothing was written through it
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

void reportRemoveError(const std::string& name) {
  switch (errno) {
    case ENOENT:
      std::fputs("Path is invalid.\n", stdout);
      break;
    case EACCES:
      std::printf("%s had been opend by some application, can't delete.\n", name.c_str());
      break;
    case ENOTEMPTY:
      std::fputs(
          "Given path is not a directory, the directory is not empty, or the directory is either "
          "the current working directory or the root directory.\n",
          stdout);
      break;
    default:
      return;
  }
  std::fflush(stdout);
}

void clearFolderAt(int dirFd, const std::string& shownPath) {
  for (const std::string& name : listNames(dirFd)) {
    struct stat info {};
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      reportRemoveError(name);
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW: an entry swapped for a link since fstatat is not entered.
      const UniqueFd child(openat(dirFd, name.c_str(), kFolderFlags));
      if (child) {
        clearFolderAt(child.get(), shownPath + "/" + name);
      } else {
        reportRemoveError(shownPath + "/" + name);
      }
      if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) reportRemoveError(name);
    } else if (unlinkat(dirFd, name.c_str(), 0) != 0) {
      reportRemoveError(name);
    }
  }
}

void clearFolder(const std::string& path) {
  const UniqueFd folder(open(path.c_str(), kFolderFlags));
  if (!folder) {
    // No entry exists yet: the folder's own path stands in for the name. A link or a file
    // gives ENOTDIR (O_DIRECTORY with O_NOFOLLOW), which prints nothing.
    reportRemoveError(path);
    return;
  }
  clearFolderAt(folder.get(), path);
}

UniqueFd openOutputFolder(const std::string& path) {
  // A failed mkdir is not examined here: opening tells whether there is a folder to use.
  const bool created = mkdir(path.c_str(), 0777) == 0;
  UniqueFd folder(open(path.c_str(), kFolderFlags));
  if (!folder) {
    // ENOTDIR: a link or a file, which this set does not own; it prints nothing.
    reportRemoveError(path);
    return folder;
  }
  if (!created) clearFolderAt(folder.get(), path);
  return folder;
}

}  // namespace quillmere
