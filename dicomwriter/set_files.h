// Files of a set, written relative to the set's open folder: under a temporary name until
// complete, then renamed into place, so a reader never finds an incomplete file under a name
// the set uses.
#pragma once

#include <dcmtk/config/osconfig.h>  // must come first for every DCMTK header
#include <dcmtk/dcmdata/dcostrma.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/background_sync.h"
#include "platform/files.h"
#include "platform/published_file.h"

namespace quillmere {

namespace platform = pyravert::platform;

// A DCMTK consumer that writes to an open file it does not own, from `offset` on, and checks
// every write: after a failure its status is bad and error() holds the errno. Every write
// names its offset, so nothing depends on the file's own position.
class FileConsumer : public DcmConsumer {
 public:
  FileConsumer(platform::File& file, int64_t offset) : file_(file), offset_(offset) {}
  OFBool good() const override { return error_ == 0; }
  OFCondition status() const override;
  OFBool isFlushed() const override { return OFTrue; }  // nothing is buffered here
  offile_off_t avail() const override;
  offile_off_t write(const void* buf, offile_off_t buflen) override;
  void flush() override {}
  int error() const { return error_; }
  int64_t offset() const { return offset_; }  // where the next byte goes

 private:
  platform::File& file_;
  int64_t offset_;
  int error_ = 0;
};

// A DCMTK output stream over FileConsumer.
class FileOutputStream : public DcmOutputStream {
 public:
  FileOutputStream(platform::File& file, int64_t offset)
      : DcmOutputStream(&consumer_), consumer_(file, offset) {}
  int error() const { return consumer_.error(); }
  int64_t offset() const { return consumer_.offset(); }

 private:
  FileConsumer consumer_;
};

// One file on its way into the set's folder, created as "." + name + ".partial" (replacing a
// leftover of that name). Removed when destroyed unless publish() succeeded. Every failure
// keeps the first errno in error(); the writes after a failure do nothing.
class PendingFile {
 public:
  PendingFile(std::shared_ptr<const platform::Folder> folder, std::string name);
  // The same under "." + name + "." + purpose + ".partial": a second file on its way to the
  // same name while the first is still open.
  PendingFile(std::shared_ptr<const platform::Folder> folder, std::string name,
              const std::string& purpose);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The open file, for a stream that writes from size() on (the buffer flushed first) and
  // for reading it back; invalid once published.
  platform::File& file() { return published_.file(); }
  const platform::File& file() const { return published_.file(); }
  bool good() const { return error_ == 0; }
  int error() const { return error_; }
  // Keeps errno as the failure when `ok` is false; returns ok.
  bool check(bool ok);

  // From now on, every 8 MB that reach the file are handed to the system's writeback at once
  // (not waited for), and every 32 MB the data so far are synced in the background, so that a
  // durable publish of a large file waits for its last megabytes only, not for all of it (nor
  // for the disk to flush all of it). A failed sync fails the file.
  void writeBackEarly() { writeBackEarly_ = true; }

  // Bytes at the end, buffered: frames are many small writes.
  bool append(const void* data, size_t length);
  // Bytes at the end from several places at once, written from where they are (what the
  // buffer holds goes first): frames come in batches that copying into the buffer would only
  // make slower.
  bool appendGathered(const platform::File::Part* parts, size_t count);
  bool flushBuffer();
  int64_t size() const { return size_; }
  // Moves the end back to `offset` (drops the bytes after it) for the next append; also what
  // tells the file where it ends after a stream wrote to it directly.
  bool truncateTo(int64_t offset);
  // Reads `length` bytes at `offset` of what was written so far.
  bool readBack(int64_t offset, void* out, size_t length);
  // Overwrites `length` bytes at `offset` of what was written so far (never past its end).
  bool writeAt(int64_t offset, const void* data, size_t length);
  // Copies [offset, end of file) of the open file `source` to the end of this file.
  bool appendFrom(const platform::File& source, int64_t offset);

  // Gives the file its name: with `durable`, the file is synced before and the folder after
  // the rename, so that after a crash the name holds either nothing or the complete file.
  bool publish(bool durable);

 private:
  std::shared_ptr<const platform::Folder> folder_;  // outlives published_, which refers to it
  std::string name_;
  platform::PublishedFile published_;
  int error_ = 0;
  int64_t size_ = 0;                   // bytes written, buffered ones included
  std::vector<unsigned char> buffer_;  // the bytes at [size_ - buffer_.size(), size_)
  bool writeBackEarly_ = false;
  int64_t writtenBackTo_ = 0;           // where the next early writeback starts
  int64_t syncedTo_ = 0;                // what the last early sync was asked for
  std::atomic<int> earlySyncError_{0};  // the first failed early sync's errno, from its thread
  std::unique_ptr<platform::BackgroundSync> earlySync_;  // made with the first early sync

  int64_t inFile() const { return size_ - static_cast<int64_t>(buffer_.size()); }
  void startWriteBack();
  // Waits for the early syncs asked for and ends them; false (the file failed) when one of
  // them failed.
  bool endEarlySync();
};

// For tests: the data sync of the early syncs (BackgroundSync::dataSync; nullptr restores it).
void setEarlySyncForTesting(platform::BackgroundSync::SyncFunction sync);

}  // namespace quillmere
