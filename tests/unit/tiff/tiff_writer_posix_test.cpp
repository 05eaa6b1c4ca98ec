// The writer against what only Linux offers a test: a device that is always full (/dev/full)
// and the page cache's own account of a file (cachestat). Left out of a Windows build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "converter/tiff/tiff_writer.h"
#include "platform/files.h"
#include "tiff_test_support.h"

namespace pyravert {
namespace {

struct DiskFullCase {
  const char* name;
  int tiles;  // enough to overflow the stream buffer fails already while storing
  bool failsBeforeClose;
};

class DiskFull : public testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, CloseReportsTheFailure) {
  platform::FileInfo info;
  if (!platform::pathInfo("/dev/full", &info)) GTEST_SKIP() << "no /dev/full";
  FILE* file = test::OpenTiffAt("/dev/full");
  ASSERT_NE(file, nullptr);
  test::DirectoryLayout layout = test::GreySingleTile();
  layout.width = 256 * 64;
  layout.compression = 1;
  test::WriteImages(file, {layout, test::StripOfWidth(100)});
  const std::vector<uint8_t> pixels(256 * 256, 0x42);
  for (int i = 0; i < GetParam().tiles; ++i) {
    StoreEncodedTile(file, 0, i * 256, 0, pixels.data(), static_cast<int32_t>(pixels.size()));
  }
  TiffFailure early;
  EXPECT_EQ(TiffFileFailure(file, &early), GetParam().failsBeforeClose);
  if (GetParam().failsBeforeClose) {
    EXPECT_EQ(early.errorNumber, ENOSPC) << std::strerror(early.errorNumber);
  }
  TiffFailure failure;
  EXPECT_EQ(CloseTiffFile(file, nullptr, &failure), -1);
  EXPECT_FALSE(TiffFileFailure(file, nullptr)) << "no longer open";
  // The first failure is named, whether it came from a store, the seek that writes out the
  // buffer or the final flush.
  EXPECT_STREQ(failure.step, "writing");
  EXPECT_EQ(failure.errorNumber, ENOSPC) << std::strerror(failure.errorNumber);
  // Closed and forgotten: the handle is no longer known.
  EXPECT_FALSE(FindTileGrid(file, 0, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskFull,
                         testing::Values(DiskFullCase{"FailsAtClose", 1, false},
                                         DiskFullCase{"FailsWhileStoring", 48, true}),
                         test::CaseName());

// What the page cache holds of a file (the cachestat system call, Linux 6.5 and later; the
// C library has no wrapper for it yet).
struct PageCacheState {
  uint64_t cached = 0;
  uint64_t dirty = 0;
  uint64_t writeback = 0;
  uint64_t evicted = 0;
  uint64_t recentlyEvicted = 0;
};
constexpr long kCachestatCall = 451;  // x86_64

bool pageCacheState(const std::string& path, PageCacheState* state) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct {
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: to the end of the file
  } range;
  const bool known = ::syscall(kCachestatCall, fd, &range, state, 0) == 0;
  const int error = errno;
  ::close(fd);  // read only: nothing to learn
  errno = error;
  return known;
}

// A large output starts going to the disk while it is written, not all at once in the sync
// that makes it durable: before the close, much of what has been stored is no longer dirty.
TEST(TiffWriter, LargeOutputIsWrittenBackWhileItIsWritten) {
  test::ScratchDir dir;
  const std::string path = dir.file("large.tif");
  FILE* file = test::OpenTiffAt(path);
  ASSERT_NE(file, nullptr);
  constexpr int kTiles = 96;  // three times the amount that starts writeback
  test::StoreLargeTiles(file, kTiles);
  PageCacheState state;
  const bool known = pageCacheState(path, &state);
  const int error = errno;
  EXPECT_EQ(CloseTiffFile(file), 0);
  if (!known) GTEST_SKIP() << "no cachestat on this kernel: " << std::strerror(error);
  if (state.cached == 0) GTEST_SKIP() << "the file system keeps no page cache for the file";
  const uint64_t pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t stored = uint64_t{kTiles} << 20;
  // Left to itself the system would keep every page dirty for tens of seconds.
  EXPECT_LT(state.dirty * pageSize, stored / 2)
      << state.cached << " pages cached, " << state.dirty << " dirty, " << state.writeback
      << " under writeback";
}

}  // namespace
}  // namespace pyravert
