// Shared by the fuzz targets: one scratch folder per process, inputs written as files, and a
// check that stops the run (libFuzzer reports it as a crash with the input) when an entry
// point breaks its documented promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A folder of this process's own under the system's temporary folder, removed when the
// process ends.
const std::string& scratchFolder();

// Writes bytes as the file path (replacing its content, never through a link); aborts when it
// cannot, since every later step would test nothing.
void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size);

// Empties folder, creating it if needed; never follows a symbolic link inside it.
void clearFolder(const std::string& folder);

// Aborts with what was broken when condition is false.
#define FUZZ_CHECK(condition, what)                             \
  do {                                                          \
    if (!(condition)) ::fuzz::broken(__FILE__, __LINE__, what); \
  } while (false)
[[noreturn]] void broken(const char* file, int line, const char* what);

// The header fields the targets look at before they call anything, read as the slide format
// lays them out (little-endian); zero where the input is too short.
struct HeaderFields {
  std::uint32_t kind = 0, width = 0, height = 0, tileSize = 0;
};
HeaderFields peekHeader(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
