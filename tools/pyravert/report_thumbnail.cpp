/*
 * Reads slide outputs back, TIFF files or DICOM sets, and yields a JPEG thumbnail or a few facts
 * such as size, pixel size and magnification. Both thumbnail paths take the same course: find the
 * smallest pyramid level, have DecodeAllowed judge its claimed size, decode it into an Rgb, and
 * let encode shrink and compress it. Library readers open the checked file again through
 * readerPath. libtiff's errors arrive through a process-wide handler and wait in tiffMessage,
 * while libvips must be started by StartThumbnailReaders before a TIFF page is decoded. Thumbnail
 * failures come back as text in problem; the facts readers return what they have.
 */
#include "tools/pyravert/report_thumbnail.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace pyravert::report {
namespace {

// The function is part of the type, so such a pointer is no larger than a plain one. The many
// early returns below rely on these deleters to close files and free buffers.
template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};
using TiffFile = std::unique_ptr<TIFF, CDeleter<TIFFClose>>;
using TjHandle = std::unique_ptr<void, CDeleter<tjDestroy>>;
using TjBuffer = std::unique_ptr<unsigned char, CDeleter<tjFree>>;
using GMemory = std::unique_ptr<void, CDeleter<g_free>>;
// libvips images are reference-counted objects; this gives back one reference, which frees the
// image only if it was the last.
struct VipsUnref {
  void operator()(VipsImage* image) const noexcept { g_object_unref(image); }
};
using VipsRef = std::unique_ptr<VipsImage, VipsUnref>;
struct SourceUnref {
  void operator()(VipsSource* source) const noexcept { g_object_unref(source); }
};
using SourceRef = std::unique_ptr<VipsSource, SourceUnref>;

// The name by which libtiff, libvips and DCMTK open the checked file again, each with a file
// position of its own: platform::readerPathOf names the open file itself (/proc/self/fd/N on
// Linux), whatever path led to it, so nothing is looked up again by the output's path. Opened
// once here to see that it leads to the file that was checked; "" with *problem otherwise.
std::string readerPath(const platform::File& file, std::string* problem) {
  const std::string path = platform::readerPathOf(file);
  if (path.empty()) return *problem = "it cannot be opened again: no name reaches it", "";
  const platform::File again =
      platform::openFile(path, platform::Access::kRead, platform::Creation::kExisting, true);
  if (!again.valid())
    return *problem = std::string("it cannot be opened again: ") + std::strerror(errno), "";
  // File ids are compared, not names, so a path that leads to another file is caught. The reopened
  // file must also be a regular one.
  platform::FileInfo before, after;
  if (!file.info(&before) || !again.info(&after) || before.id != after.id ||
      after.kind != platform::Kind::kFile)
    return *problem = "it is not the file that was checked", "";
  // The name may refer to the open descriptor itself, so it is good only while the caller keeps
  // file open.
  return path;
}

std::string vipsProblem() {
  // libvips appends to one buffer for the whole process. It is copied and then cleared, so the
  // next failure does not begin with this one's text.
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Only the first line is kept, since the problem is shown as a single sentence. Trailing line
  // ends were removed before, so a newline found here has more text after it.
  const auto newline = text.find('\n');
  if (newline != std::string::npos) text = text.substr(0, newline);
  return text.empty() ? "libvips gave no reason" : text;
}

// libtiff reports through process-wide handlers; the report reads one file at a time.
std::mutex tiffMessageLock;  // guards tiffMessage
// The first error since the last takeTiffMessage, or empty.
std::string tiffMessage;
// libtiff's format strings are its own; the attribute lets the compiler check the call.
__attribute__((format(printf, 2, 0))) void onTiffError(const char* module, const char* format,
                                                       va_list args) {
  // Longer messages are cut to fit. The text is formatted before the lock is taken, which keeps
  // the locked part short.
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> lock(tiffMessageLock);
  // Later errors are dropped until the message is taken, as they often only follow from the first.
  if (tiffMessage.empty()) tiffMessage = std::string(module ? module : "libtiff") + ": " + text;
}
// Hands the message over and empties the store in one locked step, so one file's error is not
// reported against the next.
std::string takeTiffMessage() {
  std::lock_guard<std::mutex> lock(tiffMessageLock);
  std::string text = tiffMessage.empty() ? "libtiff gave no reason" : tiffMessage;
  tiffMessage.clear();
  return text;
}

// A picture of three bytes per pixel, rows from the top with no padding between them. fitInside
// and encode index by that layout.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // width * height * 3
};

// Area average down to fit maxSide x maxSide (never up).
Rgb fitInside(const Rgb& in, int maxSide) {
  // The longer side decides: 4000 x 1000 into 400 gives a scale of 0.1 and a result of 400 x 100.
  // The cap at 1 hands a small picture back unchanged.
  const double scale = std::min(1.0, static_cast<double>(maxSide) / std::max(in.width, in.height));
  if (scale >= 1.0) return in;
  Rgb out;
  // Each side is kept at 1 or more. A 10000 x 5 strip scaled by 0.04 would otherwise round to a
  // height of zero.
  out.width = std::max(1, static_cast<int>(in.width * scale + 0.5));
  out.height = std::max(1, static_cast<int>(in.height * scale + 0.5));
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y) {
    // Each output row averages the source rows from y0 up to but not including y1, and
    // neighbouring ranges meet without gap or overlap. Shrinking 10 rows to 4 takes 0-2, 2-5, 5-7
    // and 7-10. The product is formed in 64 bits so that large heights do not overflow.
    const int y0 = static_cast<int>(static_cast<int64_t>(y) * in.height / out.height);
    const int y1 =
        std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * in.height / out.height));
    for (int x = 0; x < out.width; ++x) {
      const int x0 = static_cast<int>(static_cast<int64_t>(x) * in.width / out.width);
      const int x1 =
          std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * in.width / out.width));
      uint64_t sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 3; ++c)
            sum[c] += in.pixels[(static_cast<size_t>(sy) * in.width + sx) * 3 + c];
      // Half the count is added before dividing, so the mean is rounded and not cut: a sum of 10
      // over 4 pixels gives 3.
      const uint64_t count = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
      for (int c = 0; c < 3; ++c)
        out.pixels[(static_cast<size_t>(y) * out.width + x) * 3 + c] =
            static_cast<unsigned char>((sum[c] + count / 2) / count);
    }
  }
  return out;
}

// The last step of both readers. It shrinks the picture, compresses it at quality 80 with halved
// colour resolution, and records the size after shrinking, which the page uses for the image's
// attributes.
Thumbnail encode(const Rgb& picture, int maxSide, std::string what) {
  Thumbnail thumbnail;
  const Rgb small = fitInside(picture, maxSide);
  TjHandle handle(tjInitCompress());
  if (!handle) return thumbnail.problem = "TurboJPEG did not start", thumbnail;
  // A null buffer makes TurboJPEG allocate one itself.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int result = tjCompress2(handle.get(), small.pixels.data(), small.width, 0, small.height,
                                 TJPF_RGB, &buffer, &size, TJSAMP_420, 80, 0);
  // Ownership is taken before the result is looked at, so a buffer from a failed call is freed as
  // well.
  TjBuffer owned(buffer);
  if (result != 0) return thumbnail.problem = tjGetErrorStr2(handle.get()), thumbnail;
  // Set only after compression succeeded, so a readable thumbnail has its bytes and its size.
  thumbnail.readable = true;
  thumbnail.width = small.width;
  thumbnail.height = small.height;
  thumbnail.jpeg.assign(buffer, buffer + size);
  thumbnail.what = std::move(what);
  return thumbnail;
}

// What one TIFF directory says of itself. index is its place in the file, used both for
// TIFFSetDirectory and as the libvips page number; the tile sizes stay 0 for a page of strips.
struct TiffPage {
  int index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
  uint16_t samples = 1;
  bool tiled = false;
  std::string description;
};

// Bytes of the current directory's distinct tiles: tiles that share their bytes count once,
// and overlapping ones by what they cover.
uint64_t distinctTileBytes(TIFF* tiff) {
  // Both tables belong to libtiff and hold only while this directory is the current one. They are
  // read here and not kept.
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_TILEOFFSETS, &offsets) != 1 ||
      TIFFGetField(tiff, TIFFTAG_TILEBYTECOUNTS, &counts) != 1 || !offsets || !counts)
    return 0;
  // The tables' lengths were checked against the file before libtiff read them.
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  const uint32_t tiles = TIFFNumberOfTiles(tiff);
  pieces.reserve(tiles);
  // A tile with no bytes adds nothing and is left out.
  for (uint32_t i = 0; i < tiles; ++i)
    if (counts[i] > 0) pieces.emplace_back(offsets[i], offsets[i] + counts[i]);
  std::sort(pieces.begin(), pieces.end());
  // With the pieces sorted by start, reached is the furthest byte counted so far and only what
  // lies beyond it is added. The ranges 0-100, 0-100 and 50-120 give 100, then 0, then 20: 120
  // bytes in all.
  uint64_t total = 0, reached = 0;
  for (const auto& [begin, end] : pieces) {
    const uint64_t from = std::max(begin, reached);
    if (end > from) total += end - from;
    reached = std::max(reached, end);
  }
  return total;
}

// The pages of the file, read through a descriptor of its own.
bool listTiffPages(const platform::File& file, std::vector<TiffPage>* pages, std::string* problem) {
  // The handlers hold for the whole process, so they are set before the open, whose own errors are
  // wanted too.
  TIFFSetErrorHandler(onTiffError);
  TIFFSetWarningHandler(nullptr);  // readers' warnings about private tags are not findings
  const std::string path = readerPath(file, problem);
  if (path.empty()) return false;
  // "m": no mapping of the whole file; libtiff reads what it needs.
  TiffFile tiff(TIFFOpen(path.c_str(), "rm"));
  if (!tiff) return *problem = takeTiffMessage(), false;
  int index = 0;
  // An opened file already stands on its first directory, hence a loop that tests at its end. The
  // bound stops a very long chain of directories after 100000 pages.
  do {
    TiffPage page;
    page.index = index++;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &page.width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &page.height) != 1)
      return *problem = "page " + std::to_string(page.index) + " has no size", false;
    // A page without this tag gets the TIFF default of one sample.
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &page.samples);
    page.tiled = TIFFIsTiled(tiff.get()) != 0;
    if (page.tiled && (TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &page.tileWidth) != 1 ||
                       TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &page.tileHeight) != 1))
      return *problem = "page " + std::to_string(page.index) + " has no tile size", false;
    // The text belongs to libtiff and goes away with the directory, so it is copied before the
    // loop moves on.
    char* description = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description)
      page.description = description;
    pages->push_back(std::move(page));
  } while (TIFFReadDirectory(tiff.get()) == 1 && index < 100000);
  return true;
}

// Whether the pages may be decoded, each against its own distinct tile bytes.
bool pagesAllowed(const platform::File& file, const std::vector<const TiffPage*>& level,
                  std::string* problem) {
  const std::string path = readerPath(file, problem);
  if (path.empty()) return false;
  TiffFile tiff(TIFFOpen(path.c_str(), "rm"));
  if (!tiff) return *problem = takeTiffMessage(), false;
  for (const TiffPage* page : level) {
    // distinctTileBytes speaks of the current directory, so the page must be selected first. Each
    // page is judged by itself, and one refusal refuses the level.
    if (TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(page->index)) != 1)
      return *problem = takeTiffMessage(), false;
    std::string why;
    if (!DecodeAllowed(page->width, page->height, page->tileWidth, page->tileHeight,
                       distinctTileBytes(tiff.get()), &why))
      return *problem = "page " + std::to_string(page->index) + ": " + why, false;
  }
  return true;
}

// One page decoded by libvips into 1 or 3 bytes per pixel, failing on any decode error.
bool decodePage(const platform::File& file, const TiffPage& page, int bands,
                std::vector<unsigned char>* pixels, std::string* problem) {
  // The work is done on a fresh source for each page, so nothing is carried over from one channel
  // to the next. On failure pixels is left as it was, because it is assigned only at the very end.
  const std::string path = readerPath(file, problem);
  if (path.empty()) return false;
  // platform: needs readerPathOf in UTF-8 for GLib's readers (libvips opens names as UTF-8 on
  // Windows, where readerPathOf gives the ANSI code page)
  const SourceRef source(vips_source_new_from_file(path.c_str()));
  if (!source) return *problem = vipsProblem(), false;
  VipsImage* raw = nullptr;
  if (vips_tiffload_source(source.get(), &raw, "page", page.index, "fail_on", VIPS_FAIL_ON_ERROR,
                           nullptr) != 0)
    return *problem = vipsProblem(), false;
  VipsRef image(raw);
  // The limits were checked against libtiff's figures. Both libraries must agree, or those checks
  // would not cover what libvips is about to decode.
  if (image->Xsize != static_cast<int>(page.width) || image->Ysize != static_cast<int>(page.height))
    return *problem =
               "libvips and libtiff disagree on the size of page " + std::to_string(page.index),
           false;
  // Surplus bands, such as an alpha channel after red, green and blue, are dropped from the end.
  // Too few bands cannot be made up, so the page fails.
  if (image->Bands != bands) {
    VipsImage* picked = nullptr;
    if (image->Bands < bands || vips_extract_band(image.get(), &picked, 0, "n", bands, nullptr))
      return *problem = "page " + std::to_string(page.index) + " has " +
                        std::to_string(image->Bands) + " bands",
             false;
    // The new image holds its own reference to the one it was made from, so letting go of the old
    // one here does not end it.
    image.reset(picked);
  }
  // The cast clips and does not rescale: a value of 300 becomes 255.
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(image.get(), &cast, nullptr) != 0) return *problem = vipsProblem(), false;
    image.reset(cast);
  }
  // libvips works on demand, so the pixels are decoded during this call. Errors in the tile data
  // therefore show here and not at the load above.
  size_t size = 0;
  GMemory memory(vips_image_write_to_memory(image.get(), &size));
  if (!memory) return *problem = vipsProblem(), false;
  // The callers index by width times height, so any other length must stop here.
  if (size != static_cast<size_t>(page.width) * page.height * bands)
    return *problem = "page " + std::to_string(page.index) + " decoded to the wrong size", false;
  const auto* bytes = static_cast<const unsigned char*>(memory.get());
  pixels->assign(bytes, bytes + size);
  return true;
}

std::string sizeText(uint32_t width, uint32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

// The static is initialised once, even with several threads calling. Later calls get the first
// result, and their program name has no effect.
bool StartThumbnailReaders(const char* programName) {
  static const bool started = [programName] {
    if (VIPS_INIT(programName) != 0) return false;
    // One thread: a thumbnail is small, and each thread of libvips' pool reserves a stack and a
    // malloc arena of its own, which a bounded address space cannot spare. Nothing is read
    // twice, so nothing is cached.
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    // libvips warns about every private TIFF tag it meets; a failed decode is an error
    // (fail_on), which is what the page reports.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const char*, GLogLevelFlags, const char*, gpointer) {},
        nullptr);
    return true;
  }();
  return started;
}

bool ChannelColour(const std::string& description, unsigned char rgb[3]) {
  const auto open = description.find("<Color>");
  if (open == std::string::npos) return false;
  int values[3];
  char end = 0;
  // The 7 skips "<Color>" itself. The fourth item reads the character after the third number,
  // which must open the closing tag: "<Color>255,0,128</Color>" passes, while a fourth number
  // leaves a comma there and fails.
  if (std::sscanf(description.c_str() + open + 7, "%d,%d,%d%c", &values[0], &values[1], &values[2],
                  &end) != 4 ||
      end != '<')
    return false;
  // A value out of range can leave rgb partly written, so callers use it only when the result is
  // true.
  for (int c = 0; c < 3; ++c) {
    if (values[c] < 0 || values[c] > 255) return false;
    rgb[c] = static_cast<unsigned char>(values[c]);
  }
  return true;
}

// Adds up the channels, each grey plane tinted with its colour. Every plane must hold at least
// pixelCount bytes, as the loop does not check. With no channels the picture is black.
std::vector<unsigned char> CompositeChannels(const std::vector<ChannelPlane>& channels,
                                             size_t pixelCount) {
  // A pixel at a time, so that the sums never take more memory than the picture.
  std::vector<unsigned char> rgb(pixelCount * 3);
  for (size_t p = 0; p < pixelCount; ++p) {
    // One product is at most 255 * 255 = 65025, so 32 bits hold the sum of more than 66000
    // channels.
    uint32_t sum[3] = {0, 0, 0};
    for (const ChannelPlane& channel : channels) {
      const uint32_t value = channel.pixels[p];
      sum[0] += value * channel.red;
      sum[1] += value * channel.green;
      sum[2] += value * channel.blue;
    }
    // Dividing by 255 undoes the scale of the colour, and 127 rounds to nearest. A value of 200 at
    // red 255 plus one of 100 at red 128 sums to 63800, which gives 250. Brighter sums stop at 255
    // and do not wrap.
    for (int c = 0; c < 3; ++c)
      rgb[p * 3 + c] = static_cast<unsigned char>(std::min<uint32_t>(255, (sum[c] + 127) / 255));
  }
  return rgb;
}

// Judges a level by its claimed sizes alone, before any pixel memory is asked for. The checks
// build on each other: non-zero sides come first because of the divisions below, and the limits on
// level and tile come before the sums on the grid. A refusal puts its sentence in reason.
bool DecodeAllowed(uint64_t width, uint64_t height, uint64_t tileWidth, uint64_t tileHeight,
                   uint64_t codedBytes, std::string* reason) {
  const auto limit = static_cast<uint64_t>(kMaxThumbnailPixels);
  const auto claim = [&](const char* what, uint64_t w, uint64_t h) {
    return std::string(what) + " claims " + std::to_string(w) + " x " + std::to_string(h) +
           " pixels, more than the " + std::to_string(limit) + " a thumbnail decodes";
  };
  if (width == 0 || height == 0 || tileWidth == 0 || tileHeight == 0)
    return *reason = "its level or tile has no size", false;
  // Each side fits in 32 bits, so the products do not overflow.
  if (width > UINT32_MAX || height > UINT32_MAX || width * height > limit)
    return *reason = claim("its level", width, height), false;
  if (tileWidth > UINT32_MAX || tileHeight > UINT32_MAX || tileWidth * tileHeight > limit)
    return *reason = claim("its tile", tileWidth, tileHeight), false;
  // Whole tiles are decoded: the grid's padded area is what the work costs.
  const uint64_t across = (width + tileWidth - 1) / tileWidth;
  // The grid is rounded up, as an edge tile is stored whole: 1000 x 800 pixels in tiles of 256 x
  // 256 make 4 x 4 tiles.
  const uint64_t down = (height + tileHeight - 1) / tileHeight;
  // A narrow level in large tiles can pass the level's limit and still cost far more to decode,
  // which is what this catches. The tile area is known to be between 1 and limit here, so the
  // division is defined and yields at least 4.
  if (across * down > 4 * limit / (tileWidth * tileHeight))
    return *reason = "its " + std::to_string(across) + " x " + std::to_string(down) + " tiles of " +
                     std::to_string(tileWidth) + " x " + std::to_string(tileHeight) +
                     " pixels are more than 4 times the " + std::to_string(limit) +
                     " pixels a thumbnail decodes",
           false;
  // The smallest believable byte count is the pixel count divided by the ratio, rounded up, so
  // even a one-pixel level needs one byte. A huge size claimed from a handful of bytes is refused
  // here.
  if (codedBytes < (width * height + kMaxPixelsPerCodedByte - 1) / kMaxPixelsPerCodedByte)
    return *reason = "its level claims " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels from " + std::to_string(codedBytes) + " bytes of data, more than " +
                     std::to_string(kMaxPixelsPerCodedByte) + " pixels per byte",
           false;
  return true;
}

// Lists the pages, picks the smallest tiled size, has its pages checked, and then decodes either a
// set of channel pages or a single page. Each helper reopens the file for itself, and failed
// carries the problem out of every early return.
Thumbnail ReadTiffThumbnail(const platform::File& file, int maxSide) {
  Thumbnail failed;
  std::vector<TiffPage> pages;
  if (!listTiffPages(file, &pages, &failed.problem)) return failed;
  // The pyramid is the tiled pages; the label, macro and thumbnail are strips.
  const TiffPage* smallest = nullptr;
  // Areas are compared in 64 bits, and on a tie the first page stays. The pointers lead into
  // pages, which must not grow from here on.
  for (const TiffPage& page : pages)
    if (page.tiled && (!smallest || static_cast<uint64_t>(page.width) * page.height <
                                        static_cast<uint64_t>(smallest->width) * smallest->height))
      smallest = &page;
  if (!smallest) return failed.problem = "it has no tiled page", failed;
  // Every tiled page of that same size belongs to the level, which for fluorescence means one page
  // per channel.
  std::vector<const TiffPage*> level;
  for (const TiffPage& page : pages)
    if (page.tiled && page.width == smallest->width && page.height == smallest->height)
      level.push_back(&page);
  // Nothing is decoded before every page of the level is within the limits.
  if (!pagesAllowed(file, level, &failed.problem)) return failed;

  Rgb picture;
  picture.width = static_cast<int>(smallest->width);
  picture.height = static_cast<int>(smallest->height);
  const size_t pixelCount = static_cast<size_t>(picture.width) * picture.height;
  unsigned char colour[3];
  // One sample with a colour in the description marks a channel page. Grey pages without one go
  // the single-page way below.
  if (smallest->samples == 1 && ChannelColour(smallest->description, colour)) {
    // Fluorescence: one grey page per channel, coloured by its own description.
    std::vector<std::vector<unsigned char>> planes(level.size());
    // Each entry points into planes, which has its full length from the start. Growing it in the
    // loop could move its vectors while the pointers are in use.
    std::vector<ChannelPlane> channels;
    for (size_t i = 0; i < level.size(); ++i) {
      // One page without a colour fails the whole thumbnail, so a composite never leaves a channel
      // out silently. colour is overwritten on each turn and copied into the entry below.
      if (level[i]->samples != 1 || !ChannelColour(level[i]->description, colour))
        return failed.problem = "page " + std::to_string(level[i]->index) +
                                " of the smallest level has no channel colour",
               failed;
      if (!decodePage(file, *level[i], 1, &planes[i], &failed.problem)) return failed;
      channels.push_back({planes[i].data(), colour[0], colour[1], colour[2]});
    }
    picture.pixels = CompositeChannels(channels, pixelCount);
    return encode(picture, maxSide,
                  "composite of " + std::to_string(level.size()) + " channels, level " +
                      sizeText(smallest->width, smallest->height));
  }
  std::vector<unsigned char> pixels;
  // Four samples are read as their first three, and two samples as grey from the first.
  const int bands = smallest->samples >= 3 ? 3 : 1;
  if (!decodePage(file, *smallest, bands, &pixels, &failed.problem)) return failed;
  if (bands == 3) {
    picture.pixels = std::move(pixels);
  } else {
    picture.pixels.resize(pixelCount * 3);
    // encode takes three bytes per pixel, so each grey value is written three times.
    for (size_t p = 0; p < pixelCount; ++p)
      std::fill_n(picture.pixels.begin() + static_cast<std::ptrdiff_t>(p * 3), 3, pixels[p]);
  }
  return encode(picture, maxSide, "level " + sizeText(smallest->width, smallest->height));
}

namespace {

// One pyramid level as its header describes it. The sizes are kept so that the choice and the
// limits can be settled without loading the frames.
struct DicomLevel {
  std::string file;   // the name DCMTK opens: the checked file's own (readerPath)
  std::string label;  // the name a problem gives
  int64_t bytes = 0;
  uint32_t totalWidth = 0;
  uint32_t totalHeight = 0;
  uint32_t columns = 0;  // the frames' size
  uint32_t rows = 0;
};

// DICOM stores some sizes in 32 bits and others, such as Rows and Columns, in 16, so both widths
// are tried. value is untouched when neither is there.
bool readUint32(DcmDataset* dataset, const DcmTagKey& key, uint32_t* value) {
  Uint32 wide = 0;
  if (dataset->findAndGetUint32(key, wide).good()) return *value = wide, true;
  Uint16 narrow = 0;
  if (dataset->findAndGetUint16(key, narrow).good()) return *value = narrow, true;
  return false;
}

// Loads the level whole and lays its frames out as a picture. The frames are taken to run left to
// right, then down, so frame t belongs to column t % across and row t / across. All sizes are
// checked before the loop, which then copies by offset.
bool decodeDicomLevel(const DicomLevel& level, Rgb* picture, std::string* problem) {
  DcmFileFormat file;
  OFCondition condition = file.loadFile(level.file.c_str());
  if (condition.bad()) return *problem = condition.text(), false;
  DcmDataset* dataset = file.getDataset();
  uint32_t columns = 0, rows = 0;
  Uint16 samples = 0, bits = 0;
  Sint32 frames = 0;
  if (!readUint32(dataset, DCM_Columns, &columns) || !readUint32(dataset, DCM_Rows, &rows) ||
      columns == 0 || rows == 0 || dataset->findAndGetUint16(DCM_SamplesPerPixel, samples).bad() ||
      dataset->findAndGetUint16(DCM_BitsAllocated, bits).bad() ||
      dataset->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames <= 0)
    return *problem = "its tile size, samples or frame count is missing", false;
  // DecodeAllowed judged the sizes from the earlier look at the header. The frames must still
  // match them, or that judgement would not cover this decode.
  if (columns != level.columns || rows != level.rows)
    return *problem = "its frame size changed while it was read", false;
  if ((samples != 1 && samples != 3) || bits != 8)
    return *problem = std::to_string(samples) + " samples of " + std::to_string(bits) +
                      " bits are not read by the report",
           false;
  // Rounded up, as the last tile reaches past the edge: 1000 pixels in frames of 240 need 5.
  // Frames beyond the grid are accepted and not drawn.
  const int64_t across = (static_cast<int64_t>(level.totalWidth) + columns - 1) / columns;
  const int64_t down = (static_cast<int64_t>(level.totalHeight) + rows - 1) / rows;
  if (across * down > frames)
    return *problem = "it holds " + std::to_string(frames) + " frames for " +
                      std::to_string(across * down) + " tiles",
           false;
  picture->width = static_cast<int>(level.totalWidth);
  picture->height = static_cast<int>(level.totalHeight);
  picture->pixels.assign(static_cast<size_t>(picture->width) * picture->height * 3, 0);

  DcmElement* element = nullptr;
  if (dataset->findAndGetElement(DCM_PixelData, element).bad() || !element)
    return *problem = "it has no pixel data", false;
  auto* pixelData = static_cast<DcmPixelData*>(element);
  const E_TransferSyntax syntax = dataset->getOriginalXfer();
  // Holds one frame as RGB, also for grey input, and is reused for every frame.
  std::vector<unsigned char> tile(static_cast<size_t>(columns) * rows * 3);
  const Uint8* native = nullptr;
  DcmPixelSequence* sequence = nullptr;
  if (DcmXfer(syntax).isEncapsulated()) {
    // Of the compressed forms only baseline JPEG is taken; others are named in the problem.
    if (syntax != EXS_JPEGProcess1)
      return *problem = std::string("its transfer syntax ") + DcmXfer(syntax).getXferName() +
                        " is not read by the report",
             false;
    const DcmRepresentationParameter* parameter = nullptr;
    if (pixelData->getEncapsulatedRepresentation(syntax, parameter, sequence).bad() || !sequence)
      return *problem = "its encapsulated pixel data cannot be read", false;
    // The first item of encapsulated pixel data is the offset table, hence one more item than
    // frames. This also means that each frame must be a single item, so frame t is item t + 1.
    if (sequence->card() != static_cast<unsigned long>(frames) + 1)
      return *problem = "its pixel data has " + std::to_string(sequence->card()) + " items for " +
                        std::to_string(frames) + " frames",
             false;
  } else {
    unsigned long length = 0;
    // The copy below finds frames by offset alone, so the length has to cover all of them
    // beforehand.
    if (dataset->findAndGetUint8Array(DCM_PixelData, native, &length).bad() || !native ||
        length < static_cast<unsigned long>(frames) * columns * rows * samples)
      return *problem = "its native pixel data is shorter than its frames", false;
  }
  TjHandle decoder(tjInitDecompress());
  if (!decoder) return *problem = "TurboJPEG did not start", false;
  for (int64_t t = 0; t < across * down; ++t) {
    if (sequence) {
      DcmPixelItem* item = nullptr;
      Uint8* bytes = nullptr;
      if (sequence->getItem(item, static_cast<unsigned long>(t + 1)).bad() || !item ||
          item->getUint8Array(bytes).bad() || !bytes)
        return *problem = "frame " + std::to_string(t + 1) + " cannot be read", false;
      int width = 0, height = 0, subsampling = 0, colourspace = 0;
      // The header is read first because tile has room for exactly columns x rows; a frame of
      // another size must not reach the decoder. The stop flag turns TurboJPEG's warnings, such as
      // data that ends early, into failures.
      if (tjDecompressHeader3(decoder.get(), bytes, item->getLength(), &width, &height,
                              &subsampling, &colourspace) != 0 ||
          width != static_cast<int>(columns) || height != static_cast<int>(rows) ||
          tjDecompress2(decoder.get(), bytes, item->getLength(), tile.data(), width, 0, height,
                        TJPF_RGB, TJFLAG_STOPONWARNING) != 0)
        return *problem = "frame " + std::to_string(t + 1) +
                          " does not decode: " + tjGetErrorStr2(decoder.get()),
               false;
    } else {
      // A grey frame has one byte per pixel, which is repeated for red, green and blue.
      const Uint8* frame = native + static_cast<size_t>(t) * columns * rows * samples;
      for (size_t p = 0; p < static_cast<size_t>(columns) * rows; ++p)
        for (int c = 0; c < 3; ++c) tile[p * 3 + c] = frame[p * samples + (samples == 3 ? c : 0)];
    }
    // The upper left corner of the frame in the picture: with 5 frames across of 240 x 240, t = 7
    // starts at x 480, y 240.
    const int64_t x0 = t % across * columns, y0 = t / across * rows;
    for (int64_t y = 0; y < rows && y0 + y < picture->height; ++y) {
      // Frames at the right edge are cropped to the picture: with a width of 1000 the fifth starts
      // at 960 and gives 40 of its 240 columns. The loop's condition does the same at the bottom.
      const int64_t width = std::min<int64_t>(columns, picture->width - x0);
      std::memcpy(&picture->pixels[static_cast<size_t>((y0 + y) * picture->width + x0) * 3],
                  &tile[static_cast<size_t>(y * columns) * 3], static_cast<size_t>(width) * 3);
    }
  }
  return true;
}

}  // namespace

// Looks at every file's header, keeps those that are pyramid levels, and decodes the smallest. A
// file that cannot be used is passed over and only noted, so one bad file does not cost the
// thumbnail while another level is readable. Exceptions, such as running out of memory, end as a
// problem text.
Thumbnail ReadDicomThumbnail(const std::vector<DicomFile>& files, int maxSide) {
  Thumbnail failed;
  try {
    std::vector<DicomLevel> levels;
    std::string lastProblem;
    for (const DicomFile& input : files) {
      DicomLevel level;
      std::string unreachable;
      level.file = input.file != nullptr ? readerPath(*input.file, &unreachable) : "";
      level.label = input.label;
      // An empty name has two causes: no open file was given, or readerPath failed and has said
      // why.
      if (level.file.empty()) {
        lastProblem = input.label + ": " + (unreachable.empty() ? "it is not open" : unreachable);
        continue;
      }
      level.bytes = input.bytes;
      DcmFileFormat file;
      // Large values (the frames) stay on disk while the header is looked at.
      const OFCondition condition =
          file.loadFile(level.file.c_str(), EXS_Unknown, EGL_noChange, 4096);
      if (condition.bad()) {
        lastProblem = input.label + ": " + condition.text();
        continue;
      }
      DcmDataset* dataset = file.getDataset();
      OFString type;
      // Index 2 is the third part of the image type. Other images of the set, such as a label, are
      // left out without being noted as a problem.
      if (dataset->findAndGetOFString(DCM_ImageType, type, 2).bad() || type != "VOLUME") continue;
      if (!readUint32(dataset, DCM_TotalPixelMatrixColumns, &level.totalWidth) ||
          !readUint32(dataset, DCM_TotalPixelMatrixRows, &level.totalHeight) ||
          level.totalWidth == 0 || level.totalHeight == 0) {
        lastProblem = input.label + ": a VOLUME image without its total size";
        continue;
      }
      if (!readUint32(dataset, DCM_Columns, &level.columns) ||
          !readUint32(dataset, DCM_Rows, &level.rows) || level.columns == 0 || level.rows == 0) {
        lastProblem = input.label + ": a VOLUME image without its frame size";
        continue;
      }
      levels.push_back(level);
    }
    // The noted problem is used only when no level is left, and it is the last one met.
    if (levels.empty())
      return failed.problem = lastProblem.empty() ? "the set has no VOLUME image" : lastProblem,
             failed;
    const DicomLevel& smallest = *std::min_element(
        levels.begin(), levels.end(), [](const DicomLevel& a, const DicomLevel& b) {
          return static_cast<uint64_t>(a.totalWidth) * a.totalHeight <
                 static_cast<uint64_t>(b.totalWidth) * b.totalHeight;
        });
    std::string why;
    // The size of the whole file stands for the coded bytes. That can only overstate them, so the
    // ratio test is lenient by the header's share. A negative size counts as 0 and is refused.
    if (!DecodeAllowed(smallest.totalWidth, smallest.totalHeight, smallest.columns, smallest.rows,
                       static_cast<uint64_t>(std::max<int64_t>(smallest.bytes, 0)), &why))
      return failed.problem = smallest.label + ": " + why, failed;
    // DCMTK holds the whole level file while its frames are decoded: a file larger than its
    // frames' raw pixels (three bytes each, the grid padded) is not read.
    const uint64_t across =
        (uint64_t{smallest.totalWidth} + smallest.columns - 1) / smallest.columns;
    const uint64_t down = (uint64_t{smallest.totalHeight} + smallest.rows - 1) / smallest.rows;
    // Adds 1 MiB for everything besides the frames. DecodeAllowed has already bounded the grid's
    // area, so the product stays small.
    const uint64_t raw = across * down * smallest.columns * smallest.rows * 3 + (1u << 20);
    if (static_cast<uint64_t>(smallest.bytes) > raw)
      return failed.problem = smallest.label + ": its " + std::to_string(smallest.bytes) +
                              " bytes are more than the raw pixels of its frames",
             failed;
    Rgb picture;
    if (!decodeDicomLevel(smallest, &picture, &failed.problem)) {
      failed.problem = smallest.label + ": " + failed.problem;
      return failed;
    }
    return encode(picture, maxSide,
                  "level " + sizeText(smallest.totalWidth, smallest.totalHeight) + " of " +
                      std::to_string(levels.size()));
  } catch (const std::exception& error) {
    failed.problem = error.what();
    return failed;
  }
}

}  // namespace pyravert::report

namespace pyravert::report {

// Finds a number in a description of the form "|MPP = 0.2521|AppMag = 40". The bar and the equals
// sign are part of the search, so a key that is merely the end of a longer one does not match.
// Absent or malformed values give 0, which the page takes as unknown.
double SvsField(const std::string& description, const std::string& key) {
  const std::string field = "|" + key + " = ";
  const auto at = description.find(field);
  if (at == std::string::npos) return 0;
  const std::string value = description.substr(at + field.size(), 32);
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  // The field ends the description or the next field begins.
  if (end == value.c_str() || (*end != '\0' && *end != '|' && *end != '\r' && *end != '\n'))
    return 0;
  // Zero, negative and infinite values are refused, and so is NaN, for which both comparisons are
  // false.
  return number > 0 && number < 1e9 ? number : 0;
}

// Reads "<Objective>20x</Objective>" as 20. The 11 skips the opening tag, and the 13 characters
// compared after the number include the "x", so a value without it gives 0.
double QptiffObjective(const std::string& description) {
  const auto open = description.find("<Objective>");
  if (open == std::string::npos) return 0;
  const char* text = description.c_str() + open + 11;
  char* end = nullptr;
  const double number = std::strtod(text, &end);
  if (end == text || std::strncmp(end, "x</Objective>", 13) != 0) return 0;
  return number > 0 && number < 1e9 ? number : 0;
}

// Gives default facts when the file cannot be used; read is set only after the full-resolution
// page has been found and selected.
SlideFacts ReadTiffFacts(const platform::File& file) {
  SlideFacts facts;
  std::string problem;
  TIFFSetErrorHandler(onTiffError);
  TIFFSetWarningHandler(nullptr);
  const std::string path = readerPath(file, &problem);
  if (path.empty()) return facts;
  TiffFile tiff(TIFFOpen(path.c_str(), "rm"));
  if (!tiff) {
    (void)takeTiffMessage();  // no facts is all this costs: the thumbnail reports the reader
    return facts;
  }
  // The largest tiled page is the full-resolution level (a fluorescence QPTIFF has one per
  // channel, all alike: the first is taken).
  tdir_t largest = 0;
  uint64_t largestArea = 0;
  tdir_t index = 0;
  // Looking through the directories leaves the last one current, so the winner's number is kept
  // and selected again afterwards.
  do {
    uint32_t width = 0, height = 0;
    if (TIFFIsTiled(tiff.get()) && TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) == 1 &&
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) == 1 &&
        uint64_t{width} * height > largestArea) {
      largestArea = uint64_t{width} * height;
      largest = index;
      facts.width = width;
      facts.height = height;
    }
    ++index;
  } while (TIFFReadDirectory(tiff.get()) == 1 && index < 100000);
  if (largestArea == 0 || TIFFSetDirectory(tiff.get(), largest) != 1) {
    (void)takeTiffMessage();
    // A fresh value is returned because width and height may already have been filled in above.
    return SlideFacts{};
  }
  facts.read = true;
  char* text = nullptr;
  std::string description;
  if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text) description = text;
  // SvsField gives 0 for a field it does not find, so the sources can be tried in turn: the SVS
  // fields first, then the QPTIFF objective, then the resolution tags for the pixel size.
  facts.micronsPerPixel = SvsField(description, "MPP");
  facts.magnification = SvsField(description, "AppMag");
  if (facts.magnification == 0) facts.magnification = QptiffObjective(description);
  float resolution = 0;
  uint16_t unit = RESUNIT_NONE;
  if (facts.micronsPerPixel == 0 &&
      TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &resolution) == 1 && resolution > 0 &&
      TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &unit) == 1) {
    // The tag counts pixels per unit, so the unit's length in micrometres is divided by it: 40000
    // pixels per centimetre give 0.25. With no unit the size stays unknown.
    if (unit == RESUNIT_CENTIMETER) facts.micronsPerPixel = 1e4 / resolution;
    if (unit == RESUNIT_INCH) facts.micronsPerPixel = 25400 / resolution;
  }
  return facts;
}

// Gathers the facts of a set in one pass over its files. Files that cannot be opened or loaded are
// skipped, and dicom is set first, so even an empty result is known to come from a set.
SlideFacts ReadDicomFacts(const std::vector<DicomFile>& files) {
  SlideFacts facts;
  facts.dicom = true;
  try {
    uint64_t largestArea = 0;
    for (const DicomFile& input : files) {
      std::string unreachable;
      const std::string path = input.file != nullptr ? readerPath(*input.file, &unreachable) : "";
      if (path.empty()) continue;
      DcmFileFormat file;
      // The header only: the frames stay on disk.
      if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 4096).bad()) continue;
      DcmDataset* dataset = file.getDataset();
      OFString value;
      // Every file of the set names the patient and the accession.
      if (!facts.read) {
        // Only the first file that loads is asked. A field it lacks stays empty.
        if (dataset->findAndGetOFString(DCM_PatientName, value).good())
          facts.patientName = value.c_str();
        if (dataset->findAndGetOFString(DCM_PatientID, value).good())
          facts.patientId = value.c_str();
        if (dataset->findAndGetOFString(DCM_AccessionNumber, value).good())
          facts.accessionNumber = value.c_str();
        facts.read = true;
      }
      uint32_t width = 0, height = 0;
      // The conditions run left to right, so the sizes are compared only once both were read.
      // Anything not larger than the best so far is passed over.
      if (dataset->findAndGetOFString(DCM_ImageType, value, 2).bad() || value != "VOLUME" ||
          !readUint32(dataset, DCM_TotalPixelMatrixColumns, &width) ||
          !readUint32(dataset, DCM_TotalPixelMatrixRows, &height) ||
          uint64_t{width} * height <= largestArea)
        continue;
      // From here all facts come from this one file. A value it lacks becomes 0 and is not carried
      // over from a smaller level, whose pixel size would be wrong for this one.
      largestArea = uint64_t{width} * height;
      facts.width = width;
      facts.height = height;
      // The search goes into nested sequences. Pixel spacing is in millimetres, so 0.00025 becomes
      // 0.25 micrometres.
      Float64 spacing = 0, power = 0;
      // Both sit in sequences (the shared functional groups, the optical path).
      facts.micronsPerPixel =
          dataset->findAndGetFloat64(DCM_PixelSpacing, spacing, 0, true).good() && spacing > 0
              ? spacing * 1000
              : 0;
      facts.magnification =
          dataset->findAndGetFloat64(DCM_ObjectiveLensPower, power, 0, true).good() && power > 0
              ? power
              : 0;
    }
  } catch (const std::exception&) {
    // Out of memory in DCMTK's strings: the page shows what was read before.
  }
  return facts;
}

}  // namespace pyravert::report
