// The one way every output reaches its name: written under a temporary name in the folder it
// belongs in, then published, so that a reader never finds a half-written file under the name
// and an earlier file of the name stays until the new one replaces it.
#pragma once

#include <string>

#include "platform/files.h"

namespace pyravert::platform {

class PublishedFile {
 public:
  PublishedFile() = default;
  ~PublishedFile() { abandon(); }
  PublishedFile(const PublishedFile&) = delete;
  PublishedFile& operator=(const PublishedFile&) = delete;

  // Creates the temporary file in `folder` (which must outlive this object), new, never through
  // a link: named `temporaryPrefix` followed by six random letters and digits when randomSuffix,
  // else exactly `temporaryPrefix` (a leftover of that name is removed first). false with errno.
  // The file is made with createMode (less the umask) on POSIX.
  bool create(const Folder& folder, const std::string& temporaryPrefix, bool randomSuffix,
              unsigned createMode = 0666);

  File& file() { return file_; }
  const File& file() const { return file_; }
  const std::string& temporaryName() const { return temporaryName_; }

  // Gives the file the name `finalName` in the folder, replacing what is there. With durable,
  // the data are synced before (FlushFileBuffers on Windows) and the folder after the rename
  // (on Windows, which has no folder sync, the rename is made through a write-through handle,
  // as MoveFileEx's MOVEFILE_WRITE_THROUGH), so that after a power loss the name holds
  // the old file or the whole new one. The file is closed before the rename, and its close
  // checked (a deferred write error shows there): a caller that needs the open file on (its
  // lock, a later update) keeps a duplicate(). false with errno when a step failed: the
  // temporary file is removed, and after a failed folder sync the new name too (what reached
  // it may not last).
  bool publish(const std::string& finalName, bool durable);
  // The step of the last failed publish, in words for a reason: "syncing", "closing",
  // "renaming into" or "syncing folder"; "" when none failed.
  const char* failedStep() const { return failedStep_; }

  // Whether the temporary file is still in place under its name (nobody removed it or its
  // folder), so that a publish can still succeed.
  bool inPlace() const;

  // Removes the temporary file unless it was published, and closes it.
  void abandon();

 private:
  const Folder* folder_ = nullptr;
  File file_;
  std::string temporaryName_;
  bool published_ = false;
  const char* failedStep_ = "";
};

}  // namespace pyravert::platform
