#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert::test {
namespace {

// Removes everything in `folder`, through the platform layer: it takes a name away at once
// even where another handle holds the entry (Windows without POSIX deletion, wine), where
// std::filesystem::remove_all of mingw-w64's libstdc++ lists such a folder again for ever.
bool emptyFolder(const platform::Folder& folder) {
  std::vector<platform::Entry> entries;
  if (!folder.list(&entries)) return false;
  bool emptied = true;
  for (const platform::Entry& entry : entries) {
    platform::Kind kind = entry.kind;
    platform::FileInfo info;
    if (kind == platform::Kind::kOther && folder.entryInfo(entry.name, &info)) kind = info.kind;
    if (kind != platform::Kind::kFolder) {
      emptied = folder.removeFile(entry.name) && emptied;
      continue;
    }
    {
      // Closed before its removal, so that nothing of ours holds it.
      const platform::Folder child = folder.openFolder(entry.name);
      emptied = child.valid() && emptyFolder(child) && emptied;
    }
    emptied = folder.removeFolder(entry.name) && emptied;
  }
  return emptied;
}

}  // namespace

ScratchDir::ScratchDir() {
  path_ = platform::makeScratchFolder("pyravert-");
  if (path_.empty()) ADD_FAILURE() << "cannot create a scratch folder: " << std::strerror(errno);
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // Failures are not examined: a folder left behind does not change any result.
  {
    const platform::Folder folder = platform::Folder::open(path_, /*followLast=*/false);
    if (!folder.valid() || !emptyFolder(folder)) return;
  }
  const platform::Folder parent = platform::Folder::open(platform::folderOf(path_));
  (void)parent.removeFolder(platform::fileNameOf(path_));
}

std::string ScratchDir::file(const std::string& name) const {
  return platform::joinPath(path_, name);
}

}  // namespace pyravert::test
