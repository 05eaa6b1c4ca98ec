#include "folder_housekeeping.h"

#include <dirent.h>
#include <sys/stat.h>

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

bool isPlainDirectory(const std::string& path) {
  struct stat info {};
  // lstat: a link to a folder is removed as a link, never walked into.
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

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

void clearFolder(const std::string& path) {
  DirHandle dir(opendir(path.c_str()));
  if (!dir) {
    // No entry exists yet: the folder's own path stands in for the name.
    reportRemoveError(path);
    return;
  }
  // Read the whole listing first: removing entries while readdir walks the same folder may make
  // it skip or repeat entries.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  dir.reset();

  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    if (isPlainDirectory(child)) {
      clearFolder(child);
      if (rmdir(child.c_str()) != 0) reportRemoveError(name);
    } else if (std::remove(child.c_str()) != 0) {
      reportRemoveError(name);
    }
  }
}

}  // namespace quillmere
