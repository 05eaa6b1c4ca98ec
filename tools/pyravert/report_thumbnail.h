// Thumbnails of the report page, read back from the outputs themselves by readers other than
// our writer: libtiff lists a TIFF's pages and libvips decodes the smallest pyramid level
// (SVS, TIF, QPTIFF); a DICOM set's smallest level is read with DCMTK and its frames decoded
// with TurboJPEG. What the picture shows is what was written, not what the slide held.
#pragma once

#include <string>
#include <vector>

namespace pyravert::report {

struct Thumbnail {
  bool readable = false;
  int width = 0;
  int height = 0;
  std::vector<unsigned char> jpeg;  // the picture, JPEG-encoded, when readable
  std::string what;                 // which level it shows, in words
  std::string problem;              // why it could not be read, when not readable
};

// Starts libvips once per process; false when it cannot start (every TIFF read then fails).
bool StartThumbnailReaders(const char* programName);

// The smallest tiled level of a TIFF-family output; for a fluorescence QPTIFF a composite of
// its channels, each in the colour its page's description gives, summed and clipped. The
// picture fits in maxSide x maxSide.
Thumbnail ReadTiffThumbnail(const std::string& path, int maxSide);

// The smallest VOLUME level among the files of a DICOM set.
Thumbnail ReadDicomThumbnail(const std::vector<std::string>& files, int maxSide);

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
