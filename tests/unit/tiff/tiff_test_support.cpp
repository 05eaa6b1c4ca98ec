/*
 * Builds small TIFF files through the project's own writer and reads them back by means that do
 * not depend on it: the tiffdump program, the raw bytes and libtiff. A layout is turned into tags
 * first; a tiled image then has its directory written before its tiles, while a strip image has
 * its strip written before the directory call. The writing helpers share only the FILE they are
 * given and the writer's state behind it. The reading helpers start from a path or from bytes
 * already loaded, so close the file before using them.
 */
#include "tiff_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "converter/tiff/tiff_writer.h"
#include "platform/files.h"
#include "tests/support/run_program.h"

namespace pyravert::test {

// Sets the tags but does not write the directory; that is left to the caller. A subfile type of -1
// leaves the tag out, because 0 is a valid value for it, whereas for the predictor 0 means no tag.
// A tile size of 0 describes an image stored as one strip that holds all its rows.
void DefineDirectory(FILE* file, const DirectoryLayout& layout) {
  if (layout.newSubfileType != -1)
    SetTiffField(file, tifftag::kNewSubfileType, layout.newSubfileType);
  SetTiffField(file, tifftag::kImageWidth, layout.width);
  SetTiffField(file, tifftag::kImageLength, layout.length);
  SetTiffField(file, tifftag::kBitsPerSample, 8);
  SetTiffField(file, tifftag::kSamplesPerPixel, layout.samples);
  SetTiffField(file, tifftag::kCompression, layout.compression);
  SetTiffField(file, tifftag::kPhotometric, layout.photometric);
  SetTiffField(file, tifftag::kPlanarConfiguration, 1);
  if (layout.predictor != 0) SetTiffField(file, tifftag::kPredictor, layout.predictor);
  if (layout.tile != 0) {
    SetTiffField(file, tifftag::kTileWidth, layout.tile);
    SetTiffField(file, tifftag::kTileLength, layout.tile);
  } else {
    SetTiffField(file, tifftag::kRowsPerStrip, layout.length);
  }
  for (const auto& [tag, value] : layout.extraTags) SetTiffField(file, tag, value);
  for (const auto& [tag, text] : layout.texts) SetTiffText(file, tag, text);
}

// Opening keeps an existing file's content, so a regular file is cut to zero length first. Other
// kinds, such as a device, are opened without truncating. Any failure gives null.
FILE* OpenTiffAt(const std::string& path) {
  platform::File file =
      platform::openFile(path, platform::Access::kReadWrite, platform::Creation::kCreateOrOpen);
  if (!file) return nullptr;
  platform::FileInfo info;
  if (!file.info(&info)) return nullptr;
  if (info.kind == platform::Kind::kFile && !file.truncate(0)) return nullptr;
  return OpenTiffStream(file);  // the writer keeps duplicates; this handle may close
}

void WriteImages(FILE* file, const std::vector<DirectoryLayout>& layouts) {
  for (const DirectoryLayout& layout : layouts) {
    DefineDirectory(file, layout);
    if (layout.tile != 0) {
      EXPECT_EQ(WriteTiffDirectory(file), 0);
    } else {
      // The cast comes first so that the whole product is computed as size_t and not in 32 bits.
      std::vector<uint8_t> strip(static_cast<size_t>(layout.width) * layout.length * layout.samples,
                                 0x5A);
      EXPECT_EQ(WriteTiffStrip(file, strip.data(), static_cast<int32_t>(strip.size())), 0);
      EXPECT_EQ(WriteTiffDirectory(file), -1);  // only clears the selection
    }
  }
}

// Stores 1 MiB for each tile although a 256 x 256 grey tile has only 65,536 pixels, so few tiles
// make a large file: 4096 of them hold 4 GiB. Each tile is filled with its index modulo 256, which
// tells neighbours apart.
void StoreLargeTiles(FILE* file, int tiles) {
  DirectoryLayout layout;
  layout.width = 256 * tiles;
  layout.length = 256;
  layout.samples = 1;
  layout.compression = 1;
  layout.photometric = 1;
  layout.tile = 256;
  WriteImages(file, {layout});
  std::vector<uint8_t> bytes(size_t{1} << 20);
  for (int i = 0; i < tiles; ++i) {
    std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(i));
    StoreEncodedTile(file, 0, i * 256, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
}

// The image, 200 x 100, is smaller than its 256 x 256 tile, so one partly covered JPEG tile holds
// all of it.
DirectoryLayout GreySingleTile() {
  DirectoryLayout s;
  s.width = 200;
  s.length = 100;
  s.samples = 1;
  s.compression = 7;
  s.photometric = 1;
  s.tile = 256;
  return s;
}

// One row of one 8-bit sample per pixel, so the width is also the number of bytes in the strip.
DirectoryLayout StripOfWidth(int32_t width) {
  DirectoryLayout s;
  s.width = width;
  s.length = 1;
  s.samples = 1;
  s.photometric = 1;
  return s;
}

// Gives the first entry with the tag, or null. The pointer refers into entries and is no longer
// valid once that vector changes or goes away.
const DumpEntry* DumpDirectory::find(int tag) const {
  for (const DumpEntry& e : entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

// Reads the output line by line: a "Directory" line opens a new directory, and the entry lines
// after it belong to that one. The large -m value keeps tiffdump from cutting long value lists
// short.
Dump RunTiffDump(const std::string& path) {
  Dump dump;
  int status = -1;
  const std::string output =
      pyravert::test::programOutput(PYRAVERT_TIFFDUMP, {"-m", "1000000", path}, &status);
  // 0 only for a tiffdump that ran and exited with 0.
  EXPECT_EQ(status, 0) << output;

  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows tiffdump's CRLF
    if (line.find("<BigTIFF>") != std::string::npos) dump.bigTiff = true;
    unsigned long long offset = 0, next = 0;
    // The directory number and the bracketed offset are skipped, so a match yields two values:
    // "Directory 0: offset 8 (0x8) next 0 (0)" gives 8 and 0.
    if (std::sscanf(line.c_str(), "Directory %*d: offset %llu (%*[^)]) next %llu", &offset,
                    &next) == 2) {
      dump.directories.push_back({offset, next, {}});
      continue;
    }
    // "Name (tag) TYPE (n) count<values>", or "tag (0xhex) TYPE ..." for unknown tags.
    const size_t open = line.find('<');
    // The order of the tests matters: back() is reached only after a '<' was found, so the line
    // cannot be empty there.
    if (dump.directories.empty() || open == std::string::npos || line.back() != '>') continue;
    std::istringstream head(line.substr(0, open));
    std::vector<std::string> words;
    for (std::string w; head >> w;) words.push_back(w);
    if (words.size() < 4) continue;
    // Words are counted from the end. In "ImageWidth (256) SHORT (3) 1<200>" the last is the count
    // 1, the third from the end the type SHORT and the fourth the tag.
    const std::string count = words.back();
    const std::string type = words[words.size() - 3];
    std::string tag = words[words.size() - 4];
    // For an unknown tag the fourth word from the end is the hex form, as in "65000 (0xfde8) SHORT
    // (3) 1<5>", so the decimal number is the word before it.
    if (tag.rfind("(0x", 0) == 0 && words.size() >= 5) {
      tag = words[words.size() - 5];
    } else if (tag.size() > 2 && tag.front() == '(' && tag.back() == ')') {
      tag = tag.substr(1, tag.size() - 2);
    }
    dump.directories.back().entries.push_back(
        {std::stoi(tag), type, std::stoull(count), line.substr(open + 1, line.size() - open - 2)});
  }
  return dump;
}

// Base 0 lets strtoull read decimal and 0x values alike: "16 0x10" gives 16 twice.
std::vector<uint64_t> Numbers(const std::string& values) {
  std::vector<uint64_t> out;
  std::istringstream in(values);
  std::string word;
  while (in >> word) out.push_back(std::strtoull(word.c_str(), nullptr, 0));
  return out;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {
// Starts at the highest byte, so the bytes 34 12 in hex give 0x1234. An offset past the end throws
// std::out_of_range through at().
uint64_t littleEndian(const std::vector<uint8_t>& bytes, uint64_t at, int size) {
  uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | bytes.at(at + static_cast<uint64_t>(i));
  return v;
}
}  // namespace

uint64_t RawEntry::fieldAsOffset() const {
  uint64_t v = 0;
  for (size_t i = field.size(); i-- > 0;) v = (v << 8) | field[i];
  return v;
}

// Finds the entry by walking the directory's bytes, which must be little-endian. A classic entry
// has 2 bytes each for tag and type and 4 each for count and value, 12 in all; BigTIFF widens the
// last two to 8, giving 20. In a classic file with its directory at 8, the second entry starts at
// 8 + 2 + 12 = 22. If a tag occurs twice, the last one is returned.
RawEntry ReadRawEntry(const std::vector<uint8_t>& file, uint64_t directoryOffset, bool bigTiff,
                      int tag) {
  const int countBytes = bigTiff ? 8 : 2;
  const int entryBytes = bigTiff ? 20 : 12;
  const int fieldBytes = bigTiff ? 8 : 4;
  RawEntry raw;
  const uint64_t entries = littleEndian(file, directoryOffset, countBytes);
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t at = directoryOffset + countBytes + i * entryBytes;
    if (littleEndian(file, at, 2) != static_cast<uint64_t>(tag)) continue;
    raw.found = true;
    raw.type = static_cast<uint16_t>(littleEndian(file, at + 2, 2));
    raw.count = littleEndian(file, at + 4, fieldBytes);
    const uint64_t field = at + 4 + static_cast<uint64_t>(fieldBytes);
    raw.field.assign(file.begin() + static_cast<std::ptrdiff_t>(field),
                     file.begin() + static_cast<std::ptrdiff_t>(field + fieldBytes));
  }
  return raw;
}

TiffPtr OpenWithLibtiff(const std::string& path) {
  // This switches off libtiff's warnings for the whole process, not just for this file.
  TIFFSetWarningHandler(nullptr);
  // "c": no strip chopping, so that strip 0 is the whole strip as written.
  return TiffPtr(TIFFOpen(path.c_str(), "rc"));
}

std::vector<uint8_t> Gradient(int32_t width, int32_t length, int32_t samples, int seed) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * length * samples);
  for (int32_t y = 0; y < length; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      for (int32_t s = 0; s < samples; ++s) {
        // A triangle wave: no jump from 255 to 0 that JPEG would ring at.
        const int t = (x * (s + 1) + y * (3 - s) + seed * 37) / 2 % 510;
        // t runs from 0 to 509: 255 stays 255, 256 gives 253 and 509 gives 0, where the next wave
        // begins.
        pixels[(static_cast<size_t>(y) * width + x) * samples + s] =
            static_cast<uint8_t>(t < 256 ? t : 509 - t);
      }
    }
  }
  return pixels;
}

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Far above 255, the largest possible difference, so buffers of unequal size fail any tolerance
  // a test would use.
  if (a.size() != b.size()) return 1 << 20;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

}  // namespace pyravert::test
