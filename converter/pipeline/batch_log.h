// The batch's text log ("MVXTIFF.txt" in the destination folder). Opened and closed by the
// batch entry, written by it and by the TIFF job, all on the host's calling thread.
//
// Hosts read the log while a batch runs and after it failed, so nothing waits in a buffer:
// every complete line goes to the file as soon as its newline is written, and a flush
// (std::endl, std::flush) also writes out an unfinished line. A write the file refuses (disk
// full) never silences the stream: the text is kept and written, in order, with the next line
// that the file takes. The stream itself never fails.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace pyravert {

// Where a LineWriteBuf's text goes: writes some of it, refuses the rest (a full disk).
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes up to length bytes; *written is how many. false when the file refused the first
  // byte (what was refused is offered again later).
  virtual bool write(const char* data, size_t length, size_t* written) = 0;
  // Closes the file; false when the close failed.
  virtual bool close() = 0;
};

// Keeps what it is given and writes it to a sink line by line.
class LineWriteBuf : public std::streambuf {
 public:
  LineWriteBuf() = default;
  ~LineWriteBuf() override;
  LineWriteBuf(const LineWriteBuf&) = delete;
  LineWriteBuf& operator=(const LineWriteBuf&) = delete;

  // Takes ownership of the sink (closed by closeFile); null drops everything written until the
  // next attach.
  void attach(std::unique_ptr<LineSink> sink);
  // Writes what is left and closes the sink. False when some text never reached the file or
  // the close failed.
  bool closeFile();
  bool isOpen() const { return sink_ != nullptr; }
  // True when nothing was written since attach or the last text written ends a line.
  bool atLineStart() const { return last_ == '\n'; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  // Writes pending_ up to its end or only up to its last newline; stops at a refusal and
  // keeps the rest.
  void writeOut(bool wholeLinesOnly);

  std::unique_ptr<LineSink> sink_;
  std::string pending_;  // accepted text not yet in the file
  char last_ = '\n';     // the last character accepted since attach
};

class BatchLog : public std::ostream {
 public:
  enum class OpenResult { kOpened, kBusy, kFailed };

  BatchLog() : std::ostream(&buffer_) {}

  // Opens path for this batch: never through a symbolic link, and only with the file's
  // exclusive lock (platform::File::tryLock), held until close. kBusy: another process holds
  // the lock; the file is left as it is. kFailed: it cannot be opened, or it is not a log of
  // ours to empty: not a regular file, a file with another hard link (emptying it would empty
  // the other name's file too), or a file whose text does not begin as a log does ("from  " or
  // "mode "), such as an output or a slide named as the log. Only once locked and checked is
  // it emptied.
  OpenResult openExclusive(const std::string& path);
  // openExclusive, true when opened.
  bool open(const std::string& path) { return openExclusive(path) == OpenResult::kOpened; }
  bool is_open() const { return buffer_.isOpen(); }
  // Writes what is left, releases the lock and closes. False when some text was lost.
  bool close() { return buffer_.closeFile(); }
  // Starts a new line unless the last text written already ended one.
  void endLine();

 private:
  LineWriteBuf buffer_;
};

extern BatchLog batchLog;

// text as one log line may carry it: every control character (below 0x20, and 0x7F) as \xHH,
// so that no name can end a line or forge one; every other byte as it is (names stay in the
// host's own encoding).
std::string logText(const std::string& text);

}  // namespace pyravert
