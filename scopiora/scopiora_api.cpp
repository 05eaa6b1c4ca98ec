// The entry points of libScopiora.so. A handle is a number from a registry, never a pointer
// that is dereferenced, so a stale or foreign handle is refused instead of crashing. Tile calls
// take a shared reference to the slide under a short reader lock and read with pread, so many
// threads read one slide at once without a shared file position or a lock held while copying.
#include "scopiora/scopiora.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scopiora/image_codec.h"
#include "scopiora/mvx_format.h"

namespace scopiora {
namespace {

using Bytes = std::vector<unsigned char>;

// Apart from thumbnails, nothing here changes once InitImageFileFunc has registered the slide, so
// tile calls read file without a lock. The image buffers must not be resized or reassigned after
// that either, because callers hold raw pointers into them.
struct Slide {
  std::unique_ptr<MvxFile> file;
  Bytes storedThumbnail;
  Bytes macro;
  Bytes label;
  std::mutex thumbnailsLock;  // guards thumbnails
  // Made on request, one per size, kept until the slide closes: callers never release them.
  std::map<std::pair<int, int>, Bytes> thumbnails;
};

struct Registry {
  std::shared_mutex lock;  // guards slides
  std::unordered_map<std::uintptr_t, std::shared_ptr<Slide>> slides;
  // Starts at 1 because id 0 would be a null handle, which findSlide refuses. Ids are counted up
  // and not reused, so the handle of a closed slide does not come to mean a slide opened later.
  std::atomic<std::uintptr_t> nextId{1};

  std::mutex pathThumbnailsLock;  // guards pathThumbnails
  // Buffers of GetThumnailImagePathFunc, kept until the library is unloaded.
  std::list<Bytes> pathThumbnails;
};

// The instance is built on the first call; C++ makes that initialisation safe when several threads
// arrive together. Its destruction drops the registry's references to slides that were not closed
// and frees the path thumbnails.
Registry& registry() {
  static Registry instance;  // destroyed when the library is unloaded
  return instance;
}

// Returns a shared reference, copied while the reader lock is still held. UnInitImageFileFunc can
// therefore remove only the registry's own reference, and the slide lives until the last call
// using it returns.
std::shared_ptr<Slide> findSlide(SlideHandle handle) {
  if (handle == nullptr) return nullptr;
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  // The handle is only compared as a number, so an arbitrary value leads to a failed lookup and
  // not to a memory access.
  const auto it = r.slides.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == r.slides.end() ? nullptr : it->second;
}

// Serves the entry points that take a SlideHandle*. Such a pointer would also convert to void* and
// fit the overload above, but overload resolution prefers adding const. Without this overload
// those calls would still compile and would look up the address of the caller's variable as if it
// were an id.
std::shared_ptr<Slide> findSlide(const SlideHandle* handle) {
  return handle == nullptr ? nullptr : findSlide(*handle);
}

// The level whose scale scanScale / 2^n lies within 1 % of levelScale, or -1.
int levelForScale(const MvxFile& file, float levelScale) {
  if (!std::isfinite(levelScale) || levelScale <= 0) return -1;
  const double scan = file.layout().scanScale;
  for (std::size_t n = 0; n < file.levels().size(); ++n) {
    // Each level halves the scale: a scanScale of 40 gives 40, 20, 10 and so on for n = 0, 1, 2.
    const double expected = std::ldexp(scan, -static_cast<int>(n));
    // The tolerance is relative to the level, so with an expected scale of 20 anything from about
    // 19.8 to 20.2 matches. Neighbouring levels differ by a factor of two, so their windows cannot
    // overlap and at most one level fits.
    if (std::fabs(levelScale - expected) <= 0.01 * expected) return static_cast<int>(n);
  }
  return -1;
}

// Copies one stored stream into a buffer that the caller releases with DeleteImageDataFunc.
bool deliverTile(const MvxFile& file, float levelScale, int x, int y, std::uint32_t plane,
                 int* length, unsigned char** data) {
  const int level = levelForScale(file, levelScale);
  // Negative positions must be refused before the casts to unsigned below, which would turn them
  // into huge values.
  if (level < 0 || x < 0 || y < 0) return false;
  const LevelGeometry& g = file.levels()[static_cast<std::size_t>(level)];
  const auto tileSize = static_cast<int>(file.layout().tileSize);
  // Only exact tile origins are accepted: with 256-pixel tiles x = 512 is column 2, while x = 300
  // is refused and not rounded down.
  if (x % tileSize != 0 || y % tileSize != 0) return false;
  // MvxFile::tile() leaves range checks to its caller, and this is that check for column and row.
  // In a level 1000 pixels wide with 256-pixel tiles, x = 768 is the last valid origin (column 3)
  // and x = 1024 is refused.
  if (static_cast<std::uint32_t>(x) >= g.width || static_cast<std::uint32_t>(y) >= g.height)
    return false;
  const TileEntry entry = file.tile(static_cast<std::size_t>(level),
                                    static_cast<std::uint32_t>(x / tileSize),
                                    static_cast<std::uint32_t>(y / tileSize), plane);
  if (entry.length == 0) return false;
  // Must come from malloc, because DeleteImageDataFunc releases it with free.
  auto* buffer = static_cast<unsigned char*>(std::malloc(entry.length));
  if (buffer == nullptr) return false;
  // The caller's pointers are set only after a complete read, so a failure frees the buffer here
  // and leaves the outputs as the entry point cleared them.
  if (!file.readBytes(entry.offset, entry.length, buffer)) {
    std::free(buffer);
    return false;
  }
  *data = buffer;
  *length = static_cast<int>(entry.length);
  return true;
}

// A thumbnail of about wanted size from the smallest level that covers it; false when no
// image could be encoded. Tiles the slide lacks or cannot decode stay white (brightfield) or
// black (fluorescence).
bool renderThumbnail(const MvxFile& file, int* width, int* height, Bytes* out) {
  const SlideLayout& layout = file.layout();
  // Clamping to the base size guarantees that level 0 covers the request, which makes it a valid
  // fallback for the search below. GetThumnailImageFunc repeats this clamp when it reports the
  // size of a cached image, so the two must change together.
  const int wantW = std::clamp(*width, 1, static_cast<int>(layout.width));
  const int wantH = std::clamp(*height, 1, static_cast<int>(layout.height));
  const auto& levels = file.levels();
  std::size_t level = 0;
  // Runs from the smallest level up and stops at the first that covers both sides, so the fewest
  // tiles are decoded. For a 4096 x 4096 slide with 256-pixel tiles and a wanted size of 300 x
  // 200, level 4 (256 x 256) is too narrow and level 3 (512 x 512) is taken.
  for (std::size_t n = levels.size(); n-- > 0;) {
    if (levels[n].width >= static_cast<std::uint32_t>(wantW) &&
        levels[n].height >= static_cast<std::uint32_t>(wantH)) {
      level = n;
      break;
    }
  }
  const LevelGeometry& g = levels[level];
  const auto tileSize = static_cast<int>(layout.tileSize);
  // Tiles are handed over one at a time with their position in the chosen level, so this function
  // never holds the pixels of the whole level.
  BoxReducer reducer(static_cast<int>(g.width), static_cast<int>(g.height), wantW, wantH, 3);
  Pixels tile;
  std::vector<unsigned char> composite;
  std::vector<ChannelColour> colours;
  // Same order as the channel planes: compositeChannels receives grey planes and colours as
  // parallel lists.
  for (const ChannelRecord& c : layout.channels) colours.push_back({c.red, c.green, c.blue});
  for (std::uint32_t row = 0; row < g.rows; ++row) {
    for (std::uint32_t column = 0; column < g.columns; ++column) {
      const int x = static_cast<int>(column) * tileSize;
      const int y = static_cast<int>(row) * tileSize;
      if (!layout.fluorescence) {
        const Bytes stream = file.readTile(level, column, row, 0);
        // A tile that does not decode is simply not added; finish() is given the fill value for
        // such areas.
        if (decodeJpeg(stream, 3, &tile, tileSize, tileSize))
          reducer.add(x, y, tile.width, tile.height, tile.data.data());
        continue;
      }
      // Planes that are absent or damaged count as dark.
      int tileW = 0;
      int tileH = 0;
      std::vector<Pixels> planes(layout.planes());
      for (std::uint32_t c = 0; c < layout.planes(); ++c) {
        if (!decodeJpeg(file.readTile(level, column, row, c), 1, &planes[c], tileSize, tileSize))
          continue;
        // The first plane that decodes sets the tile's size, and the other planes are measured
        // against it.
        if (tileW == 0) {
          tileW = planes[c].width;
          tileH = planes[c].height;
        }
      }
      // No plane could be decoded, so there is no size to composite at, and the area is left to
      // the fill value.
      if (tileW == 0) continue;
      std::vector<const unsigned char*> grey;
      // One black plane stands in for every unusable channel of this tile. It must outlive the
      // compositeChannels call, since grey holds plain pointers.
      const std::vector<unsigned char> dark(static_cast<std::size_t>(tileW) * tileH, 0);
      // Each channel keeps its slot, so the colours stay aligned: if the second of three planes is
      // missing, the list is plane 0, dark, plane 2. A plane of another size is replaced too,
      // because all planes are read with the same pixel count.
      for (const Pixels& p : planes)
        grey.push_back(p.width == tileW && p.height == tileH ? p.data.data() : dark.data());
      // Three bytes per pixel, so a 256 x 256 tile needs 196608 bytes. The buffer is declared
      // outside the loops to reuse its memory between tiles.
      composite.resize(dark.size() * 3);
      compositeChannels(grey, colours, dark.size(), composite.data());
      reducer.add(x, y, tileW, tileH, composite.data());
    }
  }
  const Pixels image = reducer.finish(layout.fluorescence ? 0x00 : 0xFF);
  JpegEncoder encoder;
  *out = encoder.encode(image.data.data(), image.width, image.height, 3, TJSAMP_444, 90);
  // width and height are updated only after this check, so a failed encode leaves the caller's
  // values alone.
  if (out->empty()) return false;
  *width = image.width;
  *height = image.height;
  return true;
}

// sizes is false for the thumbnail calls, where width and height carry the wanted size in, and
// true where they are pure outputs.
void clearImage(unsigned char** data, int* length, int* width, int* height, bool sizes) {
  if (data) *data = nullptr;
  if (length) *length = 0;
  if (sizes) {
    if (width) *width = 0;
    if (height) *height = 0;
  }
}

// Hands out a pointer into the slide's own buffer without copying, so it is valid only while the
// slide exists. The dimensions come from the file's image record. An empty image leaves the
// outputs untouched, so callers clear them first.
bool deliverImage(Bytes& image, const AssociatedImage& record, unsigned char** data, int* length,
                  int* width, int* height) {
  if (image.empty()) return false;
  *data = image.data();
  *length = static_cast<int>(image.size());
  if (width) *width = static_cast<int>(record.width);
  if (height) *height = static_cast<int>(record.height);
  return true;
}

// Expects a destination of kChannelNameSize bytes. At most 1023 bytes are copied, so the
// terminating zero lands at index 1023 at the latest. An empty text writes just that zero, which
// is how GetChannelInfoFunc resets its buffers.
void copyText(char* destination, const std::string& text) {
  if (destination == nullptr) return;
  const std::size_t n = std::min(text.size(), kChannelNameSize - 1);
  std::memcpy(destination, text.data(), n);
  destination[n] = '\0';
}

}  // namespace
}  // namespace scopiora

using namespace scopiora;  // the entry points below need C linkage at global scope

extern "C" {

bool InitImageFileFunc(SlideHandle* slide, const char* path) noexcept {
  // The function is noexcept, so an exception leaving it, such as a failed allocation, would
  // terminate the host program. The catch turns it into a false result, as in the other entry
  // points with a try block.
  try {
    if (slide == nullptr || path == nullptr) return false;
    *slide = nullptr;
    auto opened = std::make_shared<Slide>();
    opened->file = MvxFile::open(path, nullptr);
    if (!opened->file) return false;
    // The three images are loaded before the slide is registered, so later calls can hand out
    // pointers to them without a lock or file access. One that is absent or unreadable stays empty
    // and does not stop the slide from opening.
    opened->storedThumbnail = opened->file->readAssociated(Associated::kThumbnail);
    opened->macro = opened->file->readAssociated(Associated::kMacro);
    opened->label = opened->file->readAssociated(Associated::kLabel);
    Registry& r = registry();
    const std::uintptr_t id = r.nextId.fetch_add(1);
    {
      // Other threads can find the slide only from here on, when it is completely filled in. The
      // file work above stays outside the lock, so a slow open does not hold up calls on other
      // slides.
      std::unique_lock guard(r.lock);
      r.slides.emplace(id, std::move(opened));
    }
    *slide = reinterpret_cast<SlideHandle>(id);
    return true;
  } catch (...) {
    return false;
  }
}

bool GetHeaderInfoFunc(SlideHandle slide, int* height, int* width, int* scanScale,
                       double* reservedA, double* reservedB, float* micronsPerPixel,
                       int* tileSize) noexcept {
  try {
    // This local reference keeps the slide, and the layout referenced below, alive even if another
    // thread closes the handle meanwhile.
    const auto s = findSlide(slide);
    if (!s) return false;
    const SlideLayout& layout = s->file->layout();
    if (height) *height = static_cast<int>(layout.height);
    if (width) *width = static_cast<int>(layout.width);
    if (scanScale) *scanScale = layout.scanScale;
    if (reservedA) *reservedA = 0;
    if (reservedB) *reservedB = 0;
    if (micronsPerPixel) *micronsPerPixel = layout.micronsPerPixel;
    if (tileSize) *tileSize = static_cast<int>(layout.tileSize);
    return true;
  } catch (...) {
    return false;
  }
}

bool GetScanChannelCountFunc(SlideHandle* slide, int* count) noexcept {
  try {
    const auto s = findSlide(slide);
    if (!s || count == nullptr) return false;
    const SlideLayout& layout = s->file->layout();
    *count = layout.fluorescence ? static_cast<int>(layout.channels.size()) : 0;
    return true;
  } catch (...) {
    return false;
  }
}

bool GetChannelInfoFunc(SlideHandle* slide, int channelId, char* text, char* name, int* reserved,
                        int* red, int* green, int* blue) noexcept {
  try {
    // Outputs are reset before any check, so a refused call does not leave the previous channel's
    // name or colour in the caller's buffers.
    copyText(text, {});
    copyText(name, {});
    if (reserved) *reserved = 0;
    if (red) *red = 0;
    if (green) *green = 0;
    if (blue) *blue = 0;
    const auto s = findSlide(slide);
    if (!s) return false;
    const auto& channels = s->file->layout().channels;
    // Ids count from 1 while the vector counts from 0. Testing for less than 1 first keeps a
    // negative id from becoming a large unsigned index.
    if (channelId < 1 || static_cast<std::size_t>(channelId) > channels.size()) return false;
    const ChannelRecord& c = channels[static_cast<std::size_t>(channelId) - 1];
    copyText(name, c.name);
    copyText(text, "fluorescence channel " + std::to_string(channelId));
    if (red) *red = c.red;
    if (green) *green = c.green;
    if (blue) *blue = c.blue;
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
    const auto s = findSlide(slide);
    // On a fluorescence slide plane 0 is the first channel's grey tile, not a colour tile, so the
    // request is refused.
    if (!s || s->file->layout().fluorescence) return false;
    return deliverTile(*s->file, levelScale, x, y, 0, length, data);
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
    if (reservedA) *reservedA = 0;
    if (reservedB) *reservedB = 0;
    const auto s = findSlide(slide);
    if (!s) return false;
    const SlideLayout& layout = s->file->layout();
    // deliverTile passes the plane on unchecked, so this is the range check for it. Channel 1
    // becomes plane 0.
    if (!layout.fluorescence || channelId < 1 ||
        static_cast<std::size_t>(channelId) > layout.channels.size())
      return false;
    if (!deliverTile(*s->file, levelScale, x, y, static_cast<std::uint32_t>(channelId - 1),
                     length, data))
      return false;
    // The tile's true size; callers do not rely on it.
    int w = 0;
    int h = 0;
    if (jpegSize({*data, static_cast<std::size_t>(*length)}, &w, &h)) {
      if (reservedA) *reservedA = w;
      if (reservedB) *reservedB = h;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Only for the malloc buffers made by deliverTile. Thumbnail, macro and label pointers lie inside
// vectors owned by the slide or the registry, and passing one here would corrupt the heap.
bool DeleteImageDataFunc(unsigned char* data) noexcept {
  std::free(data);
  return true;
}

bool GetThumnailImageFunc(SlideHandle slide, unsigned char** data, int* length, int* width,
                          int* height) noexcept {
  try {
    if (data == nullptr || length == nullptr || width == nullptr || height == nullptr)
      return false;
    // The wanted size is saved first because these parameters also return the real size.
    const int wantW = *width;
    const int wantH = *height;
    clearImage(data, length, width, height, false);
    const auto s = findSlide(slide);
    if (!s) return false;
    if (wantW <= 0 || wantH <= 0) {
      clearImage(data, length, width, height, true);
      return deliverImage(s->storedThumbnail, s->file->associated(Associated::kThumbnail), data,
                          length, width, height);
    }
    // Held while rendering too, so two threads asking for the same size make it once and share the
    // result. Other rendered thumbnail requests on this slide wait meanwhile; tile calls do not
    // use this lock.
    std::lock_guard guard(s->thumbnailsLock);
    int w = wantW;
    int h = wantH;
    auto it = s->thumbnails.find({wantW, wantH});
    if (it == s->thumbnails.end()) {
      Bytes image;
      if (!renderThumbnail(*s->file, &w, &h, &image)) return false;
      // Stored under the size as asked, since renderThumbnail may have changed w and h and the
      // lookup above uses the wanted values. Inserting into a std::map does not move existing
      // entries, so pointers handed out earlier stay valid.
      it = s->thumbnails.emplace(std::pair{wantW, wantH}, std::move(image)).first;
    } else {
      // Same wanted size: the same clamped size as when it was made.
      w = std::clamp(wantW, 1, static_cast<int>(s->file->layout().width));
      h = std::clamp(wantH, 1, static_cast<int>(s->file->layout().height));
    }
    *data = it->second.data();
    *length = static_cast<int>(it->second.size());
    *width = w;
    *height = h;
    return true;
  } catch (...) {
    return false;
  }
}

bool GetThumnailImagePathFunc(const char* path, unsigned char** data, int* length, int* width,
                              int* height) noexcept {
  try {
    if (path == nullptr || data == nullptr || length == nullptr || width == nullptr ||
        height == nullptr)
      return false;
    const int wantW = *width;
    const int wantH = *height;
    clearImage(data, length, width, height, false);
    // The file is open only for this call and gets no handle; it closes on return, so the image
    // has to be kept elsewhere.
    const auto file = MvxFile::open(path, nullptr);
    if (!file) return false;
    Bytes image;
    int w = wantW;
    int h = wantH;
    if (wantW <= 0 || wantH <= 0) {
      image = file->readAssociated(Associated::kThumbnail);
      w = static_cast<int>(file->associated(Associated::kThumbnail).width);
      h = static_cast<int>(file->associated(Associated::kThumbnail).height);
      if (image.empty()) return false;
    } else if (!renderThumbnail(*file, &w, &h, &image)) {
      return false;
    }
    Registry& r = registry();
    // Taken only to store the result, so opening and rendering for different paths can run in
    // parallel.
    std::lock_guard guard(r.pathThumbnailsLock);
    // A std::list does not relocate its elements when it grows, which keeps the addresses given to
    // earlier callers valid.
    Bytes& kept = r.pathThumbnails.emplace_back(std::move(image));
    *data = kept.data();
    *length = static_cast<int>(kept.size());
    *width = w;
    *height = h;
    return true;
  } catch (...) {
    return false;
  }
}

bool GetPriviewInfoFunc(SlideHandle slide, unsigned char** data, int* length, int* width,
                        int* height) noexcept {
  try {
    if (data == nullptr || length == nullptr) return false;
    // Unlike in the thumbnail calls, width and height are pure outputs here, so they are zeroed as
    // well and may be null.
    clearImage(data, length, width, height, true);
    const auto s = findSlide(slide);
    if (!s) return false;
    return deliverImage(s->macro, s->file->associated(Associated::kMacro), data, length, width,
                        height);
  } catch (...) {
    return false;
  }
}

bool GetLableInfoFunc(SlideHandle slide, unsigned char** data, int* length, int* width,
                      int* height) noexcept {
  try {
    if (data == nullptr || length == nullptr) return false;
    clearImage(data, length, width, height, true);
    const auto s = findSlide(slide);
    if (!s) return false;
    // Served from the buffer loaded at opening, so repeated calls return the same address until
    // the slide is closed.
    return deliverImage(s->label, s->file->associated(Associated::kLabel), data, length, width,
                        height);
  } catch (...) {
    return false;
  }
}

bool UnInitImageFileFunc(SlideHandle* slide) noexcept {
  try {
    if (slide == nullptr || *slide == nullptr) return false;
    std::shared_ptr<Slide> closing;  // released outside the lock
    Registry& r = registry();
    {
      std::unique_lock guard(r.lock);
      const auto it = r.slides.find(reinterpret_cast<std::uintptr_t>(*slide));
      // A second close of the same handle ends here: the caller's variable still holds the old
      // number, but the registry no longer knows it.
      if (it == r.slides.end()) return false;
      // Moved out so that erasing the entry does not destroy the slide under the writer lock. If a
      // tile call still holds a reference, the slide is destroyed when that call ends; otherwise
      // this happens when closing goes out of scope.
      closing = std::move(it->second);
      r.slides.erase(it);
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // extern "C"
