#include "converter/source/tile_fetch.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "converter/source/jpeg_util.h"
#include "converter/source/scopiora_binding.h"

namespace pyravert {
namespace {

enum class PassThrough { kAllowed, kNever };

std::unique_ptr<uint8_t[]> filledTile(int tileSize, int samples) {
  const size_t bytes = static_cast<size_t>(tileSize) * tileSize * samples;
  auto tile = std::make_unique<uint8_t[]>(bytes);
  std::memset(tile.get(), fillForSamples(samples), bytes);
  return tile;
}

everyBlock fetch(const TileRequest& request, PassThrough passThrough) {
  const int samples = samplesForMode(request.mode);
  const int tileSize = request.tileSize;
  SdkTileStream tile(request);

  everyBlock block;
  block.x = request.x;
  block.y = request.y;
  block.directoryIndex = request.directoryIndex;
  block.file = request.file;
  block.hasData = 1;

  if (tile.length() <= 0) {
    block.hasData = 0;
    return block;
  }

  JpegSize size;
  if (!readJpegSize(tile.data(), tile.length(), &size) || !plausibleTileSize(size, tileSize)) {
    // Not a tile's JPEG stream: a blank tile rather than undefined bytes.
    block.raw = 1;
    block.data = filledTile(tileSize, samples);
    return block;
  }

  const bool fullTile = size.width == tileSize && size.height == tileSize;
  const bool passThroughMode = request.mode == 1 || request.mode == 2;
  if (fullTile && passThrough == PassThrough::kAllowed && passThroughMode) {
    block.raw = 0;
    block.streamLength = tile.length();
    block.data = std::make_unique<uint8_t[]>(static_cast<size_t>(tile.length()));
    std::memcpy(block.data.get(), tile.data(), static_cast<size_t>(tile.length()));
    return block;
  }

  block.raw = 1;
  if (fullTile) {
    block.data = filledTile(tileSize, samples);
    int width = 0;
    int height = 0;
    decodeTile(tile.data(), tile.length(), &width, &height, block.data.get(), samples);
    return block;
  }

  // An edge tile (or one larger than the tile size): decode at its own size, then pad
  // or crop to the full square tile.
  const size_t bytes = static_cast<size_t>(size.width) * size.height * samples;
  auto decoded = std::make_unique<uint8_t[]>(bytes);
  std::memset(decoded.get(), fillForSamples(samples), bytes);
  // A failed decode leaves the fill value; the stream is stored as the decoder left it.
  decodeJpeg(tile.data(), tile.length(), size, samples, decoded.get());
  block.data = padTile(decoded.get(), size.width, size.height, tileSize, samples);
  return block;
}

}  // namespace

SdkTileStream::SdkTileStream(const TileRequest& request) {
  const ScopioraApi& sdk = scopiora();
  SlideHandle slide = request.slide;  // the SDK receives a copy of the handle
  if (request.mode == 4) {
    if (sdk.greyScaleImageFragment != nullptr && request.channels != nullptr) {
      int ignoredA = 0;
      int ignoredB = 0;
      sdk.greyScaleImageFragment(&slide, request.levelScale, request.x, request.y,
                                 request.channels[request.channelIndex].channelId, &data_, &length_,
                                 &ignoredA, &ignoredB, 2, "MVXF");
    }
  } else if (sdk.GetImageStreamFunc != nullptr) {
    sdk.GetImageStreamFunc(&slide, request.levelScale, request.x, request.y, &length_, &data_);
  }
  if (data_ == nullptr) length_ = 0;
}

SdkTileStream::~SdkTileStream() {
  // Handed back also when null: the SDK accepts that.
  if (const auto release = scopiora().DeleteImageDataFunc) release(data_);
}

everyBlock fetchBlock(const TileRequest& request) { return fetch(request, PassThrough::kAllowed); }

everyBlock fetchBlockDecoded(const TileRequest& request) {
  return fetch(request, PassThrough::kNever);
}

int probeTileSubsampling(SlideHandle slide, float levelScale, int32_t width, int32_t height,
                         int32_t tileSize) {
  if (tileSize <= 0) return TJSAMP_444;
  TileRequest request;
  request.slide = slide;
  request.mode = 1;
  request.levelScale = levelScale;
  const int32_t centreX = width / 2 / tileSize * tileSize;
  const int32_t centreY = height / 2 / tileSize * tileSize;
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{centreX, centreY}}) {
    request.x = x;
    request.y = y;
    const SdkTileStream tile(request);
    if (tile.length() <= 0) continue;
    JpegHeader header;
    if (!readJpegHeader(tile.data(), tile.length(), &header)) return TJSAMP_444;
    return header.colorspace == TJCS_YCbCr && header.subsampling != TJSAMP_GRAY ? header.subsampling
                                                                                : TJSAMP_444;
  }
  return TJSAMP_444;
}

int decodeTile(const uint8_t* stream, int32_t length, int* width, int* height, uint8_t* dest,
               int samples) {
  JpegSize size;
  if (readJpegSize(stream, length, &size)) {
    // The result is not examined: a corrupt stream leaves what the decoder wrote.
    decodeJpeg(stream, length, size, samples, dest);
  }
  *width = size.width;
  *height = size.height;
  return 0;
}

std::unique_ptr<uint8_t[]> padTile(const uint8_t* pixels, int width, int height, int tileSize,
                                   int samples) {
  auto tile = filledTile(tileSize, samples);
  const int rows = std::min(height, tileSize);
  const size_t sourceRow = static_cast<size_t>(width) * samples;
  const size_t copied = static_cast<size_t>(std::min(width, tileSize)) * samples;
  const size_t tileRow = static_cast<size_t>(tileSize) * samples;
  if (width == tileSize) {
    std::memcpy(tile.get(), pixels, sourceRow * rows);
  } else {
    for (int row = 0; row < rows; ++row)
      std::memcpy(tile.get() + tileRow * row, pixels + sourceRow * row, copied);
  }
  return tile;
}

}  // namespace pyravert
