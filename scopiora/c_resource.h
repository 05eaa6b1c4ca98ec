// One owner for every C resource the stand-in SDK and the slide maker hold.
#pragma once

#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace scopiora {

template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};

using TjHandle = std::unique_ptr<void, CDeleter<tjDestroy>>;
using CFile = std::unique_ptr<std::FILE, CDeleter<std::fclose>>;

// A POSIX file descriptor, closed on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept {
    // A failed close of a read-only descriptor loses nothing; its result is not examined.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace scopiora
