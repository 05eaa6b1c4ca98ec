// The twelve entry points. A handle is a number that names an open slide in the registry, never
// a pointer, so a stale or made-up handle is refused instead of followed. Tile reads take the
// registry lock only to find the slide; the read itself runs without any lock, and the slide
// stays alive until the last read that found it has finished.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "scopiora/jpeg_codec.h"
#include "scopiora/scopiora.h"
#include "scopiora/slide_format.h"
#include "scopiora/thumbnail.h"

namespace scopiora {
namespace {

// Images handed out and kept by their owner. Equal images are kept once, so asking again
// (another conversion of the same slide) hands out the kept copy instead of growing the set.
// A set's elements never move, so the pointers handed out stay valid while it lives.
using KeptImages = std::set<std::vector<unsigned char>>;

struct OpenSlide {
  std::unique_ptr<SlideFile> file;
  std::mutex thumbnailsLock;  // guards thumbnails
  KeptImages thumbnails;      // made on request, released with the slide
};

std::shared_mutex registryLock;  // guards registry and lastHandle
std::unordered_map<std::uintptr_t, std::shared_ptr<OpenSlide>> registry;
std::uintptr_t lastHandle = 0;

std::mutex pathThumbnailsLock;  // guards pathThumbnails
// Thumbnails of GetThumnailImagePathFunc: no slide owns them, so the library keeps them until
// it is unloaded.
KeptImages pathThumbnails;

std::shared_ptr<OpenSlide> findSlide(SlideHandle handle) {
  if (handle == nullptr) return nullptr;
  std::shared_lock lock(registryLock);
  const auto it = registry.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == registry.end() ? nullptr : it->second;
}

std::shared_ptr<OpenSlide> findSlide(const SlideHandle* handle) {
  return handle == nullptr ? nullptr : findSlide(*handle);
}

// The size a level's tile at (x, y) is stored at: narrower in the last column, shorter in the
// last row.
struct TileExtent {
  int width = 0;
  int height = 0;
};
TileExtent tileExtent(const SlideFile& file, std::size_t level, int x, int y) {
  const std::uint32_t t = file.description().tileSize;
  const Level& l = file.levels()[level];
  return {static_cast<int>(std::min(t, l.width - static_cast<std::uint32_t>(x))),
          static_cast<int>(std::min(t, l.height - static_cast<std::uint32_t>(y)))};
}

// Reads one tile stream into a new malloc'ed buffer, handed out through data and length, and
// writes the tile's stored size to extent. true with a stream, or true with none for a tile
// the slide lacks; false for a request that names no tile of the slide, a listed tile that
// cannot be read (an I/O error, or the file shrank since it was opened) and a stream whose
// header does not state the tile's true size, so a caller never sizes a buffer from a stream
// the slide does not vouch for.
bool deliverTile(const OpenSlide& slide, float levelScale, int x, int y, std::uint32_t plane,
                 int* length, unsigned char** data, TileExtent* extent = nullptr) {
  const SlideFile& file = *slide.file;
  const auto level = file.levelForScale(levelScale);
  if (!level) return false;
  const auto index = file.tileEntry(*level, x, y, plane);
  if (!index) return false;
  const TileEntry& entry = file.entry(*index);
  if (entry.length == 0) return true;
  std::unique_ptr<unsigned char, CDeleter<std::free>> buffer(
      static_cast<unsigned char*>(std::malloc(entry.length)));
  if (!buffer || !file.readBytes(entry.offset, entry.length, buffer.get())) return false;
  const TileExtent expected = tileExtent(file, *level, x, y);
  JpegHeader header;
  if (!readJpegHeader(buffer.get(), entry.length, header) || header.width != expected.width ||
      header.height != expected.height)
    return false;
  *length = static_cast<int>(entry.length);
  *data = buffer.release();
  if (extent != nullptr) *extent = expected;
  return true;
}

// Hands out an image that stays owned by its keeper.
bool deliverImage(const std::vector<unsigned char>& jpeg, int imageWidth, int imageHeight,
                  unsigned char** data, int* length, int* width, int* height) {
  if (jpeg.empty()) return false;
  *data = const_cast<unsigned char*>(jpeg.data());  // callers only read it
  *length = static_cast<int>(jpeg.size());
  *width = imageWidth;
  *height = imageHeight;
  return true;
}

// The thumbnail wanted: the stored one when it has that size, else one made from the pyramid.
// The image returned lives in keeper (or in the slide file).
const std::vector<unsigned char>* thumbnailFor(const SlideFile& file, int& width, int& height,
                                               KeptImages& keeper) {
  const SlideDescription& d = file.description();
  if (width < 1) width = 1;
  if (height < 1) height = 1;
  if (static_cast<std::uint32_t>(width) > d.width ||
      static_cast<std::uint32_t>(height) > d.height || width > kMaxThumbnailEdge ||
      height > kMaxThumbnailEdge)
    defaultThumbnailSize(d, width, height);
  const ImageRecord& stored = file.imageRecord(ImageSlot::thumbnail);
  if (stored.length > 0 && stored.width == static_cast<std::uint32_t>(width) &&
      stored.height == static_cast<std::uint32_t>(height))
    return &file.imageData(ImageSlot::thumbnail);
  std::vector<unsigned char> jpeg;
  if (!renderThumbnail(file, width, height, jpeg)) return nullptr;
  return &*keeper.insert(std::move(jpeg)).first;
}

bool associatedImage(SlideHandle handle, ImageSlot slot, unsigned char** data, int* length,
                     int* width, int* height) {
  if (data == nullptr || length == nullptr || width == nullptr || height == nullptr) return false;
  *data = nullptr;
  *length = 0;
  *width = 0;
  *height = 0;
  const auto slide = findSlide(handle);
  if (!slide) return false;
  const ImageRecord& record = slide->file->imageRecord(slot);
  return deliverImage(slide->file->imageData(slot), static_cast<int>(record.width),
                      static_cast<int>(record.height), data, length, width, height);
}

}  // namespace
}  // namespace scopiora

using namespace scopiora;

extern "C" {

bool InitImageFileFunc(SlideHandle* slide, const char* path) noexcept {
  try {
    if (slide == nullptr) return false;
    *slide = nullptr;
    if (path == nullptr) return false;
    std::string error;  // the SDK has no way to report why; the slide maker's info does
    auto opened = std::make_shared<OpenSlide>();
    opened->file = SlideFile::open(path, error);
    if (!opened->file) return false;
    std::unique_lock lock(registryLock);
    const std::uintptr_t handle = ++lastHandle;
    registry.emplace(handle, std::move(opened));
    *slide = reinterpret_cast<SlideHandle>(handle);
    return true;
  } catch (...) {
    return false;
  }
}

bool GetHeaderInfoFunc(SlideHandle slide, int* height, int* width, int* scanScale,
                       double* reservedA, double* reservedB, float* micronsPerPixel,
                       int* tileSize) noexcept {
  try {
    const auto opened = findSlide(slide);
    if (!opened || height == nullptr || width == nullptr || scanScale == nullptr ||
        micronsPerPixel == nullptr || tileSize == nullptr)
      return false;
    const SlideDescription& d = opened->file->description();
    *height = static_cast<int>(d.height);
    *width = static_cast<int>(d.width);
    *scanScale = d.scanScale;
    if (reservedA != nullptr) *reservedA = 0;
    if (reservedB != nullptr) *reservedB = 0;
    *micronsPerPixel = d.micronsPerPixel;
    *tileSize = static_cast<int>(d.tileSize);
    return true;
  } catch (...) {
    return false;
  }
}

bool GetScanChannelCountFunc(SlideHandle* slide, int* count) noexcept {
  try {
    if (count == nullptr) return false;
    *count = 0;
    const auto opened = findSlide(slide);
    if (!opened) return false;
    *count = static_cast<int>(opened->file->description().channels.size());
    return true;
  } catch (...) {
    return false;
  }
}

bool GetChannelInfoFunc(SlideHandle* slide, int channelId, char* text, char* name, int* reserved,
                        int* red, int* green, int* blue) noexcept {
  try {
    if (name == nullptr || red == nullptr || green == nullptr || blue == nullptr) return false;
    name[0] = '\0';
    if (text != nullptr) text[0] = '\0';
    const auto opened = findSlide(slide);
    if (!opened) return false;
    const auto& channels = opened->file->description().channels;
    if (channelId < 1 || static_cast<std::size_t>(channelId) > channels.size()) return false;
    const Channel& c = channels[static_cast<std::size_t>(channelId - 1)];
    // The reader guarantees at most 1023 bytes, so the name and its zero fit in 1024.
    std::memcpy(name, c.name.c_str(), c.name.size() + 1);
    if (text != nullptr) {
      const std::string line = "channel " + std::to_string(channelId) + ": " +
                               c.name.substr(0, 900) + " (" + std::to_string(c.red) + "," +
                               std::to_string(c.green) + "," + std::to_string(c.blue) + ")";
      std::memcpy(text, line.c_str(), line.size() + 1);
    }
    if (reserved != nullptr) *reserved = 8;
    *red = c.red;
    *green = c.green;
    *blue = c.blue;
    return true;
  } catch (...) {
    return false;
  }
}

bool GetImageStreamFunc(SlideHandle* slide, float levelScale, int x, int y, int* length,
                        unsigned char** data) noexcept {
  try {
    if (length == nullptr || data == nullptr) return false;
    *length = 0;
    *data = nullptr;
    const auto opened = findSlide(slide);
    if (!opened || opened->file->description().kind != SlideKind::brightfield) return false;
    return deliverTile(*opened, levelScale, x, y, 0, length, data);
  } catch (...) {
    return false;
  }
}

bool greyScaleImageFragment(SlideHandle* slide, float levelScale, int x, int y, int channelId,
                            unsigned char** data, int* length, int* reservedA, int* reservedB,
                            int /*kind*/, const char* /*format*/) noexcept {
  try {
    if (length == nullptr || data == nullptr) return false;
    *length = 0;
    *data = nullptr;
    if (reservedA != nullptr) *reservedA = 0;
    if (reservedB != nullptr) *reservedB = 0;
    const auto opened = findSlide(slide);
    if (!opened) return false;
    const SlideFile& file = *opened->file;
    if (file.description().kind != SlideKind::fluorescence || channelId < 1 ||
        static_cast<std::uint32_t>(channelId) > file.planes())
      return false;
    TileExtent extent;  // stays 0 x 0 for a tile the slide lacks
    if (!deliverTile(*opened, levelScale, x, y, static_cast<std::uint32_t>(channelId - 1), length,
                     data, &extent))
      return false;
    if (reservedA != nullptr) *reservedA = extent.width;
    if (reservedB != nullptr) *reservedB = extent.height;
    return true;
  } catch (...) {
    return false;
  }
}

bool DeleteImageDataFunc(unsigned char* data) noexcept {
  std::free(data);
  return true;
}

bool GetThumnailImageFunc(SlideHandle slide, unsigned char** data, int* length, int* width,
                          int* height) noexcept {
  try {
    if (data == nullptr || length == nullptr || width == nullptr || height == nullptr) return false;
    *data = nullptr;
    *length = 0;
    const auto opened = findSlide(slide);
    if (!opened) return false;
    int w = *width, h = *height;
    std::lock_guard lock(opened->thumbnailsLock);
    const auto* jpeg = thumbnailFor(*opened->file, w, h, opened->thumbnails);
    return jpeg != nullptr && deliverImage(*jpeg, w, h, data, length, width, height);
  } catch (...) {
    return false;
  }
}

bool GetThumnailImagePathFunc(const char* path, unsigned char** data, int* length, int* width,
                              int* height) noexcept {
  try {
    if (data == nullptr || length == nullptr || width == nullptr || height == nullptr) return false;
    *data = nullptr;
    *length = 0;
    if (path == nullptr) return false;
    std::string error;  // no way to report it through this entry point
    const auto file = SlideFile::open(path, error);
    if (!file) return false;
    int w = *width, h = *height;
    KeptImages made;
    const auto* jpeg = thumbnailFor(*file, w, h, made);
    if (jpeg == nullptr) return false;
    std::lock_guard lock(pathThumbnailsLock);
    const auto& kept = *pathThumbnails.insert(*jpeg).first;  // the file's own copy dies with it
    return deliverImage(kept, w, h, data, length, width, height);
  } catch (...) {
    return false;
  }
}

bool GetPriviewInfoFunc(SlideHandle slide, unsigned char** data, int* length, int* width,
                        int* height) noexcept {
  try {
    return associatedImage(slide, ImageSlot::macro, data, length, width, height);
  } catch (...) {
    return false;
  }
}

bool GetLableInfoFunc(SlideHandle slide, unsigned char** data, int* length, int* width,
                      int* height) noexcept {
  try {
    return associatedImage(slide, ImageSlot::label, data, length, width, height);
  } catch (...) {
    return false;
  }
}

bool UnInitImageFileFunc(SlideHandle* slide) noexcept {
  try {
    if (slide == nullptr || *slide == nullptr) return false;
    std::shared_ptr<OpenSlide> closing;  // released after the lock, outside it
    {
      std::unique_lock lock(registryLock);
      const auto it = registry.find(reinterpret_cast<std::uintptr_t>(*slide));
      if (it == registry.end()) return false;
      closing = std::move(it->second);
      registry.erase(it);
    }
    *slide = nullptr;
    return true;
  } catch (...) {
    return false;
  }
}

}  // extern "C"
