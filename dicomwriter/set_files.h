// Files of a set, written relative to the set's folder descriptor: under a temporary name
// until complete, then renamed into place, so a reader never finds an incomplete file under a
// name the set uses.
#pragma once

#include <dcmtk/config/osconfig.h>  // must come first for every DCMTK header
#include <dcmtk/dcmdata/dcostrma.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmere {

// A DCMTK consumer that writes to a file descriptor it does not own and checks every write:
// after a failure its status is bad and error() holds the errno.
class FdConsumer : public DcmConsumer {
 public:
  explicit FdConsumer(int fd) : fd_(fd) {}
  OFBool good() const override { return error_ == 0; }
  OFCondition status() const override;
  OFBool isFlushed() const override { return OFTrue; }  // nothing is buffered here
  offile_off_t avail() const override;
  offile_off_t write(const void* buf, offile_off_t buflen) override;
  void flush() override {}
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// A DCMTK output stream over FdConsumer.
class FdOutputStream : public DcmOutputStream {
 public:
  explicit FdOutputStream(int fd) : DcmOutputStream(&consumer_), consumer_(fd) {}
  int error() const { return consumer_.error(); }

 private:
  FdConsumer consumer_;
};

// One file on its way into the set's folder, created as "." + name + ".partial" (replacing a
// leftover of that name). Removed when destroyed unless publish() succeeded. Every failure
// keeps the first errno in error(); the writes after a failure do nothing.
class PendingFile {
 public:
  PendingFile(int dirFd, std::string name);
  // The same under "." + name + "." + purpose + ".partial": a second file on its way to the
  // same name while the first is still open.
  PendingFile(int dirFd, std::string name, const std::string& purpose);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }
  bool good() const { return error_ == 0; }
  int error() const { return error_; }
  // Keeps errno as the failure when `ok` is false; returns ok.
  bool check(bool ok);

  // From now on, every 8 MB that reach the file are handed to the kernel's writeback at once
  // (sync_file_range, not waited for), and every 32 MB the data so far are synced on a thread
  // of the file's own, so that a durable publish of a large file waits for its last megabytes
  // only, not for all of it (nor for the disk to flush all of it). A failed sync fails the
  // file.
  void writeBackEarly() { writeBackEarly_ = true; }

  // Bytes at the end, buffered: frames are many small writes.
  bool append(const void* data, size_t length);
  // Bytes at the end from several places at once, written from where they are (what the
  // buffer holds goes first): frames come in batches that copying into the buffer would only
  // make slower.
  bool appendGathered(const iovec* parts, size_t count);
  bool flushBuffer();
  int64_t size() const { return size_; }
  // Moves the end back to `offset` (drops the bytes after it) for the next append.
  bool truncateTo(int64_t offset);
  // Reads `length` bytes at `offset` of what was written so far.
  bool readBack(int64_t offset, void* out, size_t length);
  // Overwrites `length` bytes at `offset` of what was written so far (never past its end).
  bool writeAt(int64_t offset, const void* data, size_t length);
  // Copies [offset, end of file) of the open file `sourceFd` to the end of this file.
  bool appendFrom(int sourceFd, int64_t offset);

  // Gives the file its name: with `durable`, the file is synced before and the folder after
  // the rename, so that after a crash the name holds either nothing or the complete file.
  bool publish(bool durable);

 private:
  int dirFd_;
  std::string name_;
  std::string temporaryName_;
  int fd_ = -1;
  int error_ = 0;
  bool published_ = false;
  int64_t size_ = 0;  // bytes written, buffered ones included
  std::vector<unsigned char> buffer_;
  bool writeBackEarly_ = false;
  int64_t writtenBackTo_ = 0;  // where the next early writeback starts
  int64_t syncedTo_ = 0;       // what the last early sync was asked for
  class EarlySync;
  std::unique_ptr<EarlySync> earlySync_;  // started with the first early sync

  void startWriteBack();
  // Waits for the early syncs asked for and ends their thread; false (the file failed) when
  // one of them failed.
  bool endEarlySync();
};

// For tests: the data sync run on a file's own thread (fdatasync; nullptr restores it).
void setEarlySyncForTesting(int (*sync)(int fd));

}  // namespace quillmere
