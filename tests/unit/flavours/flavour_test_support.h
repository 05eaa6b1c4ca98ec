// Test helpers for the flavours: scratch folders, JPEG inputs, and the independent readers
// (libtiff in process, tifffile and OpenSlide through Debian's Python).
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace pyravert::test {

// A new TIFF file at path through the writer's one way in, OpenTiffStream over a
// platform::File; nullptr when it cannot be made.
FILE* openTiffFile(const std::string& path);

struct Rgb {
  uint8_t r, g, b;
};

// A baseline JPEG (quality 95, no chroma subsampling) of one colour, made with TurboJPEG.
std::vector<uint8_t> makeJpeg(int width, int height, Rgb colour);

// Raw pixels of one tile of one colour: samples 3 (RGB) or 1 (grey, colour.r).
std::vector<uint8_t> solidTile(int tileSize, int samples, Rgb colour);

// What a Python reader script printed: key=value lines (\n, \r and \\ escaped in values).
struct ReaderFacts {
  int exitCode = -1;
  std::string output;  // everything it printed, for failure messages
  std::map<std::string, std::string> values;
  // The value, or "<missing>" so that a comparison fails visibly.
  std::string operator[](const std::string& key) const;
};

// Runs FLAVOUR_READERS_DIR/<script> with PYRAVERT_PYTHON on the file.
ReaderFacts runReader(const std::string& script, const std::string& file);

struct TiffCloser {
  void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens the file with libtiff (errors silenced) positioned at directory index.
TiffHandle openTiffAt(const std::string& path, int directory);
int countDirectories(const std::string& path);

// libtiff's view of one directory; -1 / "<absent>" when the tag is not there.
struct DirectoryFields {
  int newSubfileType = -1;
  int width = -1;
  int height = -1;
  int bitsPerSample = -1;
  int samplesPerPixel = -1;
  int compression = -1;
  int photometric = -1;
  int planarConfig = -1;
  int orientation = -1;
  int imageDepth = -1;
  int predictor = -1;
  int tileWidth = -1;
  int tileLength = -1;
  int rowsPerStrip = -1;
  int64_t stripByteCount = -1;
  std::string description = "<absent>";
  std::string artist = "<absent>";
};
DirectoryFields readDirectoryFields(TIFF* tiff);

// Pixel (x, y) of the directory's image, top-left origin, through TIFFReadRGBAImageOriented.
bool readImagePixel(TIFF* tiff, int x, int y, Rgb* pixel);
// Pixel (x, y) within the tile holding it, through TIFFReadRGBATile.
bool readTilePixel(TIFF* tiff, int x, int y, Rgb* pixel);

// Largest difference of the three samples.
int colourDistance(Rgb a, Rgb b);

}  // namespace pyravert::test
