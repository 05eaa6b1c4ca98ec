// An output file that appears whole under its final name or not at all. It is written under
// a hidden temporary name in the same folder (".NAME.partial-XXXXXX", created exclusively,
// never through a symbolic link) and holds an advisory lock (flock) while it is written;
// commit() syncs it, renames it onto the final name and syncs the folder. Anything short of
// a commit removes the temporary file.
//
// A run that died (killed, power lost) leaves its temporary file behind, unlocked: the next
// output of the same name removes every such file it can lock, while a writer that is still
// alive keeps its lock and so its file.
//
// One object per output, used by one thread.
#pragma once

#include <cstdint>
#include <string>

namespace pyravert {

// A file descriptor with one owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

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

  // A new descriptor of the temporary file for writing; the caller owns it (and closing it
  // keeps the lock, which this object holds through a descriptor of its own). -1 with
  // *reason when none can be had.
  int writeDescriptor(std::string* reason) const;

  // Syncs the written file, renames it onto the final name and syncs the folder. Afterwards
  // the file is complete under the final name and *bytes is its size. false with *reason
  // when a step failed; nothing of this run is left under either name then.
  bool commit(std::string* reason, int64_t* bytes);

  // Whether the temporary file is still there under its name (nobody removed it or its
  // folder), so that a commit can still succeed.
  bool inPlace() const;

  // Removes the temporary file unless it was committed (also done by the destructor).
  void abandon();

  const std::string& temporaryName() const { return temporaryName_; }

 private:
  UniqueFd folder_;
  UniqueFd file_;  // holds the lock until the object goes
  std::string folderPath_;
  std::string finalPath_;
  std::string finalName_;
  std::string temporaryName_;
  bool committed_ = false;
};

// Whether the folder entry `name` is still the file open as fd (nobody removed or replaced it
// meanwhile), looked at without following a symbolic link.
bool entryIsFile(int folderFd, const std::string& name, int fd);

// Removes, in the folder, the temporary files of outputs named finalName that no live writer
// holds locked. Failures are not reported: a file that cannot be removed only stays behind.
// Returns how many were removed.
int removeStalePartials(int folderFd, const std::string& finalName);

// The prefix of the temporary names of outputs named finalName: ".NAME.partial-", with the
// name shortened so that a whole temporary name fits in a folder entry.
std::string partialPrefix(const std::string& finalName);

}  // namespace pyravert
