// An output file that appears whole under its final name or not at all. It is written under
// a hidden temporary name in the same folder (".NAME.partial-XXXXXX", created exclusively,
// never through a symbolic link) and holds the file's lock while it is written; commit()
// syncs it, renames it onto the final name and syncs the folder (platform::PublishedFile).
// Anything short of a commit removes the temporary file.
//
// A run that died (killed, power lost) leaves its temporary file behind, unlocked: the next
// output of the same name removes every such file it can lock, while a writer that is still
// alive keeps its lock and so its file.
//
// One object per output, used by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/published_file.h"

namespace pyravert {

class StagedOutput {
 public:
  StagedOutput() = default;
  ~StagedOutput() { abandon(); }
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Opens the final path's folder, removes the temporary files that dead runs left for the
  // same name and creates this run's, locked. An existing final name that is not a regular
  // file (a folder, a device, a symbolic link) is refused. false with *reason in words.
  bool create(const std::string& finalPath, std::string* reason);

  // The temporary file, for the writer (which writes through a stream of its own over it).
  const platform::File& file() const { return staged_.file(); }

  // Syncs the written file, renames it onto the final name and syncs the folder. Afterwards
  // the file is complete under the final name and *bytes is its size. false with *reason
  // when a step failed; nothing of this run is left under either name then.
  bool commit(std::string* reason, int64_t* bytes);

  // Whether the temporary file is still there under its name (nobody removed it or its
  // folder), so that a commit can still succeed.
  bool inPlace() const { return staged_.inPlace(); }

  // Removes the temporary file unless it was committed (also done by the destructor).
  void abandon();

  const std::string& temporaryName() const { return staged_.temporaryName(); }

 private:
  platform::Folder folder_;
  platform::PublishedFile staged_;
  platform::File lock_;  // a duplicate that holds the file's lock until the object goes
  std::string folderPath_;
  std::string finalPath_;
  std::string finalName_;
};

// Removes, in the folder, the temporary files of outputs named finalName that no live writer
// holds locked. Failures are not reported: a file that cannot be removed only stays behind.
// Returns how many were removed.
int removeStalePartials(const platform::Folder& folder, const std::string& finalName);

// The prefix of the temporary names of outputs named finalName: ".NAME.partial-", with the
// name shortened so that a whole temporary name fits in a folder entry.
std::string partialPrefix(const std::string& finalName);

}  // namespace pyravert
