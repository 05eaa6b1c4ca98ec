/*
 * Finds the entries of a folder that are named like slides and says for each whether it is a
 * regular file or what else it is. Both the listing and the single-name lookup open the folder and
 * pass its descriptor to one classifier, so names are resolved against that open folder, not a
 * path built again. Entries of the wrong kind are kept, with their kind in words.
 */
#include "converter/api/slide_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <utility>

namespace pyravert {
namespace {
struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Classifies one entry; the type from readdir (DT_UNKNOWN when not known) saves a stat for
// plain files.
void classify(int folderFd, const char* name, unsigned char type, SlideEntry* slide) {
  if (type == DT_REG) {
    slide->regular = true;
    return;
  }
  // Looks at the entry itself first, so a link is recognised as one; file systems that report
  // DT_UNKNOWN also arrive here.
  struct stat own {};
  if (fstatat(folderFd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
    slide->kind = "gone or unreadable";
    return;
  }
  if (S_ISREG(own.st_mode)) {
    slide->regular = true;
    return;
  }
  if (!S_ISLNK(own.st_mode)) {
    slide->kind = kindOf(own.st_mode);
    return;
  }
  struct stat target {};
  // Flags 0 follow the link, so a dangling one fails here.
  if (fstatat(folderFd, name, &target, 0) != 0) {
    slide->kind = "a symbolic link that leads nowhere";
  } else if (S_ISREG(target.st_mode)) {
    slide->regular = true;
  } else {
    slide->kind = std::string("a symbolic link to ") + kindOf(target.st_mode);
  }
}
}  // namespace

std::vector<SlideEntry> listSlideFiles(const std::string& folder, const std::string& extension) {
  std::vector<SlideEntry> slides;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return slides;
  // Borrowed from the stream; closedir closes it.
  const int folderFd = dirfd(dir.get());
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    const auto dot = name.rfind('.');
    // "a.b.mvx" gives "mvx"; so do ".mvx" and a bare "mvx".
    const std::string ending = dot == std::string::npos ? name : name.substr(dot + 1);
    if (ending != extension) continue;
    SlideEntry slide;
    slide.name = name;
    classify(folderFd, entry->d_name, entry->d_type, &slide);
    slides.push_back(std::move(slide));
  }
  return slides;
}

SlideEntry slideFileEntry(const std::string& folder, const std::string& name) {
  SlideEntry slide;
  slide.name = name;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) {
    slide.kind = "gone or unreadable";
    return slide;
  }
  // No readdir type exists here, and DT_UNKNOWN forces the stat.
  classify(dirfd(dir.get()), name.c_str(), DT_UNKNOWN, &slide);
  return slide;
}

}  // namespace pyravert
