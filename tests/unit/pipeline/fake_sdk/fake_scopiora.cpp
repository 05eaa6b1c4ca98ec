/*
 * Answers a slide SDK's calls from one shared config and draws its images on demand as solid
 * JPEGs. Entry points that need the config take a copy under the lock, so no lock is held while a
 * tile is encoded or delayed. Both tile calls meet in tile(), which hands out a malloc'd buffer
 * for the caller to return through DeleteImageDataFunc. Thumbnail, macro and label go through
 * associated() and stay owned here. Atomic counters note what the caller did;
 * FakeScopioraConfigure zeroes them and FakeScopioraStats reads them.
 */
#include "fake_scopiora.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// Unmangled and visible, because callers find these functions by name in the loaded library.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex configMutex;  // guards config
FakeSlideConfig config;

std::atomic<int> fetches{0}, inFlight{0}, maxInFlight{0}, deletes{0}, nullDeletes{0};
std::atomic<int> opens{0}, closes{0}, thumbW{0}, thumbH{0}, thumbByPath{0};

// Associated images stay owned by the fake, as the SDK's do.
std::mutex imagesMutex;  // guards images
std::vector<std::vector<unsigned char>> images;

// Returns a copy, so a call keeps one consistent config even if a test reconfigures meanwhile.
FakeSlideConfig current() {
  std::lock_guard<std::mutex> lock(configMutex);
  return config;
}

std::vector<unsigned char> encode(const std::vector<unsigned char>& pixels, int width,
                                  int height, int samples, int subsampling) {
  tjhandle encoder = tjInitCompress();
  // Starting from null makes TurboJPEG allocate the output itself, so it must go back through
  // tjFree.
  unsigned char* out = nullptr;
  unsigned long length = 0;
  tjCompress2(encoder, pixels.data(), width, 0, height, samples == 1 ? TJPF_GRAY : TJPF_RGB,
              &out, &length, samples == 1 ? TJSAMP_GRAY : subsampling, 90, 0);
  std::vector<unsigned char> bytes(out, out + length);
  tjFree(out);
  tjDestroy(encoder);
  return bytes;
}

std::vector<unsigned char> solid(int width, int height, int samples, const unsigned char rgb[3]) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * samples);
  // With one sample per pixel only rgb[0] is used, so a grey tile shows the first component of its
  // colour.
  for (size_t i = 0; i < pixels.size(); i += samples)
    std::memcpy(&pixels[i], rgb, static_cast<size_t>(samples));
  return pixels;
}

// Must be malloc: DeleteImageDataFunc releases the buffer with free.
unsigned char* handOut(const std::vector<unsigned char>& bytes, int* length) {
  auto* data = static_cast<unsigned char*>(std::malloc(bytes.size()));
  std::memcpy(data, bytes.data(), bytes.size());
  *length = static_cast<int>(bytes.size());
  return data;
}

unsigned char* keep(std::vector<unsigned char> bytes, int* length) {
  std::lock_guard<std::mutex> lock(imagesMutex);
  // Growing the outer vector moves the inner ones without moving their bytes, so pointers given
  // out earlier stay valid. Nothing is ever removed.
  images.push_back(std::move(bytes));
  *length = static_cast<int>(images.back().size());
  return images.back().data();
}

bool tile(float scale, int x, int y, int channel, unsigned char** data, int* length) {
  const FakeSlideConfig c = current();
  const int number = fetches.fetch_add(1) + 1;
  // The hook runs with no lock held, so it may reconfigure the fake. This fetch keeps the copy
  // made above; the change applies from the next one.
  if (c.onFetch != nullptr) c.onFetch(number);
  const int now = inFlight.fetch_add(1) + 1;
  int seen = maxInFlight.load();
  // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once this
  // value is stored or another thread has stored one at least as high.
  while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
  }
  if (c.fetchDelayMicros > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(c.fetchDelayMicros));
  *data = nullptr;
  *length = 0;
  int level = 0;
  float s = static_cast<float>(c.scanScale);
  int width = c.width, height = c.height;
  // Halves from the scan scale until within 1% of the requested one. With scan scale 40 and 1000 x
  // 600 pixels, scale 10 gives level 2 of 250 x 150. The bound of 40 ends the search for a scale
  // that fits no level, and such a request gets no data.
  while (std::fabs(s - scale) > 0.01f * scale && level < 40) {
    s *= 0.5f;
    width /= 2;
    height /= 2;
    ++level;
  }
  const int t = c.tileSize;
  // x and y are pixels of the level and must lie on the tile grid; anything else leaves data null
  // and length 0, yet the call still returns true.
  if (level < 40 && x >= 0 && y >= 0 && x < width && y < height && x % t == 0 && y % t == 0) {
    const int column = x / t, row = y / t;
    // Row-major with the columns rounded up: 1000 pixels in tiles of 256 make 4 columns, so column
    // 2 of row 1 is index 6.
    const int index = row * ((width + t - 1) / t) + column;
    // The last of each group is missing: with missingEvery 4 these are indices 3, 7, 11 and so on.
    if (c.missingEvery == 0 || index % c.missingEvery != c.missingEvery - 1) {
      unsigned char rgb[3];
      fakeTileColour(level, column, row, channel, rgb);
      // Tiles at the right and bottom edge are cropped, not padded: at x 768 of 1000 the width is
      // 232.
      const int w = std::min(t, width - x), h = std::min(t, height - y);
      const int samples = channel > 0 ? 1 : 3;
      std::vector<unsigned char> bytes = encode(solid(w, h, samples, rgb), w, h, samples,
                                                c.subsampling);
      if (index == c.hugeHeaderTile) {
        // A corrupt frame header: the stream claims 60000 x 60000 pixels.
        for (size_t i = 0; i + 8 < bytes.size(); ++i) {
          // FF C0 starts a baseline frame header. After two length bytes and one precision byte
          // come height and width, high byte first; EA 60 is 60000.
          if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 5] = bytes[i + 7] = 0xEA;
            bytes[i + 6] = bytes[i + 8] = 0x60;
            break;
          }
        }
      }
      *data = handOut(bytes, length);
    }
  }
  inFlight.fetch_sub(1);
  return true;
}

// A solid JPEG of the size, or the test's own bytes when it gave some.
bool associated(int width, int height, unsigned char** data, int* length, int* outWidth,
                int* outHeight, unsigned char shade, const unsigned char* bytes = nullptr,
                int byteCount = 0) {
  *outWidth = width;
  *outHeight = height;
  // The given bytes are not decoded, so the reported size stays the one passed in, whatever the
  // image really measures.
  if (bytes != nullptr) {
    *data = keep(std::vector<unsigned char>(bytes, bytes + byteCount), length);
    return true;
  }
  const unsigned char rgb[3] = {shade, static_cast<unsigned char>(255 - shade), 128};
  *data = keep(encode(solid(width, height, 3, rgb), width, height, 3, TJSAMP_444), length);
  return true;
}

// A macro or label the slide lacks: false and no data.
bool none(unsigned char** data, int* length, int* width, int* height) {
  *data = nullptr;
  *length = *width = *height = 0;
  return false;
}

int dummy;  // the handle points here

}  // namespace

// Call it while no fetch is running: inFlight returns to 0, and a fetch still under way would then
// take it below zero.
FAKE_EXPORT void FakeScopioraConfigure(const FakeSlideConfig* c) {
  {
    std::lock_guard<std::mutex> lock(configMutex);
    config = *c;
  }
  fetches = inFlight = maxInFlight = deletes = nullDeletes = 0;
  opens = closes = thumbW = thumbH = thumbByPath = 0;
}

FAKE_EXPORT void FakeScopioraStats(FakeStats* s) {
  s->fetches = fetches;
  s->maxConcurrentFetches = maxInFlight;
  s->deletes = deletes;
  s->nullDeletes = nullDeletes;
  s->opens = opens;
  s->closes = closes;
  s->thumbnailRequestWidth = thumbW;
  s->thumbnailRequestHeight = thumbH;
  s->thumbnailByPath = thumbByPath;
}

// Counts the attempt and sets the handle even when openResult is false. Each slide gets the same
// handle, and the other calls ignore it.
FAKE_EXPORT bool InitImageFileFunc(void** slide, const char*) {
  opens.fetch_add(1);
  *slide = &dummy;
  return current().openResult;
}

// Height comes before width here, and the values are filled in even when headerResult is false.
FAKE_EXPORT bool GetHeaderInfoFunc(void*, int* height, int* width, int* scanScale, double* a,
                                   double* b, float* mpp, int* tileSize) {
  const FakeSlideConfig c = current();
  *height = c.height;
  *width = c.width;
  *scanScale = c.scanScale;
  *a = *b = 0;
  *mpp = c.micronsPerPixel;
  *tileSize = c.tileSize;
  return c.headerResult;
}

FAKE_EXPORT bool GetScanChannelCountFunc(void**, int* count) {
  *count = current().channelCount;
  return current().channelCountResult;
}

FAKE_EXPORT bool GetChannelInfoFunc(void**, int channelId, char*, char* name, int*, int* red,
                                    int* green, int* blue) {
  const char* names[] = {"DAPI", "FITC", "Cy3 & <Cy5>", "TRITC"};
  // Channel ids start at 1 and the names repeat after four. The caller's buffer needs at least 12
  // bytes, for the third name and its terminator.
  std::strcpy(name, names[(channelId - 1) % 4]);
  *red = channelId == 3 ? 255 : 0;
  *green = channelId == 2 ? 255 : 0;
  *blue = channelId == 1 ? 255 : 0;
  return true;
}

FAKE_EXPORT bool GetImageStreamFunc(void**, float scale, int x, int y, int* length,
                                    unsigned char** data) {
  // A refused colour request returns before tile(), so it does not count as a fetch.
  if (!current().colourTiles) {
    *length = 0;
    *data = nullptr;
    return false;
  }
  return tile(scale, x, y, 0, data, length);
}

FAKE_EXPORT bool greyScaleImageFragment(void**, float scale, int x, int y, int channelId,
                                        unsigned char** data, int* length, int*, int*, int,
                                        const char*) {
  return tile(scale, x, y, channelId, data, length);
}

FAKE_EXPORT bool DeleteImageDataFunc(unsigned char* data) {
  deletes.fetch_add(1);
  // A null pointer counts in both deletes and nullDeletes; free ignores it.
  if (data == nullptr) nullDeletes.fetch_add(1);
  std::free(data);
  return true;
}

FAKE_EXPORT bool GetThumnailImageFunc(void*, unsigned char** data, int* length, int* width,
                                      int* height) {
  const FakeSlideConfig c = current();
  // Width and height carry the requested size in and the delivered size out, so the request is
  // noted before associated() writes to them.
  thumbW = *width;
  thumbH = *height;
  return associated(*width, *height, data, length, width, height, 40, c.thumbnailBytes,
                    c.thumbnailLength);
}

FAKE_EXPORT bool GetThumnailImagePathFunc(const char*, unsigned char** data, int* length,
                                          int* width, int* height) {
  const FakeSlideConfig c = current();
  thumbByPath.fetch_add(1);
  thumbW = *width;
  thumbH = *height;
  return associated(*width, *height, data, length, width, height, 40, c.thumbnailBytes,
                    c.thumbnailLength);
}

FAKE_EXPORT bool GetPriviewInfoFunc(void*, unsigned char** data, int* length, int* width,
                                    int* height) {
  const FakeSlideConfig c = current();
  // Width 0 alone does not make the macro absent: bytes supplied by the test are still delivered.
  if (c.macroWidth == 0 && c.macroBytes == nullptr) return none(data, length, width, height);
  return associated(c.macroWidth, c.macroHeight, data, length, width, height, 200, c.macroBytes,
                    c.macroLength);
}

FAKE_EXPORT bool GetLableInfoFunc(void*, unsigned char** data, int* length, int* width,
                                  int* height) {
  const FakeSlideConfig c = current();
  if (c.labelWidth == 0 && c.labelBytes == nullptr) return none(data, length, width, height);
  return associated(c.labelWidth, c.labelHeight, data, length, width, height, 90, c.labelBytes,
                    c.labelLength);
}

FAKE_EXPORT bool UnInitImageFileFunc(void**) {
  closes.fetch_add(1);
  return current().closeResult;
}
