// The set's output folder: opening it without following links, emptying it, removing files.
#pragma once

#include <string>

namespace quillmere {

// An owned file descriptor; closed on destruction. -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates `path` (one level) or, when it exists, opens and empties it, and returns a descriptor
// of the folder. The last component is never followed: a symbolic link, or an entry that is not
// a folder, is left untouched and an empty UniqueFd is returned (nothing printed). A folder that
// does not exist and cannot be made is reported as "Path is invalid.".
UniqueFd openOutputFolder(const std::string& path);

// Deletes every file and subfolder inside the folder `dirFd`, depth first, and keeps the folder
// itself. Works relative to descriptors and never follows a symbolic link: links are removed
// as links. Every entry that cannot be removed is reported on standard output
// (reportRemoveError) and the walk goes on. `shownPath` names the folder in those messages.
void clearFolderAt(int dirFd, const std::string& shownPath);

// The same for a folder given by path; a path that is a link or no folder is left alone, and a
// missing one is reported as "Path is invalid.".
void clearFolder(const std::string& path);

// Prints the message for the current errno on standard output; `name` is the entry concerned.
// Errors other than ENOENT, EACCES and ENOTEMPTY print nothing.
void reportRemoveError(const std::string& name);

}  // namespace quillmere
