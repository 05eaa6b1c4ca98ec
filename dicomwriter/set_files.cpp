/*
 * Writes bytes to a temporary file at explicit offsets and renames it last. PendingFile collects
 * small appends in a buffer, while large or gathered ones go straight to the file once the buffer
 * is flushed. size_ counts buffered bytes too, so operations that touch the file directly flush
 * first. To let a DCMTK stream write through FileConsumer, call flushBuffer, start the stream at
 * size(), then pass its end offset to truncateTo. The first error sticks and makes later writes
 * and the publish fail.
 */
#include "set_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace quillmere {
namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;
constexpr int64_t kWriteBackBytes = int64_t{8} << 20;
constexpr int64_t kEarlySyncBytes = int64_t{32} << 20;
std::atomic<platform::BackgroundSync::SyncFunction> earlySyncFunction{
    platform::BackgroundSync::dataSync};
constexpr unsigned short kModule = 1024;  // Quillmere's own conditions
constexpr unsigned short kWriteFailed = 1;

}  // namespace

OFCondition FileConsumer::status() const {
  if (error_ == 0) return EC_Normal;
  return OFCondition(kModule, kWriteFailed, OF_error, std::strerror(error_));
}

offile_off_t FileConsumer::avail() const {
  // No suspension: any amount is taken, or the write fails.
  return good() ? static_cast<offile_off_t>(1) << 30 : 0;
}

offile_off_t FileConsumer::write(const void* buf, offile_off_t buflen) {
  if (!good() || buflen <= 0) return 0;
  if (!file_.writeAt(offset_, buf, static_cast<size_t>(buflen))) {
    // Zero means good here, so a failure that left no errno is stored as EIO. offset_ stays where
    // it was.
    error_ = errno != 0 ? errno : EIO;
    return 0;
  }
  offset_ += static_cast<int64_t>(buflen);
  return buflen;
}

PendingFile::PendingFile(std::shared_ptr<const platform::Folder> folder, std::string name)
    : PendingFile(std::move(folder), std::move(name), "") {}

PendingFile::PendingFile(std::shared_ptr<const platform::Folder> folder, std::string name,
                         const std::string& purpose)
    : folder_(std::move(folder)), name_(std::move(name)) {
  // The fixed name replaces a leftover of an earlier, interrupted run.
  const std::string temporary = "." + name_ + (purpose.empty() ? "" : "." + purpose) + ".partial";
  // Without a folder the && below skips create, so this errno is what check records. The
  // constructor reports failure only through good() and error().
  if (!folder_) errno = EBADF;
  check(folder_ && published_.create(*folder_, temporary, /*randomSuffix=*/false));
}

PendingFile::~PendingFile() {
  earlySync_.reset();  // before the file is closed
  // published_ then removes the temporary file unless it was published.
}

bool PendingFile::check(bool ok) {
  if (!ok && error_ == 0) error_ = errno != 0 ? errno : EIO;
  return ok;
}

bool PendingFile::append(const void* data, size_t length) {
  if (!good()) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Flushing first keeps the order: with 600 KiB buffered, another 600 KiB passes 1 MiB, so the
  // old bytes go out and the new ones start an empty buffer. A block of 1 MiB or more therefore
  // always finds the buffer empty, and size_ is its true file offset.
  if (buffer_.size() + length > kBufferBytes && !flushBuffer()) return false;
  if (length >= kBufferBytes) {
    if (!check(file().writeAt(size_, bytes, length))) return false;
  } else {
    if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
    buffer_.insert(buffer_.end(), bytes, bytes + length);
  }
  size_ += static_cast<int64_t>(length);
  startWriteBack();
  return true;
}

bool PendingFile::appendGathered(const platform::File::Part* parts, size_t count) {
  if (!flushBuffer()) return false;
  int64_t length = 0;
  for (size_t i = 0; i < count; ++i) length += static_cast<int64_t>(parts[i].length);
  if (!check(file().writeGatheredAt(size_, parts, count))) return false;
  size_ += length;
  startWriteBack();
  return true;
}

void PendingFile::startWriteBack() {
  if (!writeBackEarly_) return;
  // Buffered bytes are left out, since only what has reached the file can be written back.
  const int64_t written = inFile();
  if (written - writtenBackTo_ < kWriteBackBytes) return;
  file().startWriteBack(writtenBackTo_, written - writtenBackTo_);
  writtenBackTo_ = written;
  if (written - syncedTo_ < kEarlySyncBytes) return;
  // Moved before the request, so a failed start is tried again only after another 32 MiB.
  syncedTo_ = written;
  if (const int error = earlySyncError_.load(); error != 0) {
    errno = error;
    check(false);  // the next write or the publish reports it
    return;
  }
  try {
    if (!earlySync_) {
      earlySync_ = std::make_unique<platform::BackgroundSync>(
          file(), earlySyncFunction.load(), [this](int error) {
            int none = 0;
            earlySyncError_.compare_exchange_strong(none, error);
          });
    }
    earlySync_->request();
  } catch (const std::exception&) {
    // No memory for it: the publish's sync does all of the syncing.
  }
}

bool PendingFile::endEarlySync() {
  // Stopping comes before the load, so a failure of the last sync is seen too.
  if (earlySync_) earlySync_->stop();
  earlySync_.reset();
  const int error = earlySyncError_.load();
  if (error == 0) return true;
  errno = error;
  return check(false);
}

bool PendingFile::flushBuffer() {
  if (!good()) return false;
  // inFile() depends on the buffer's size, so the offset must be taken before the clear.
  const bool ok = file().writeAt(inFile(), buffer_.data(), buffer_.size());
  buffer_.clear();
  return check(ok);
}

bool PendingFile::truncateTo(int64_t offset) {
  if (!flushBuffer()) return false;
  if (!check(file().truncate(offset))) return false;
  // The offset may also lie beyond the old size_, when a stream has written past it.
  size_ = offset;
  // Bytes rewritten after a cut are handed to writeback again.
  writtenBackTo_ = std::min(writtenBackTo_, offset);
  return true;
}

bool PendingFile::readBack(int64_t offset, void* out, size_t length) {
  if (!flushBuffer()) return false;
  if (file().readAt(offset, out, length)) return true;
  if (errno == 0) errno = EIO;  // the file ended first
  return check(false);
}

bool PendingFile::writeAt(int64_t offset, const void* data, size_t length) {
  if (!flushBuffer()) return false;
  // With size_ 100, 4 bytes at 96 fit; at 97 they are refused, and that fails the whole file.
  if (offset < 0 || offset + static_cast<int64_t>(length) > size_) {
    errno = EINVAL;
    return check(false);
  }
  return check(file().writeAt(offset, data, length));
}

bool PendingFile::appendFrom(const platform::File& source, int64_t offset) {
  if (!flushBuffer()) return false;
  platform::FileInfo info;
  if (!check(source.info(&info))) return false;
  const int64_t length = info.size - offset;
  if (length < 0) {
    errno = EINVAL;
    return check(false);
  }
  if (!check(platform::copyBytes(source, offset, file(), size_, length))) return false;
  size_ += length;
  return true;
}

bool PendingFile::publish(bool durable) {
  if (!flushBuffer() || !endEarlySync()) return false;
  return check(published_.publish(name_, durable));
}

void setEarlySyncForTesting(platform::BackgroundSync::SyncFunction sync) {
  // A PendingFile loads this once, at its first early sync; later changes do not reach it.
  earlySyncFunction.store(sync != nullptr ? sync : platform::BackgroundSync::dataSync);
}

}  // namespace quillmere
