#include "converter/pipeline/existing_outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "converter/source/slide_header.h"
#include "converter/source/slide_types.h"

namespace pyravert {
namespace {

constexpr int kDicomMode = 5;

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

bool isNonEmptyRegular(int folderFd, const char* name) {
  struct stat info {};
  return ::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
         info.st_size > 0;
}

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool dicomSetComplete(const std::string& slidePath, const std::string& folder) {
  SlideHeader header;
  if (!readSlideHeader(slidePath, &header) || !usableSlideHeader(header)) return false;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return false;
  }
  std::set<std::string> present;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A file still being written, or left by a writer that died: the set is not whole.
    if (name.find(".partial") != std::string::npos) return false;
    if (name.rfind("downsample-", 0) == 0 && !endsWith(name, ".dcm")) return false;
    present.insert(name);
  }
  for (const std::string& name :
       dicomLevelFileNames(header.width, header.height, header.tileSize)) {
    if (present.count(name) == 0 || !isNonEmptyRegular(dirfd(dir.get()), name.c_str()))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> dicomLevelFileNames(int width, int height, int tileSize) {
  std::vector<std::string> names;
  if (tileSize <= 0) return names;
  // The base level always has its file, however small the slide: a set is never empty.
  for (int level = 1; level == 1 || (width > tileSize && height > tileSize); ++level) {
    const int64_t frames =
        static_cast<int64_t>(tilesAlong(width, tileSize)) * tilesAlong(height, tileSize);
    names.push_back("downsample-" + std::to_string(level) + "-frames-0-" + std::to_string(frames) +
                    ".dcm");
    width /= 2;
    height /= 2;
  }
  return names;
}

bool outputsComplete(const std::string& slidePath, const std::string& outputPath, int mode) {
  if (mode == kDicomMode) return dicomSetComplete(slidePath, outputPath);
  struct stat info {};
  return ::lstat(outputPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace pyravert
