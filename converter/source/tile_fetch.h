// Tile fetch and transcode: one tile of one level (and, for fluorescence, one channel) from
// the slide SDK into one everyBlock for the ordered block writer. A block carries either the
// SDK's JPEG stream untouched or the tile's raw pixels as a full square tile.
//
// Fetches run on many producer threads at once; a fetch writes no shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "converter/source/jpeg_util.h"
#include "converter/source/slide_types.h"

namespace pyravert {

// Parameters of one tile fetch. Producers capture a copy by value.
struct TileRequest {
  SlideHandle slide = nullptr;
  int32_t mode = 0;                       // ConversionMode, 1 to 4 in the TIFF job
  float levelScale = 0;                   // magnification at which the level is read
  int32_t x = 0;                          // tile's left edge in the level, multiple of tileSize
  int32_t y = 0;                          // tile's top edge
  const ChannelInfo* channels = nullptr;  // the slide's channels, read in mode 4 only
  int32_t channelIndex = 0;
  int32_t directoryIndex = 0;  // directory of the level image in the output file
  FILE* file = nullptr;        // output file; the writer finds its state by it
  int32_t tileSize = 0;
  int32_t levelWidth = 0;    // the level's size, for the true size of its edge tiles;
  int32_t levelHeight = 0;   // 0: unknown, every tile is taken as whole
  int32_t subsampling = -1;  // TJSAMP the level's directory declares (modes 1, 2); -1: any
  bool verifyTiles = false;  // decode a whole tile before it passes through
  // Added to (relaxed) for every tile that was damaged or not as its directory declares and
  // was re-encoded from what decoded of it; owned by the job, may be null.
  std::atomic<int64_t>* repairedTiles = nullptr;
};

// One tile on its way from the fetch to the output file. The block owns its buffer from the
// fetch until the block writer has stored it; the queue moves records, never the bytes.
struct everyBlock {
  std::unique_ptr<uint8_t[]> data;  // JPEG stream (raw 0) or tileSize^2 x samples pixels (raw 1)
  int32_t x = 0;
  int32_t y = 0;
  int32_t directoryIndex = 0;
  int32_t streamLength = 0;  // meaningful only when raw is 0
  FILE* file = nullptr;
  uint8_t raw = 0;      // 1: pixels the writer must encode; 0: stored unchanged
  uint8_t hasData = 0;  // 0: the SDK had no data; the block only counts
};

// The SDK's stream of one tile: the colour tile, or in mode 4 the request's channel. Handed
// back to the SDK (DeleteImageDataFunc, also when null) when this goes out of scope.
class SdkTileStream {
 public:
  explicit SdkTileStream(const TileRequest& request);
  ~SdkTileStream();
  SdkTileStream(const SdkTileStream&) = delete;
  SdkTileStream& operator=(const SdkTileStream&) = delete;

  const uint8_t* data() const { return data_; }
  int32_t length() const { return length_; }  // 0: no data, see readFailed
  // The SDK answered false: it lists the tile but could not read it (the file is damaged or
  // was cut short while open). Otherwise a length of 0 means the slide lacks the tile.
  bool readFailed() const { return readFailed_; }

 private:
  unsigned char* data_ = nullptr;
  int length_ = 0;
  bool readFailed_ = false;
};

// Samples per pixel of a mode's tiles: one grey channel per fetch in mode 4, else RGB.
inline int samplesForMode(int32_t mode) { return mode == 4 ? 1 : 3; }

// Fill value of the added margins: white for RGB, black for grey.
inline uint8_t fillForSamples(int samples) { return samples == 3 ? 0xFF : 0x00; }

// A tile the SDK could not read (SdkTileStream::readFailed): raw pixels in the fill value,
// counted as repaired, so that the output still holds a tile there.
everyBlock unreadableTileBlock(const TileRequest& request);

// Main levels: passes full tiles of the SVS modes 1 and 2 through as JPEG when they are what
// the directory declares (checkTileStream; with verifyTiles also decoding cleanly).
everyBlock fetchBlock(const TileRequest& request);
// The last level: always raw pixels.
everyBlock fetchBlockDecoded(const TileRequest& request);

enum class PassThrough { kAllowed, kNever };

// The fetch's work after the SDK call, on a stream the caller keeps: what fetchBlock
// (kAllowed) or fetchBlockDecoded (kNever) makes of it. length 0: the slide has no data.
everyBlock blockFromStream(const TileRequest& request, const uint8_t* stream, int32_t length,
                           PassThrough passThrough);

// Whether a whole tile may go into an output unchanged: its stream is sound for the layout
// and, when verify is set, decodes without a warning.
bool tilePassesThrough(const uint8_t* stream, int32_t length, const TileLayout& layout,
                       bool verify);

// A tile re-encoded from its stream: tileSize x tileSize x samples pixels, margins and
// whatever did not decode in the fill value (white for RGB, black for grey). repaired: the
// stream was damaged (a structural fault, a decode that stopped early, not a JPEG stream) or
// not what the tile should be (components, or a size neither expected.width x expected.height
// nor the whole tile); the sampling is not judged, as the tile is re-encoded anyway.
struct ReencodedTile {
  std::unique_ptr<uint8_t[]> pixels;
  bool repaired = false;
};
ReencodedTile decodeForReencode(const uint8_t* stream, int32_t length, const JpegSize& expected,
                                int tileSize, int samples);

// The chroma subsampling (TurboJPEG's TJSAMP) of the slide's colour tiles on a level of
// width x height read at levelScale, from the first of up to 20 tiles (top-left, centre, the
// top-left's neighbours, then a 4 x 4 grid) that is a sound three-component YCbCr stream;
// TJSAMP_444 when none is.
int probeTileSubsampling(SlideHandle slide, float levelScale, int32_t width, int32_t height,
                         int32_t tileSize);

// Copies a width x height tile into the top-left corner of a new tileSize x tileSize tile
// with fill-valued right and bottom margins. A source larger than tileSize is cropped.
std::unique_ptr<uint8_t[]> padTile(const uint8_t* pixels, int width, int height, int tileSize,
                                   int samples);

}  // namespace pyravert
