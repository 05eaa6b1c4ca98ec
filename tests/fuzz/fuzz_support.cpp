/*
 * Gives the fuzz targets a place on disc and a way to stop. The first scratchFolder() call makes a
 * folder under the temp directory and later calls reuse it, while writeFile() and clearFolder()
 * work on paths the caller names. A failed system call in these goes to broken(), which prints the
 * place and aborts, so callers get no error to check. peekHeader() needs nothing but the raw input
 * bytes.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fuzz {
namespace {

struct Scratch {
  std::string path;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pyravert-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) broken(__FILE__, __LINE__, "mkdtemp failed");
    // mkdtemp has replaced the X characters in place, so pattern now holds the real folder name.
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;  // a folder left behind only costs disc space
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& scratchFolder() {
  // Made on the first call; the destructor runs at a normal exit, while abort() skips it and
  // leaves the folder.
  static const Scratch scratch;
  return scratch.path;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) broken(__FILE__, __LINE__, "cannot create the input file");
  std::size_t done = 0;
  while (done < size) {
    // write may take fewer bytes than asked, so the loop goes on from done; size 0 skips it and
    // leaves an empty file.
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) broken(__FILE__, __LINE__, "cannot write the input file");
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) broken(__FILE__, __LINE__, "cannot close the input file");
}

void clearFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) broken(__FILE__, __LINE__, "cannot create a scratch folder");
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    std::filesystem::remove_all(entry.path(), error);  // remove_all does not follow links
  if (error) broken(__FILE__, __LINE__, "cannot empty a scratch folder");
}

void broken(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
  std::abort();
}

HeaderFields peekHeader(const std::uint8_t* data, std::size_t size) {
  auto get32 = [&](std::size_t at) -> std::uint32_t {
    if (at + 4 > size) return 0;
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 |
           static_cast<std::uint32_t>(data[at + 3]) << 24;
  };
  return {get32(12), get32(16), get32(20), get32(24)};
}

}  // namespace fuzz
