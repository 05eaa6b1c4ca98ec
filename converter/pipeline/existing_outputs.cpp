#include "converter/pipeline/existing_outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "converter/pipeline/output_check.h"
#include "converter/source/slide_header.h"
#include "converter/source/slide_types.h"

namespace pyravert {
namespace {

constexpr int kDicomMode = 5;

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// Opens the entry for reading without following a link or blocking on a FIFO; -1 when it
// cannot be. The checks refuse what is not a regular file.
int openEntry(int folderFd, const char* name) {
  return ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Whether the DICOM file is whole and, when frames > 0, holds exactly that many frames.
bool dicomFileWhole(int folderFd, const char* name, int64_t frames) {
  const int fd = openEntry(folderFd, name);
  if (fd < 0) return false;
  std::string reason;
  DicomOutline outline;
  const bool whole = checkDicomFile(fd, &reason, &outline);
  ::close(fd);  // read only: nothing to learn from the close
  return whole && (frames <= 0 || outline.frames == frames);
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
  // Every level file the slide has, with its frames; every other file of the set whole too.
  std::set<std::string> levels;
  for (const std::string& name :
       dicomLevelFileNames(header.width, header.height, header.tileSize)) {
    const int64_t frames = std::stoll(name.substr(name.rfind('-') + 1));
    if (present.count(name) == 0 || !dicomFileWhole(dirfd(dir.get()), name.c_str(), frames))
      return false;
    levels.insert(name);
  }
  for (const std::string& name : present) {
    if (levels.count(name) == 0 && endsWith(name, ".dcm") &&
        !dicomFileWhole(dirfd(dir.get()), name.c_str(), 0))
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
  const int fd =
      ::open(outputPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string reason;
  const bool whole = checkTiffOutput(fd, &reason);
  ::close(fd);  // read only: nothing to learn from the close
  return whole;
}

}  // namespace pyravert
