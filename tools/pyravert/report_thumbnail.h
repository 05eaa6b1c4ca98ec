// Thumbnails of the report page, read back from the outputs themselves by readers other than
// our writer: libtiff lists a TIFF's pages and libvips decodes the smallest pyramid level
// (SVS, TIF, QPTIFF); a DICOM set's smallest level is read with DCMTK and its frames decoded
// with TurboJPEG. What the picture shows is what was written, not what the slide held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace pyravert::report {

struct Thumbnail {
  bool readable = false;
  int width = 0;
  int height = 0;
  std::vector<unsigned char> jpeg;  // the picture, JPEG-encoded, when readable
  std::string what;                 // which level it shows, in words
  std::string problem;              // why it could not be read, when not readable
};

// What a thumbnail may decode: a level (and a tile) of at most kMaxThumbnailPixels pixels, and
// never more than kMaxPixelsPerCodedByte pixels for each byte of the level's own coded data (its
// distinct tiles, or the DICOM level file). A baseline JPEG tile, even a blank one, stays well
// under 256 pixels per byte (two bits per 8 x 8 block at the very least), so only a claim that
// its data cannot back is refused; a picture of 2^24 pixels takes 48 MiB as RGB.
inline constexpr int64_t kMaxThumbnailPixels = int64_t{1} << 24;
inline constexpr int64_t kMaxPixelsPerCodedByte = 256;

// Whether a level of width x height pixels, tiles of tileWidth x tileHeight and codedBytes of
// its own data may be decoded; false with *reason in words.
bool DecodeAllowed(uint64_t width, uint64_t height, uint64_t tileWidth, uint64_t tileHeight,
                   uint64_t codedBytes, std::string* reason);

// Starts libvips once per process; false when it cannot start (every TIFF read then fails).
bool StartThumbnailReaders(const char* programName);

// The smallest tiled level of a TIFF-family output, read from the open file (a regular file
// whose structure check passed; the readers reach it through platform::readerPathOf); for a
// fluorescence QPTIFF a composite of its channels, each in the colour its page's description
// gives, summed and clipped. The picture fits in maxSide x maxSide.
Thumbnail ReadTiffThumbnail(const platform::File& file, int maxSide);

// One file of a DICOM set, open and checked whole.
struct DicomFile {
  const platform::File* file = nullptr;  // borrowed
  std::string label;                     // how a problem names it
  int64_t bytes = 0;                     // its size
};

// The smallest VOLUME level among the files of a DICOM set.
Thumbnail ReadDicomThumbnail(const std::vector<DicomFile>& files, int maxSide);

// What the outputs say of the slide they show: the full-resolution size, the pixel size, the
// objective's magnification, and for a DICOM set its patient and accession number. Zero or
// empty for what they do not say.
struct SlideFacts {
  bool read = false;  // some output was read for them
  uint64_t width = 0;
  uint64_t height = 0;
  double micronsPerPixel = 0;
  double magnification = 0;
  bool dicom = false;
  std::string patientName;  // as the set holds it (DICOM PN: "Family^Given")
  std::string patientId;
  std::string accessionNumber;
};

// From the largest tiled page of a TIFF-family output (open and checked whole): its size, the
// SVS description's "MPP" and "AppMag", else the resolution tags and a QPTIFF description's
// <Objective>. read false when libtiff cannot list its pages.
SlideFacts ReadTiffFacts(const platform::File& file);

// From the largest VOLUME image of a DICOM set: Total Pixel Matrix Columns and Rows, Pixel
// Spacing (mm) and Objective Lens Power wherever the file nests them, and the patient's name
// and ID and the accession number.
SlideFacts ReadDicomFacts(const std::vector<DicomFile>& files);

// A value of an SVS description's "|KEY = VALUE" fields ("MPP", "AppMag"); 0 when absent or
// not a positive number.
double SvsField(const std::string& description, const std::string& key);

// The magnification of a QPTIFF description's <Objective> ("20x", "12.5x"); 0 when none.
double QptiffObjective(const std::string& description);

// The pixels of a fluorescence composite: each channel plane (width x height, one byte per
// pixel) adds value x colour / 255 to the RGB result, clipped at 255.
struct ChannelPlane {
  const unsigned char* pixels;
  unsigned char red, green, blue;
};
std::vector<unsigned char> CompositeChannels(const std::vector<ChannelPlane>& channels,
                                             size_t pixelCount);

// "0,0,255" (what a QPTIFF page's <Color> holds) inside an ImageDescription; false when the
// description has no colour in that form.
bool ChannelColour(const std::string& description, unsigned char rgb[3]);

}  // namespace pyravert::report
