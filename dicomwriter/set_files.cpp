#include "set_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillmere {
namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;
constexpr int64_t kWriteBackBytes = int64_t{8} << 20;
constexpr int64_t kEarlySyncBytes = int64_t{32} << 20;
std::atomic<int (*)(int)> earlySyncFunction{::fdatasync};
constexpr unsigned short kModule = 1024;  // Quillmere's own conditions
constexpr unsigned short kWriteFailed = 1;

// write() until every byte is out; false with errno set on failure.
bool writeFully(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Repeats transfer(done, left), a positioned read or write, until `length` bytes are done;
// false with errno set when one fails or moves nothing (EIO).
template <class Transfer>
bool transferFully(size_t length, Transfer transfer) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = transfer(done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

OFCondition FdConsumer::status() const {
  if (error_ == 0) return EC_Normal;
  return OFCondition(kModule, kWriteFailed, OF_error, std::strerror(error_));
}

offile_off_t FdConsumer::avail() const {
  // No suspension: any amount is taken, or the write fails.
  return good() ? static_cast<offile_off_t>(1) << 30 : 0;
}

offile_off_t FdConsumer::write(const void* buf, offile_off_t buflen) {
  if (!good() || buflen <= 0) return 0;
  if (!writeFully(fd_, static_cast<const unsigned char*>(buf), static_cast<size_t>(buflen))) {
    error_ = errno;
    return 0;
  }
  return buflen;
}

PendingFile::PendingFile(int dirFd, std::string name) : PendingFile(dirFd, std::move(name), "") {}

PendingFile::PendingFile(int dirFd, std::string name, const std::string& purpose)
    : dirFd_(dirFd),
      name_(std::move(name)),
      temporaryName_("." + name_ + (purpose.empty() ? "" : "." + purpose) + ".partial") {
  // A leftover of an earlier, interrupted run: not examined, the exclusive create tells.
  (void)::unlinkat(dirFd_, temporaryName_.c_str(), 0);
  fd_ = ::openat(dirFd_, temporaryName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0644);
  check(fd_ >= 0);
}

// One thread that syncs a file's data each time it is asked to, while the file's own thread
// goes on writing; its destructor waits for the syncs asked for. On the virtual disk measured,
// the final fsync of a 500 MB level file otherwise waited 0.39 s for the disk's flush.
class PendingFile::EarlySync {
 public:
  explicit EarlySync(int fd) : fd_(fd), thread_([this] { run(); }) {}  // std::system_error
  ~EarlySync() { (void)finish(); }  // the error was taken, or the file is thrown away
  EarlySync(const EarlySync&) = delete;
  EarlySync& operator=(const EarlySync&) = delete;

  void request() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      wanted_ = true;
    }
    wake_.notify_one();
  }
  int error() const { return error_.load(); }  // the first failed sync's errno, or 0
  // Waits for the syncs asked for and ends the thread; the first failed sync's errno, or 0.
  int finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return error_.load();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return wanted_ || stopping_; });
      if (!wanted_) return;
      wanted_ = false;
      hold.unlock();
      const int error = earlySyncFunction.load()(fd_) == 0 ? 0 : errno;
      // EINVAL: a descriptor that cannot be synced at all, which only the final fsync judges.
      int none = 0;
      if (error != 0 && error != EINVAL) error_.compare_exchange_strong(none, error);
      hold.lock();
    }
  }

  const int fd_;
  std::mutex lock_;  // guards the two flags
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::atomic<int> error_{0};
  std::thread thread_;  // last: it starts once everything above is set
};

PendingFile::~PendingFile() {
  earlySync_.reset();          // before the descriptor closes
  if (fd_ >= 0) ::close(fd_);  // not examined: the file is being thrown away
  if (!published_) (void)::unlinkat(dirFd_, temporaryName_.c_str(), 0);  // may not exist
}

bool PendingFile::check(bool ok) {
  if (!ok && error_ == 0) error_ = errno != 0 ? errno : EIO;
  return ok;
}

bool PendingFile::append(const void* data, size_t length) {
  if (!good()) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (buffer_.size() + length > kBufferBytes && !flushBuffer()) return false;
  if (length >= kBufferBytes) {
    if (!check(writeFully(fd_, bytes, length))) return false;
  } else {
    if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
    buffer_.insert(buffer_.end(), bytes, bytes + length);
  }
  size_ += static_cast<int64_t>(length);
  startWriteBack();
  return true;
}

bool PendingFile::appendGathered(const iovec* parts, size_t count) {
  if (!flushBuffer()) return false;
  std::vector<iovec> rest(parts, parts + count);
  size_t first = 0;
  int64_t written = 0;
  while (first < rest.size()) {
    const int batch = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd_, rest.data() + first, batch);
    if (n < 0) {
      if (errno == EINTR) continue;
      return check(false);
    }
    if (n == 0) {
      errno = EIO;
      return check(false);
    }
    written += n;
    // Past the parts that went out whole; one that went out in part keeps its rest.
    auto left = static_cast<size_t>(n);
    while (first < rest.size() && left >= rest[first].iov_len) left -= rest[first++].iov_len;
    if (left > 0) {
      rest[first].iov_base = static_cast<unsigned char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  size_ += written;
  startWriteBack();
  return true;
}

void PendingFile::startWriteBack() {
  if (!writeBackEarly_) return;
  const int64_t inFile = size_ - static_cast<int64_t>(buffer_.size());
  if (inFile - writtenBackTo_ < kWriteBackBytes) return;
  // Not examined: it only starts work the final fsync would do, and that fsync reports errors.
  (void)::sync_file_range(fd_, writtenBackTo_, inFile - writtenBackTo_, SYNC_FILE_RANGE_WRITE);
  writtenBackTo_ = inFile;
  if (inFile - syncedTo_ < kEarlySyncBytes) return;
  syncedTo_ = inFile;
  if (earlySync_ && earlySync_->error() != 0) {
    errno = earlySync_->error();
    check(false);  // the next write or the publish reports it
    return;
  }
  try {
    if (!earlySync_) earlySync_ = std::make_unique<EarlySync>(fd_);
    earlySync_->request();
  } catch (const std::exception&) {
    // No thread or no memory for it: the publish's fsync does all of the syncing.
  }
}

bool PendingFile::endEarlySync() {
  if (!earlySync_) return true;
  const int error = earlySync_->finish();
  earlySync_.reset();
  if (error == 0) return true;
  errno = error;
  return check(false);
}

bool PendingFile::flushBuffer() {
  if (!good()) return false;
  const bool ok = writeFully(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return check(ok);
}

bool PendingFile::truncateTo(int64_t offset) {
  if (!flushBuffer()) return false;
  if (!check(::ftruncate(fd_, offset) == 0)) return false;
  if (!check(::lseek(fd_, offset, SEEK_SET) == offset)) return false;
  size_ = offset;
  writtenBackTo_ = std::min(writtenBackTo_, offset);
  return true;
}

bool PendingFile::readBack(int64_t offset, void* out, size_t length) {
  if (!flushBuffer()) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  return check(transferFully(length, [&](size_t at, size_t n) {
    return ::pread(fd_, bytes + at, n, static_cast<off_t>(offset + static_cast<int64_t>(at)));
  }));
}

bool PendingFile::writeAt(int64_t offset, const void* data, size_t length) {
  if (!flushBuffer()) return false;
  if (offset < 0 || offset + static_cast<int64_t>(length) > size_) {
    errno = EINVAL;
    return check(false);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  return check(transferFully(length, [&](size_t at, size_t n) {
    return ::pwrite(fd_, bytes + at, n, static_cast<off_t>(offset + static_cast<int64_t>(at)));
  }));
}

bool PendingFile::appendFrom(int sourceFd, int64_t offset) {
  if (!flushBuffer()) return false;
  struct stat info {};
  if (!check(::fstat(sourceFd, &info) == 0)) return false;
  int64_t remaining = static_cast<int64_t>(info.st_size) - offset;
  if (remaining < 0) {
    errno = EINVAL;
    return check(false);
  }
  off_t from = offset;
  bool kernelCopy = true;
  std::vector<unsigned char> chunk;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, int64_t{1} << 30));
    ssize_t n = -1;
    if (kernelCopy) {
      n = ::copy_file_range(sourceFd, &from, fd_, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernelCopy = false;  // copied by hand below from here on
        continue;
      }
    } else {
      chunk.resize(std::min(want, kBufferBytes));
      n = ::pread(sourceFd, chunk.data(), chunk.size(), from);
      if (n > 0) {
        if (!check(writeFully(fd_, chunk.data(), static_cast<size_t>(n)))) return false;
        from += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the source ended early
      return check(false);
    }
    remaining -= n;
    size_ += n;
  }
  return true;
}

bool PendingFile::publish(bool durable) {
  if (!flushBuffer() || !endEarlySync()) return false;
  if (durable && !check(::fsync(fd_) == 0)) return false;
  const int fd = fd_;
  fd_ = -1;
  if (!check(::close(fd) == 0)) return false;
  if (!check(::renameat(dirFd_, temporaryName_.c_str(), dirFd_, name_.c_str()) == 0)) return false;
  if (durable && !check(::fsync(dirFd_) == 0)) {
    // The name might not survive a crash: take it back rather than claim a durable file.
    (void)::unlinkat(dirFd_, name_.c_str(), 0);  // not examined: the failure is reported
    return false;
  }
  published_ = true;
  return true;
}

void setEarlySyncForTesting(int (*sync)(int fd)) {
  earlySyncFunction.store(sync != nullptr ? sync : ::fdatasync);
}

}  // namespace quillmere
