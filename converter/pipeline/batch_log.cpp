#include "converter/pipeline/batch_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pyravert {

BatchLog batchLog;

LineWriteBuf::~LineWriteBuf() { closeFile(); }

void LineWriteBuf::attach(int fd) {
  closeFile();
  fd_ = fd;
  pending_.clear();
  last_ = '\n';
}

bool LineWriteBuf::closeFile() {
  if (fd_ < 0) return true;
  writeOut(false);
  bool ok = pending_.empty();
  pending_.clear();
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok;
}

LineWriteBuf::int_type LineWriteBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize LineWriteBuf::xsputn(const char* text, std::streamsize count) {
  if (fd_ < 0 || count <= 0) return count;
  pending_.append(text, static_cast<size_t>(count));
  last_ = text[count - 1];
  for (std::streamsize i = 0; i < count; ++i) {
    if (text[i] == '\n') {
      writeOut(true);
      break;
    }
  }
  return count;
}

int LineWriteBuf::sync() {
  if (fd_ >= 0) writeOut(false);
  // Never a failure: a refused write is retried with the next line, and a failed stream
  // would drop every later line.
  return 0;
}

void LineWriteBuf::writeOut(bool wholeLinesOnly) {
  size_t end = pending_.size();
  if (wholeLinesOnly) {
    const size_t newline = pending_.rfind('\n');
    if (newline == std::string::npos) return;
    end = newline + 1;
  }
  size_t done = 0;
  while (done < end) {
    const ssize_t n = ::write(fd_, pending_.data() + done, end - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // kept in pending_ for the next attempt
    done += static_cast<size_t>(n);
  }
  pending_.erase(0, done);
}

namespace {

// Whether the file's first bytes are those of a log this system writes: nothing yet, a slide's
// entry, or the line about a mode that converts no MVX slide.
bool beginsAsLog(int fd) {
  char head[6] = {};
  ssize_t n = 0;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  const std::string text(head, static_cast<size_t>(n));
  if (text.empty()) return true;
  const auto startsAs = [&text](const std::string& prefix) {
    return text.compare(0, std::min(text.size(), prefix.size()), prefix, 0,
                        std::min(text.size(), prefix.size())) == 0;
  };
  return startsAs("from  ") || startsAs("mode ");
}

}  // namespace

std::string logText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

BatchLog::OpenResult BatchLog::openExclusive(const std::string& path) {
  buffer_.attach(-1);
  // Non-blocking only for the open itself: a FIFO named as the log must not stall the batch.
  // Read as well as written: its first bytes tell whether it is a log.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return OpenResult::kFailed;
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return OpenResult::kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    // A file system without locks (ENOLCK) still gets its log; only a held lock refuses.
    if (busy) {
      ::close(fd);
      return OpenResult::kBusy;
    }
  }
  // Checked under the lock, so that no other batch changes it between the look and the
  // truncation.
  if (!beginsAsLog(fd) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return OpenResult::kFailed;
  }
  buffer_.attach(fd);
  return OpenResult::kOpened;
}

void BatchLog::endLine() {
  if (!buffer_.atLineStart()) *this << '\n';
}

}  // namespace pyravert
