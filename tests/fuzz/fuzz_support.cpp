/*
 * Gives the fuzz targets a place on disc for their input and a way to stop the run when a promise
 * is broken. The scratch folder is made on the first call that asks for it and then kept for the
 * whole process, so one input overwrites another there. A folder that cannot be made or a write
 * that fails ends in broken(), which aborts, so callers have no error to check.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace fuzz {
namespace {

namespace platform = pyravert::platform;

struct Scratch {
  std::string path = platform::makeScratchFolder("pyravert-fuzz-");
  Scratch() {
    if (path.empty()) broken(__FILE__, __LINE__, "cannot make a scratch folder");
  }
  // abort() skips static destructors, so the folder stays behind after broken().
  ~Scratch() {
    std::error_code ignored;  // a folder left behind only costs disc space
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& scratchFolder() {
  static const Scratch scratch;
  return scratch.path;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  // Opened relative to its folder, never through a link.
  const platform::Folder folder = platform::Folder::open(platform::folderOf(path));
  platform::File file = folder.openFile(platform::fileNameOf(path), platform::Access::kReadWrite,
                                        platform::Creation::kCreateOrOpen);
  if (!file) broken(__FILE__, __LINE__, "cannot create the input file");
  // Emptied first: a 40-byte input written over a 100-byte one would otherwise keep 60 old bytes
  // at its end.
  if (!file.truncate(0) || !file.writeAt(0, data, size))
    broken(__FILE__, __LINE__, "cannot write the input file");
  if (!file.close()) broken(__FILE__, __LINE__, "cannot close the input file");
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
  // Lowest byte first: 10 02 00 00 (hex) gives 0x210, which is 528. A field cut off by the end
  // reads as 0, so all four need 28 bytes.
  auto get32 = [&](std::size_t at) -> std::uint32_t {
    if (at + 4 > size) return 0;
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 |
           static_cast<std::uint32_t>(data[at + 3]) << 24;
  };
  return {get32(12), get32(16), get32(20), get32(24)};
}

}  // namespace fuzz
