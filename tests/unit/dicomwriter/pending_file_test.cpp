// PendingFile's gathered appends: the bytes of every part, in order, after what the buffer held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "set_files.h"
#include "tests/support/fake_sync.h"

namespace quillmere_test {
namespace {

using pyravert::test::FakeSync;
using quillmere::PendingFile;

// Parts of the given sizes, each filled with its own byte; `expected` gets their concatenation.
std::vector<std::string> partsOf(const std::vector<size_t>& sizes, std::string* expected) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < sizes.size(); ++i) {
    parts.emplace_back(sizes[i], static_cast<char>('a' + i % 26));
    *expected += parts.back();
  }
  return parts;
}

std::vector<iovec> vectorsOf(std::vector<std::string>& parts) {
  std::vector<iovec> v;
  for (std::string& p : parts) v.push_back({p.data(), p.size()});
  return v;
}

struct GatherCase {
  const char* name;
  std::string buffered;  // appended through the buffer first
  std::vector<size_t> sizes;
};

std::vector<size_t> manyParts(size_t count) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(i % 7);  // empty and odd ones among them
  return sizes;
}

TEST(PendingFileGathered, WritesEveryPartInOrderAfterTheBufferedBytes) {
  const GatherCase cases[] = {
      {"one part", "", {5}},
      {"after buffered bytes", "header", {3, 1, 8}},
      {"empty parts among them", "x", {0, 4, 0, 0, 2, 0}},
      {"nothing", "held", {}},
      {"more parts than one writev takes", "h", manyParts(3 * IOV_MAX + 5)},
  };
  for (const GatherCase& c : cases) {
    ScratchDir scratch;
    const int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    std::string expected = c.buffered;
    std::vector<std::string> parts = partsOf(c.sizes, &expected);
    std::vector<iovec> vectors = vectorsOf(parts);
    {
      PendingFile file(dir, "out.bin");
      ASSERT_TRUE(file.append(c.buffered.data(), c.buffered.size())) << c.name;
      ASSERT_TRUE(file.appendGathered(vectors.data(), vectors.size())) << c.name;
      EXPECT_EQ(file.size(), static_cast<int64_t>(expected.size())) << c.name;
      ASSERT_TRUE(file.append("end", 3)) << c.name;
      ASSERT_TRUE(file.publish(false)) << c.name;
    }
    ::close(dir);
    EXPECT_EQ(readFile(scratch / "out.bin"), expected + "end") << c.name;
  }
}

// A file size limit cuts the first writev short and refuses the next: the failure is the
// kernel's, and the bytes that fit are the first ones, in order.
TEST(PendingFileGathered, WriteCutShortReportsTheFailure) {
  ScratchDir scratch;
  const int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string expected;
  std::vector<std::string> parts = partsOf({100, 100, 100}, &expected);
  std::vector<iovec> vectors = vectorsOf(parts);
  PendingFile file(dir, "out.bin");
  const int fd = file.fd();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit cut = old;
  cut.rlim_cur = 150;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  const bool ok = file.appendGathered(vectors.data(), vectors.size());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(file.error(), EFBIG);
  std::string written(200, '\0');
  const ssize_t n = ::pread(fd, written.data(), written.size(), 0);
  ASSERT_EQ(n, 150);
  written.resize(150);
  EXPECT_EQ(written, expected.substr(0, 150));
  ::close(dir);
}

// Early syncs of a growing file: they run while it is written; a failed one fails the file
// and leaves nothing under its name; a descriptor that cannot be synced does not fail it.
TEST(PendingFileEarlySync, RunsWhileTheFileGrowsAndItsFailureFailsThePublish) {
  const struct {
    int error;
    bool published;
  } cases[] = {{0, true}, {EIO, false}, {EINVAL, true}};
  for (const auto& c : cases) {
    FakeSync::reset(c.error);
    quillmere::setEarlySyncForTesting(FakeSync::sync);
    ScratchDir scratch;
    const int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    const std::string chunk(size_t{1} << 20, 'x');
    bool published = false;
    int error = 0;
    {
      PendingFile file(dir, "big.bin");
      file.writeBackEarly();
      for (int i = 0; i < 70; ++i) ASSERT_TRUE(file.append(chunk.data(), chunk.size()) || c.error);
      published = file.publish(true);
      error = file.error();
    }
    quillmere::setEarlySyncForTesting(nullptr);
    ::close(dir);
    EXPECT_GE(FakeSync::calls.load(), 1) << "errno " << c.error;
    EXPECT_EQ(published, c.published) << "errno " << c.error;
    if (c.published) {
      EXPECT_EQ(readFile(scratch / "big.bin").size(), 70 * chunk.size());
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(listFolder(scratch.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace quillmere_test
