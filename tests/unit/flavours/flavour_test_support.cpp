/*
 * Makes the inputs for the flavour tests and reads the finished files back by two independent
 * ways. Inputs are single-colour JPEGs and raw tiles, written by the tests into a stream from
 * openTiffFile. Once the file is closed, runReader turns the printed lines of a Python script into
 * a key/value map, while openTiffAt gives a libtiff handle on one directory for the field and
 * pixel readers. Helpers report failure by an empty, null, false or marker value, so the caller
 * has to assert on it.
 */
#include "flavour_test_support.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "converter/tiff/tiff_writer.h"
#include "platform/files.h"

namespace pyravert::test {
namespace {

// Makes a C release function a stateless deleter; the templated call operator lets one struct
// serve void, byte and FILE pointers.
template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};
using TjHandle = std::unique_ptr<void, CDeleter<tjDestroy>>;
using TjBuffer = std::unique_ptr<unsigned char, CDeleter<tjFree>>;
using PipeHandle = std::unique_ptr<FILE, CDeleter<pclose>>;

// Reads escapes as pairs, so an escaped backslash followed by n gives a backslash and the letter
// n, not a line feed. A lone backslash at the end is kept.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

// libtiff warns about tags it does not know (9270); the tests look at the values instead.
void silentHandler(const char*, const char*, va_list) {}

}  // namespace

FILE* openTiffFile(const std::string& path) {
  const platform::File file =
      platform::openFile(path, platform::Access::kReadWrite, platform::Creation::kCreateNew);
  return file ? OpenTiffStream(file) : nullptr;  // the writer keeps duplicates of its own
}

// The pitch of 0 passed to TurboJPEG means tightly packed rows of width * 3 bytes, which is how
// the pixels are laid out here.
std::vector<uint8_t> makeJpeg(int width, int height, Rgb colour) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = colour.r;
    pixels[i + 1] = colour.g;
    pixels[i + 2] = colour.b;
  }
  TjHandle handle(tjInitCompress());
  // A null buffer makes TurboJPEG allocate the output itself, which is why it is released with
  // tjFree.
  unsigned char* encoded = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle.get(), pixels.data(), width, 0, height, TJPF_RGB, &encoded,
                                 &size, TJSAMP_444, 95, 0);
  // Takes ownership before the status check, so the buffer is freed on the failure path too.
  TjBuffer owner(encoded);
  if (status != 0) {
    ADD_FAILURE() << "tjCompress2: " << tjGetErrorStr2(handle.get());
    return {};
  }
  return std::vector<uint8_t>(encoded, encoded + size);
}

std::vector<uint8_t> solidTile(int tileSize, int samples, Rgb colour) {
  std::vector<uint8_t> tile(static_cast<size_t>(tileSize) * tileSize * samples);
  const std::array<uint8_t, 3> rgb{colour.r, colour.g, colour.b};
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = samples == 1 ? colour.r : rgb[i % 3];
  return tile;
}

std::string ReaderFacts::operator[](const std::string& key) const {
  const auto found = values.find(key);
  return found == values.end() ? "<missing>" : found->second;
}

// Standard error is merged into the output, so a Python traceback shows up in failure messages. If
// the pipe cannot be opened, exitCode stays -1 and nothing is read.
ReaderFacts runReader(const std::string& script, const std::string& file) {
  ReaderFacts facts;
  const std::string command = std::string("'") + PYRAVERT_PYTHON + "' '" + FLAVOUR_READERS_DIR +
                              "/" + script + "' '" + file + "' 2>&1";
  PipeHandle pipe(popen(command.c_str(), "r"));
  if (!pipe) return facts;
  std::array<char, 4096> chunk;
  size_t got = 0;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) {
    facts.output.append(chunk.data(), got);
  }
  // release() gives up the handle so that pclose runs once, here, where its status is needed.
  const int status = pclose(pipe.release());
  facts.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(facts.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first equals sign, so values may hold more of them. Lines without one stay in
    // output alone, and a repeated key keeps its last value.
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      facts.values[line.substr(0, equals)] = unescape(line.substr(equals + 1));
    }
  }
  return facts;
}

// The warning handler is global to libtiff, so it stays silent for the whole process after the
// first call. A directory index that does not exist closes the file and gives null.
TiffHandle openTiffAt(const std::string& path, int directory) {
  TIFFSetWarningHandler(silentHandler);
  // "c": report strips as stored, without libtiff's chopping of large uncompressed strips.
  TiffHandle tiff(TIFFOpen(path.c_str(), "rc"));
  if (tiff && !TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(directory))) tiff.reset();
  return tiff;
}

int countDirectories(const std::string& path) {
  TiffHandle tiff = openTiffAt(path, 0);
  return tiff ? static_cast<int>(TIFFNumberOfDirectories(tiff.get())) : 0;
}

// A field changes only when libtiff reports the tag, which keeps the absent markers otherwise.
// TIFFGetField writes through untyped arguments, so the 16 or 32 bit variable must match the tag's
// type.
DirectoryFields readDirectoryFields(TIFF* tiff) {
  DirectoryFields f;
  uint32_t u32 = 0;
  uint16_t u16 = 0;
  if (TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &u32)) f.newSubfileType = static_cast<int>(u32);
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &u32)) f.width = static_cast<int>(u32);
  if (TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &u32)) f.height = static_cast<int>(u32);
  if (TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &u16)) f.bitsPerSample = u16;
  if (TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &u16)) f.samplesPerPixel = u16;
  if (TIFFGetField(tiff, TIFFTAG_COMPRESSION, &u16)) f.compression = u16;
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &u16)) f.photometric = u16;
  if (TIFFGetField(tiff, TIFFTAG_PLANARCONFIG, &u16)) f.planarConfig = u16;
  if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &u16)) f.orientation = u16;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEDEPTH, &u32)) f.imageDepth = static_cast<int>(u32);
  if (TIFFGetField(tiff, TIFFTAG_PREDICTOR, &u16)) f.predictor = u16;
  if (TIFFIsTiled(tiff)) {
    if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &u32)) f.tileWidth = static_cast<int>(u32);
    if (TIFFGetField(tiff, TIFFTAG_TILELENGTH, &u32)) f.tileLength = static_cast<int>(u32);
  } else {
    if (TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &u32)) f.rowsPerStrip = static_cast<int>(u32);
    // The array belongs to libtiff and must not be freed; just the first strip's count is taken.
    uint64_t* counts = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts != nullptr) {
      f.stripByteCount = static_cast<int64_t>(counts[0]);
    }
  }
  const char* text = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &text) && text != nullptr) f.description = text;
  if (TIFFGetField(tiff, TIFFTAG_ARTIST, &text) && text != nullptr) f.artist = text;
  return f;
}

namespace {
Rgb fromAbgr(uint32_t value) {
  return Rgb{static_cast<uint8_t>(TIFFGetR(value)), static_cast<uint8_t>(TIFFGetG(value)),
             static_cast<uint8_t>(TIFFGetB(value))};
}
}  // namespace

// Decodes the whole image for one pixel. Missing size tags leave width and height 0, so the range
// check then refuses every position.
bool readImagePixel(TIFF* tiff, int x, int y, Rgb* pixel) {
  uint32_t width = 0;
  uint32_t height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= width || static_cast<uint32_t>(y) >= height) {
    return false;
  }
  std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
  if (!TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    return false;
  }
  *pixel = fromAbgr(raster[static_cast<size_t>(y) * width + x]);
  return true;
}

bool readTilePixel(TIFF* tiff, int x, int y, Rgb* pixel) {
  uint32_t tileWidth = 0;
  uint32_t tileLength = 0;
  if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) ||
      !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength) || tileWidth == 0 || tileLength == 0) {
    return false;
  }
  // With 256 pixel tiles, (300, 10) gives col 44 and row 10 in the tile at (256, 0); flipped, that
  // is raster row 245.
  const uint32_t col = static_cast<uint32_t>(x) % tileWidth;
  const uint32_t row = static_cast<uint32_t>(y) % tileLength;
  std::vector<uint32_t> raster(static_cast<size_t>(tileWidth) * tileLength);
  if (!TIFFReadRGBATile(tiff, static_cast<uint32_t>(x) - col, static_cast<uint32_t>(y) - row,
                        raster.data())) {
    return false;
  }
  // The RGBA tile raster has its origin at the bottom left.
  *pixel = fromAbgr(raster[static_cast<size_t>(tileLength - 1 - row) * tileWidth + col]);
  return true;
}

// The samples are promoted to int before subtracting, so a negative difference does not wrap.
int colourDistance(Rgb a, Rgb b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

}  // namespace pyravert::test
