// PendingFile against a file size limit (RLIMIT_FSIZE, POSIX only): the kernel cuts a write
// short and refuses the next one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "platform/files.h"
#include "set_files.h"

namespace quillmere_test {
namespace {

namespace platform = pyravert::platform;

// The limit for the life of the object, SIGXFSZ ignored so that the write fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cut = old_;
    cut.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &cut) == 0;
    EXPECT_TRUE(set_);
  }
  ~FileSizeLimit() {
    if (set_) {
      EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_), 0);
    }
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
  bool set_ = false;
};

// The first gathered write is cut at the limit, the next one refused: the failure is the
// kernel's, and the bytes that fit are the first ones, in order.
TEST(PendingFilePosix, GatheredWriteCutShortByAFileSizeLimitReportsTheFailure) {
  ScratchDir scratch;
  auto folder = std::make_shared<const platform::Folder>(platform::Folder::open(scratch.path()));
  ASSERT_TRUE(folder->valid());
  std::string expected;
  std::vector<std::string> parts;
  for (char c : {'a', 'b', 'c'}) {
    parts.emplace_back(100, c);
    expected += parts.back();
  }
  std::vector<platform::File::Part> pieces;
  for (const std::string& p : parts) pieces.push_back({p.data(), p.size()});
  quillmere::PendingFile file(folder, "out.bin");
  bool ok = true;
  {
    FileSizeLimit limit(150);
    ok = file.appendGathered(pieces.data(), pieces.size());
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(file.error(), EFBIG);
  std::string written(200, '\0');
  size_t got = 0;
  ASSERT_TRUE(file.file().readSome(0, written.data(), written.size(), &got));
  ASSERT_EQ(got, 150u);
  written.resize(got);
  EXPECT_EQ(written, expected.substr(0, 150));
}

}  // namespace
}  // namespace quillmere_test
