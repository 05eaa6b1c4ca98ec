#include "converter/pipeline/batch_log.h"

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/paths.h"

namespace pyravert {

BatchLog batchLog;

LineWriteBuf::~LineWriteBuf() { closeFile(); }

void LineWriteBuf::attach(std::unique_ptr<LineSink> sink) {
  closeFile();
  sink_ = std::move(sink);
  pending_.clear();
  last_ = '\n';
}

bool LineWriteBuf::closeFile() {
  if (!sink_) return true;
  writeOut(false);
  bool ok = pending_.empty();
  pending_.clear();
  if (!sink_->close()) ok = false;
  sink_.reset();
  return ok;
}

LineWriteBuf::int_type LineWriteBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize LineWriteBuf::xsputn(const char* text, std::streamsize count) {
  if (!sink_ || count <= 0) return count;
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
  if (sink_) writeOut(false);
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
    size_t n = 0;
    if (!sink_->write(pending_.data() + done, end - done, &n) || n == 0)
      break;  // kept in pending_ for the next attempt
    done += n;
  }
  pending_.erase(0, done);
}

namespace {

// The log file: written at the end of what it holds, each write at an explicit offset.
class FileSink : public LineSink {
 public:
  explicit FileSink(platform::File file) : file_(std::move(file)) {}
  bool write(const char* data, size_t length, size_t* written) override {
    *written = 0;
    // One write of the whole text: a refusal (a full disk) keeps all of it for the next try.
    if (!file_.writeAt(end_, data, length)) return false;
    end_ += static_cast<int64_t>(length);
    *written = length;
    return true;
  }
  bool close() override { return file_.close(); }

 private:
  platform::File file_;
  int64_t end_ = 0;  // the log is emptied before it is attached
};

// Whether the file's first bytes are those of a log this system writes: nothing yet, a slide's
// entry, or the line about a mode that converts no MVX slide.
bool beginsAsLog(const platform::File& file) {
  char head[6] = {};
  size_t n = 0;
  if (!file.readSome(0, head, sizeof head, &n)) return false;
  const std::string text(head, n);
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
  buffer_.attach(nullptr);
  // Opened relative to its folder, never through a link, and without waiting (a FIFO named as
  // the log must not stall the batch); read as well as written: its first bytes tell whether
  // it is a log.
  const platform::Folder folder = platform::Folder::open(platform::folderOf(path));
  if (!folder.valid()) return OpenResult::kFailed;
  platform::File file = folder.openFile(platform::fileNameOf(path), platform::Access::kReadWrite,
                                        platform::Creation::kCreateOrOpen, true);
  platform::FileInfo info;
  if (!file.valid() || !file.info(&info) || info.kind != platform::Kind::kFile || info.links != 1)
    return OpenResult::kFailed;
  // A file system without locks (ENOLCK) still gets its log; only a held lock refuses.
  if (!file.tryLock(true) && errno == EWOULDBLOCK) return OpenResult::kBusy;
  // Checked under the lock, so that no other batch changes it between the look and the
  // truncation.
  if (!beginsAsLog(file) || !file.truncate(0)) return OpenResult::kFailed;
  buffer_.attach(std::make_unique<FileSink>(std::move(file)));
  return OpenResult::kOpened;
}

void BatchLog::endLine() {
  if (!buffer_.atLineStart()) *this << '\n';
}

}  // namespace pyravert
