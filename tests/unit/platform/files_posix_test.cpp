// What only POSIX systems have a file for: a FIFO, opened without blocking.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert::platform {
namespace {

TEST(PlatformFile, ANonBlockingOpenOfAFifoDoesNotStall) {
  const std::string folder = makeScratchFolder("pyravert-platform-");
  ASSERT_FALSE(folder.empty()) << std::strerror(errno);
  const std::string path = joinPath(folder, "fifo");
  ASSERT_EQ(std::system(("mkfifo '" + path + "'").c_str()), 0);
  const File fifo = openFile(path, Access::kRead, Creation::kExisting, true);
  ASSERT_TRUE(fifo.valid());
  FileInfo info;
  ASSERT_TRUE(fifo.info(&info));
  EXPECT_EQ(info.kind, Kind::kFifo);
  std::error_code ignored;  // a folder left behind changes no result
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace pyravert::platform
