#include "folder_housekeeping.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "message_sink.h"
#include "platform/paths.h"

namespace quillmere {

namespace platform = pyravert::platform;

void reportRemoveError(const std::string& name) {
  switch (errno) {
    case ENOENT:
      emitMessage("Path is invalid.");
      break;
    case EACCES:
      emitMessage(name + " had been opend by some application, can't delete.");
      break;
    case ENOTEMPTY:
      emitMessage(
          "Given path is not a directory, the directory is not empty, or the directory is either "
          "the current working directory or the root directory.");
      break;
    default:
      break;
  }
}

bool clearFolderAt(const platform::Folder& folder, const std::string& shownPath) {
  // The whole listing is read first: removing entries while the folder is read may make the
  // listing skip or repeat entries. A folder that cannot be listed is left as it is.
  std::vector<platform::Entry> entries;
  if (!folder.list(&entries)) return false;
  bool emptied = true;
  const auto failed = [&emptied](const std::string& name) {
    reportRemoveError(name);
    emptied = false;
  };
  for (const platform::Entry& entry : entries) {
    const std::string& name = entry.name;
    platform::FileInfo info;
    if (!folder.entryInfo(name, &info)) {
      // Gone since the listing (ENOENT): reported, but nothing of it is left.
      const bool gone = errno == ENOENT;
      reportRemoveError(name);
      if (!gone) emptied = false;
      continue;
    }
    if (info.kind == platform::Kind::kFolder) {
      // Never through a link: an entry swapped for one since it was looked at is not entered.
      const platform::Folder child = folder.openFolder(name);
      if (child) {
        (void)clearFolderAt(child, platform::joinPath(shownPath, name));  // judged by the removal
      } else {
        reportRemoveError(platform::joinPath(shownPath, name));
      }
      if (!folder.removeFolder(name)) failed(name);
    } else if (!folder.removeFile(name)) {
      failed(name);
    }
  }
  return emptied;
}

void clearFolder(const std::string& path) {
  const platform::Folder folder = platform::Folder::open(path, /*followLast=*/false);
  if (!folder) {
    // No entry exists yet: the folder's own path stands in for the name. A link or a file
    // gives ENOTDIR, which prints nothing.
    reportRemoveError(path);
    return;
  }
  clearFolderAt(folder, path);
}

platform::Folder openOutputFolder(const std::string& path) {
  // Not examined here: opening tells whether there is a folder to use.
  const bool created = platform::makeFolderAt(path);
  platform::Folder folder = platform::Folder::open(path, /*followLast=*/false);
  if (!folder) {
    // ENOTDIR: a link or a file, which this set does not own; it prints nothing.
    const int error = errno;
    reportRemoveError(path);
    errno = error;
    return folder;
  }
  // A set written beside what could not be removed (a file a viewer holds open on Windows)
  // would mix two sets in one folder: none is started then.
  if (!created && !clearFolderAt(folder, path)) {
    errno = ENOTEMPTY;
    return platform::Folder();
  }
  return folder;
}

}  // namespace quillmere
