#include "converter/source/tile_fetch.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "converter/source/jpeg_util.h"
#include "converter/source/scopiora_binding.h"

namespace pyravert {
namespace {

std::unique_ptr<uint8_t[]> filledBuffer(int width, int height, int samples) {
  const size_t bytes = static_cast<size_t>(width) * height * samples;
  auto buffer = std::make_unique<uint8_t[]>(bytes);
  std::memset(buffer.get(), fillForSamples(samples), bytes);
  return buffer;
}

void countRepaired(const TileRequest& request) {
  if (request.repairedTiles != nullptr)
    request.repairedTiles->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SdkTileStream::SdkTileStream(const TileRequest& request) {
  const ScopioraApi& sdk = scopiora();
  SlideHandle slide = request.slide;  // the SDK receives a copy of the handle
  if (request.mode == 4) {
    if (sdk.greyScaleImageFragment != nullptr && request.channels != nullptr) {
      int ignoredA = 0;
      int ignoredB = 0;
      readFailed_ = !sdk.greyScaleImageFragment(&slide, request.levelScale, request.x, request.y,
                                                request.channels[request.channelIndex].channelId,
                                                &data_, &length_, &ignoredA, &ignoredB, 2, "MVXF");
    }
  } else if (sdk.GetImageStreamFunc != nullptr) {
    readFailed_ =
        !sdk.GetImageStreamFunc(&slide, request.levelScale, request.x, request.y, &length_, &data_);
  }
  if (data_ == nullptr) length_ = 0;
}

SdkTileStream::~SdkTileStream() {
  // Handed back also when null: the SDK accepts that.
  if (const auto release = scopiora().DeleteImageDataFunc) release(data_);
}

namespace {

// A block of the request's place with data, its contents still to be set.
everyBlock blockAt(const TileRequest& request) {
  everyBlock block;
  block.x = request.x;
  block.y = request.y;
  block.directoryIndex = request.directoryIndex;
  block.file = request.file;
  block.hasData = 1;
  return block;
}

everyBlock fetch(const TileRequest& request, PassThrough passThrough) {
  const SdkTileStream tile(request);
  if (tile.length() <= 0 && tile.readFailed()) return unreadableTileBlock(request);
  return blockFromStream(request, tile.data(), tile.length(), passThrough);
}

}  // namespace

everyBlock unreadableTileBlock(const TileRequest& request) {
  everyBlock block = blockAt(request);
  block.raw = 1;
  block.data = filledBuffer(request.tileSize, request.tileSize, samplesForMode(request.mode));
  countRepaired(request);
  return block;
}

everyBlock fetchBlock(const TileRequest& request) { return fetch(request, PassThrough::kAllowed); }

everyBlock fetchBlockDecoded(const TileRequest& request) {
  return fetch(request, PassThrough::kNever);
}

bool tilePassesThrough(const uint8_t* stream, int32_t length, const TileLayout& layout,
                       bool verify) {
  if (checkTileStream(stream, length, layout) != StreamVerdict::kSound) return false;
  if (!verify) return true;
  const JpegSize size{layout.width, layout.height};
  const auto scratch = filledBuffer(size.width, size.height, layout.components);
  return decodeJpegAsFarAsItGoes(stream, length, size, layout.components, scratch.get()) ==
         DecodeOutcome::kClean;
}

ReencodedTile decodeForReencode(const uint8_t* stream, int32_t length, const JpegSize& expected,
                                int tileSize, int samples) {
  ReencodedTile tile;
  JpegHeader header;
  if (!readJpegHeader(stream, length, &header) || !plausibleTileSize(header.size, tileSize)) {
    // Not a tile's JPEG stream: a blank tile rather than undefined bytes.
    tile.pixels = filledBuffer(tileSize, tileSize, samples);
    tile.repaired = true;
    return tile;
  }
  const JpegSize size = header.size;
  const bool whole = size.width == tileSize && size.height == tileSize;
  const bool expectedSize = size.width == expected.width && size.height == expected.height;
  TileLayout layout;
  layout.width = size.width;
  layout.height = size.height;
  layout.components = samples;
  const bool sound =
      (whole || expectedSize) && checkTileStream(stream, length, layout) == StreamVerdict::kSound;
  if (whole) {
    tile.pixels = filledBuffer(tileSize, tileSize, samples);
    const DecodeOutcome outcome =
        decodeJpegAsFarAsItGoes(stream, length, size, samples, tile.pixels.get());
    tile.repaired = !sound || outcome != DecodeOutcome::kClean;
    return tile;
  }
  // An edge tile (or one larger than the tile size): decode at its own size, then pad or crop
  // to the whole square tile.
  const auto decoded = filledBuffer(size.width, size.height, samples);
  const DecodeOutcome outcome =
      decodeJpegAsFarAsItGoes(stream, length, size, samples, decoded.get());
  tile.pixels = padTile(decoded.get(), size.width, size.height, tileSize, samples);
  tile.repaired = !sound || outcome != DecodeOutcome::kClean;
  return tile;
}

everyBlock blockFromStream(const TileRequest& request, const uint8_t* stream, int32_t length,
                           PassThrough passThrough) {
  const int samples = samplesForMode(request.mode);
  const int tileSize = request.tileSize;
  everyBlock block = blockAt(request);
  if (stream == nullptr || length <= 0) {
    block.hasData = 0;
    return block;
  }

  // The tile's true size: the level's edge tiles are narrower or shorter.
  JpegSize expected{tileSize, tileSize};
  if (request.levelWidth > 0) expected.width = std::min(tileSize, request.levelWidth - request.x);
  if (request.levelHeight > 0)
    expected.height = std::min(tileSize, request.levelHeight - request.y);

  const bool passThroughMode = request.mode == 1 || request.mode == 2;
  if (passThrough == PassThrough::kAllowed && passThroughMode) {
    TileLayout layout;
    layout.width = tileSize;
    layout.height = tileSize;
    layout.components = 3;
    layout.subsampling = request.subsampling;
    // The walk checks the frame's size too, and TurboJPEG reads the same header from any
    // stream the walk passes, so a sound tile needs no header read of its own.
    if (tilePassesThrough(stream, length, layout, request.verifyTiles)) {
      block.raw = 0;
      block.streamLength = length;
      // Not zeroed first: the copy fills every byte.
      block.data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(length));
      std::memcpy(block.data.get(), stream, static_cast<size_t>(length));
      return block;
    }
    JpegSize size;
    if (readJpegSize(stream, length, &size) && size.width == tileSize && size.height == tileSize) {
      // A whole tile that may not pass: re-encoded like an edge tile, whatever decodes of it.
      ReencodedTile tile = decodeForReencode(stream, length, expected, tileSize, samples);
      block.raw = 1;
      block.data = std::move(tile.pixels);
      countRepaired(request);
      return block;
    }
  }

  ReencodedTile tile = decodeForReencode(stream, length, expected, tileSize, samples);
  block.raw = 1;
  block.data = std::move(tile.pixels);
  if (tile.repaired) countRepaired(request);
  return block;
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
  // A damaged, odd or missing tile at one place must not decide for the whole level, or every
  // sound tile of it would be re-encoded: the first sound YCbCr tile decides. First the
  // top-left, the centre and the top-left's neighbours, then a 4 x 4 grid over the level.
  std::vector<std::pair<int32_t, int32_t>> places = {{0, 0},
                                                     {centreX, centreY},
                                                     {width > 2 * tileSize ? tileSize : 0, 0},
                                                     {0, height > 2 * tileSize ? tileSize : 0}};
  const int32_t lastColumn = (width - 1) / tileSize;
  const int32_t lastRow = (height - 1) / tileSize;
  for (int32_t j = 0; j < 4; ++j) {
    for (int32_t i = 0; i < 4; ++i) {
      const std::pair<int32_t, int32_t> place{lastColumn * i / 3 * tileSize,
                                              lastRow * j / 3 * tileSize};
      if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
    }
  }
  for (const auto& [x, y] : places) {
    request.x = x;
    request.y = y;
    const SdkTileStream tile(request);
    if (tile.length() <= 0) continue;
    JpegHeader header;
    if (!readJpegHeader(tile.data(), tile.length(), &header)) continue;
    TileLayout layout;
    layout.width = header.size.width;
    layout.height = header.size.height;
    if (header.colorspace != TJCS_YCbCr ||
        checkTileStream(tile.data(), tile.length(), layout) != StreamVerdict::kSound)
      continue;
    return header.subsampling;
  }
  return TJSAMP_444;
}

std::unique_ptr<uint8_t[]> padTile(const uint8_t* pixels, int width, int height, int tileSize,
                                   int samples) {
  auto tile = filledBuffer(tileSize, tileSize, samples);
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
