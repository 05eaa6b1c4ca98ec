// Helpers for the writer's tests: scratch folders, a writer-side directory description, and
// the independent views of a written file (tiffdump's listing, libtiff, the raw bytes of
// one directory entry for inline/out-of-line placement).
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace pyravert::test {

// Names parameterised cases after their table row's name.
struct CaseName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& row) const {
    return row.param.name;
  }
};


// What a test asks the writer to put into one directory.
struct DirectoryLayout {
  int32_t width = 0;
  int32_t length = 0;
  int32_t samples = 3;
  int32_t compression = 1;
  int32_t photometric = 2;
  int32_t tile = 0;  // 0: a strip image
  int32_t predictor = 0;
  int32_t newSubfileType = -1;
  std::map<int32_t, int64_t> extraTags;
  std::map<int32_t, std::string> texts;
};

// Sets every field of layout on the directory under construction (it is not finished).
void DefineDirectory(FILE* file, const DirectoryLayout& layout);

// A TIFF file at path through the writer's one way in, OpenTiffStream over a platform::File:
// made, or emptied when it is a regular file (a device such as /dev/full is taken as it is).
// nullptr when the file cannot be had.
FILE* OpenTiffAt(const std::string& path);

// Finishes one directory per layout; strip images get one strip of pixel value 0x5A.
void WriteImages(FILE* file, const std::vector<DirectoryLayout>& layouts);
// One uncompressed grey directory of `tiles` tiles of 1 MiB each, every tile stored.
void StoreLargeTiles(FILE* file, int tiles);
// A grey JPEG image inside one 256-pixel tile; a grey strip image one row high.
DirectoryLayout GreySingleTile();
DirectoryLayout StripOfWidth(int32_t width);

// One entry as tiffdump lists it.
struct DumpEntry {
  int tag = 0;
  std::string type;  // "SHORT", "LONG", "LONG8", "ASCII", "RATIONAL", "BYTE", ...
  uint64_t count = 0;
  std::string values;  // as printed between < and >
};
struct DumpDirectory {
  uint64_t offset = 0;
  uint64_t next = 0;
  std::vector<DumpEntry> entries;  // in file order
  const DumpEntry* find(int tag) const;
};
struct Dump {
  bool bigTiff = false;
  std::vector<DumpDirectory> directories;
};
// Runs tiffdump on the file; fails the test when tiffdump does.
Dump RunTiffDump(const std::string& path);
std::vector<uint64_t> Numbers(const std::string& values);

std::vector<uint8_t> ReadFileBytes(const std::string& path);

// The raw value field of one entry of the directory block at offset, as the file holds it.
struct RawEntry {
  bool found = false;
  uint16_t type = 0;
  uint64_t count = 0;
  std::vector<uint8_t> field;  // 4 (classic) or 8 (BigTIFF) bytes
  uint64_t fieldAsOffset() const;
};
RawEntry ReadRawEntry(const std::vector<uint8_t>& file, uint64_t directoryOffset, bool bigTiff,
                      int tag);

struct TiffCloser {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;
// Opens with libtiff, its warnings silenced (errors still fail the reads), strips unchopped.
TiffPtr OpenWithLibtiff(const std::string& path);

// A smooth picture that JPEG keeps close to the original.
std::vector<uint8_t> Gradient(int32_t width, int32_t length, int32_t samples, int seed);
// Largest absolute sample difference.
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace pyravert::test
