// Test support for the stand-in SDK: makes slides with the mvxslide executable, reads them
// back with an independent parser of the documented file layout (docs/mvx-format.md), and
// decodes JPEG with TurboJPEG. The SDK itself is reached only through the converter's binding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scopiora_test {

// Runs program with args in the children's environment; returns its exit status (-1 when it
// could not be run) and, when asked, what it wrote to standard error and standard output
// (else discarded). The one system-specific part (run_program_posix.cpp).
int runProgram(const std::string& program, const std::vector<std::string>& args,
               std::string* standardError = nullptr, std::string* standardOutput = nullptr);
// Runs mvxslide with args.
int runMaker(const std::vector<std::string>& args, std::string* standardError = nullptr,
             std::string* standardOutput = nullptr);
// The environment a child gets: the test's own, adjusted for the sanitizers.
std::vector<std::string> childEnvironment();

// A fresh empty folder for one test's files.
std::string scratchFolder(const std::string& name);

std::vector<unsigned char> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes);

// The documented layout, parsed on its own.
struct RefLevel {
  std::uint32_t width, height, columns, rows;
  std::uint64_t firstEntry;
};
struct RefEntry {
  std::uint64_t offset;
  std::uint32_t length;
};
struct RefImage {
  std::uint32_t width, height;
  std::uint64_t offset, length;
};
struct RefChannel {
  std::string name;
  int red, green, blue;
};
struct RefSlide {
  std::uint32_t kind, width, height, tileSize, levelCount, channelCount;
  std::int32_t scanScale;
  float micronsPerPixel;
  std::uint64_t directoryOffset, directoryLength;
  std::vector<RefChannel> channels;
  RefImage images[3];  // thumbnail, macro, label
  std::vector<RefLevel> levels;
  std::vector<RefEntry> entries;
  std::uint32_t planes;
  // Byte offsets of the directory's parts, for tests that damage them.
  std::uint64_t channelTableOffset, imageRecordsOffset, levelTableOffset, tileIndexOffset;
};
// Parses bytes; fails the current test (and returns false) on anything unexpected.
bool parseSlide(const std::vector<unsigned char>& bytes, RefSlide& slide);

struct Decoded {
  bool ok = false;
  int width = 0, height = 0, subsampling = -1;
  std::vector<unsigned char> pixels;
};
// components 3: RGB, 1: grey.
Decoded decodeJpeg(const unsigned char* data, std::size_t length, int components);

// Little-endian patching of a copy of a file.
void put32(std::vector<unsigned char>& bytes, std::uint64_t offset, std::uint32_t value);
void put64(std::vector<unsigned char>& bytes, std::uint64_t offset, std::uint64_t value);

}  // namespace scopiora_test
