// `mvxslide import`: a brightfield slide from any image libvips reads. The source is read
// once, top to bottom, a band of rows at a time; each level's rows are averaged in pairs into
// the next level as they arrive, so memory holds one band of tiles per level and never the
// whole image.
#include <openslide.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scopiora/jpeg_codec.h"
#include "scopiora/thumbnail.h"
#include "tools/mvxslide/commands.h"

namespace mvxslide {
namespace {

using scopiora::ImageSlot;
using scopiora::Level;
using scopiora::SlideWriter;
using Image = std::unique_ptr<VipsImage, scopiora::CDeleter<g_object_unref>>;
using Region = std::unique_ptr<VipsRegion, scopiora::CDeleter<g_object_unref>>;

std::string vipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "libvips failed" : text;
}

// 8-bit sRGB with three bands; transparency is flattened onto white.
Image toRgb(Image image, std::string& error) {
  VipsImage* out = nullptr;
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      error = "cannot convert the image to RGB: " + vipsError();
      return nullptr;
    }
    image.reset(out);
  }
  if (vips_image_hasalpha(image.get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int failed = vips_flatten(image.get(), &out, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed != 0) {
      error = "cannot flatten the image's transparency: " + vipsError();
      return nullptr;
    }
    image.reset(out);
  }
  if (vips_cast_uchar(image.get(), &out, nullptr) != 0) {
    error = "cannot convert the image to 8 bits: " + vipsError();
    return nullptr;
  }
  image.reset(out);
  if (image->Bands > 3) {
    if (vips_extract_band(image.get(), &out, 0, "n", 3, nullptr) != 0) {
      error = "cannot take the image's colour bands: " + vipsError();
      return nullptr;
    }
    image.reset(out);
  }
  if (image->Bands != 3) {
    error = "the image does not convert to three colour bands";
    return nullptr;
  }
  return image;
}

std::optional<double> numberProperty(VipsImage* image, const char* name) {
  if (vips_image_get_typeof(image, name) == 0) return std::nullopt;
  const char* text = nullptr;
  if (vips_image_get_string(image, name, &text) != 0 || text == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  double value = 0;
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, value);
  if (result.ec != std::errc() || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

// An image of width x height made by area averaging from the rows of one level as they pass.
class AreaSink {
 public:
  AreaSink(std::uint32_t width, std::uint32_t height, const Level& level)
      : width_(width),
        height_(height),
        levelWidth_(level.width),
        levelHeight_(level.height),
        sums_(static_cast<std::size_t>(width) * height * 3, 0),
        counts_(static_cast<std::size_t>(width) * height, 0),
        column_(level.width) {
    for (std::uint32_t x = 0; x < level.width; ++x)
      column_[x] = static_cast<std::uint32_t>(std::uint64_t{x} * width / level.width);
  }
  void addRow(std::uint32_t y, const unsigned char* row) {
    const std::size_t ty = static_cast<std::size_t>(std::uint64_t{y} * height_ / levelHeight_);
    for (std::uint32_t x = 0; x < levelWidth_; ++x) {
      const std::size_t t = ty * width_ + column_[x];
      for (int k = 0; k < 3; ++k)
        sums_[t * 3 + static_cast<std::size_t>(k)] += row[x * 3 + static_cast<std::uint32_t>(k)];
      ++counts_[t];
    }
  }
  AssociatedImage image() const {
    AssociatedImage out{width_, height_, std::vector<unsigned char>(sums_.size())};
    for (std::size_t i = 0; i < sums_.size(); ++i) {
      const std::uint64_t count = std::max<std::uint64_t>(1, counts_[i / 3]);
      out.rgb[i] = static_cast<unsigned char>((sums_[i] + count / 2) / count);
    }
    return out;
  }

 private:
  std::uint32_t width_, height_, levelWidth_, levelHeight_;
  std::vector<std::uint64_t> sums_, counts_;
  std::vector<std::uint32_t> column_;
};

// The smallest level at least width x height (the base when none is).
std::size_t levelForImage(const std::vector<Level>& levels, std::uint32_t width,
                          std::uint32_t height) {
  for (std::size_t n = levels.size(); n-- > 0;)
    if (levels[n].width >= width && levels[n].height >= height) return n;
  return 0;
}

// The pyramid being built: each level keeps one band of tile rows and the odd row that waits
// for its partner. Rows of chosen levels also feed the thumbnail and the macro's slide area.
class PyramidBuilder {
 public:
  PyramidBuilder(SlideWriter& writer, std::uint32_t tileSize, int quality)
      : writer_(writer),
        levels_(writer.levels()),
        tile_(tileSize),
        quality_(quality),
        states_(levels_.size()) {
    for (std::size_t n = 0; n < levels_.size(); ++n) {
      states_[n].band.resize(static_cast<std::size_t>(levels_[n].width) * tile_ * 3);
      states_[n].pending.resize(static_cast<std::size_t>(levels_[n].width) * 3);
      states_[n].half.resize(n + 1 < levels_.size() ? levels_[n + 1].width * 3 : 0);
    }
  }

  // Makes sink from the rows of level n.
  void feed(std::size_t n, AreaSink& sink) { sinks_.emplace_back(n, &sink); }

  // Row y of level n (packed RGB, the level's width); rows must come in order.
  bool pushRow(std::size_t n, const unsigned char* row, std::string& error) {
    State& s = states_[n];
    const Level& level = levels_[n];
    if (s.rowsSeen >= level.height) return true;  // an odd last row has no partner below
    for (auto& [levelIndex, sink] : sinks_)
      if (levelIndex == n) sink->addRow(s.rowsSeen, row);
    const std::size_t rowBytes = static_cast<std::size_t>(level.width) * 3;
    std::memcpy(s.band.data() + s.bandRows * rowBytes, row, rowBytes);
    ++s.bandRows;
    ++s.rowsSeen;
    if (n + 1 < levels_.size()) {
      if (!s.hasPending) {
        std::memcpy(s.pending.data(), row, rowBytes);
        s.hasPending = true;
      } else {
        s.hasPending = false;
        const std::uint32_t halfWidth = levels_[n + 1].width;
        for (std::uint32_t x = 0; x < halfWidth; ++x)
          for (int k = 0; k < 3; ++k) {
            const std::size_t a =
                (2 * static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(k);
            const unsigned sum = s.pending[a] + s.pending[a + 3] + row[a] + row[a + 3];
            s.half[static_cast<std::size_t>(x) * 3 + static_cast<std::size_t>(k)] =
                static_cast<unsigned char>((sum + 2) / 4);
          }
        if (!pushRow(n + 1, s.half.data(), error)) return false;
      }
    }
    if (s.bandRows == tile_ || s.rowsSeen == level.height) return flushBand(n, error);
    return true;
  }

  bool complete() const {
    for (std::size_t n = 0; n < levels_.size(); ++n)
      if (states_[n].rowsSeen != levels_[n].height) return false;
    return true;
  }

 private:
  struct State {
    std::vector<unsigned char> band, pending, half;
    std::uint32_t bandRows = 0, tileRow = 0, rowsSeen = 0;
    bool hasPending = false;
  };

  bool flushBand(std::size_t n, std::string& error) {
    State& s = states_[n];
    const Level& level = levels_[n];
    const std::uint32_t t = tile_;
    // The band's tiles are encoded on all cores, each thread taking the next column.
    std::vector<std::vector<unsigned char>> streams(level.columns);
    std::atomic<std::uint32_t> nextColumn{0};
    std::atomic<bool> failed{false};
    auto encodeColumns = [&] {
      scopiora::JpegEncoder encoder;
      for (std::uint32_t c = nextColumn++; c < level.columns; c = nextColumn++) {
        const std::uint32_t x0 = c * t;
        const int w = static_cast<int>(std::min(t, level.width - x0));
        if (!encoder.valid() ||
            !encoder.encode(s.band.data() + static_cast<std::size_t>(x0) * 3, w,
                            static_cast<int>(s.bandRows), 3, TJSAMP_422, quality_, streams[c],
                            static_cast<int>(level.width * 3)))
          failed = true;
      }
    };
    const unsigned workers =
        std::min<unsigned>(level.columns, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    try {
      for (unsigned i = 1; i < workers; ++i) pool.emplace_back(encodeColumns);
    } catch (...) {  // no more threads: the ones started and this one do the work
    }
    encodeColumns();
    for (auto& thread : pool) thread.join();
    if (failed) {
      error = "cannot encode a tile";
      return false;
    }
    for (std::uint32_t c = 0; c < level.columns; ++c)
      if (!writer_.writeTile(writer_.entryIndex(n, c, s.tileRow, 0), streams[c].data(),
                             streams[c].size(), error))
        return false;
    s.bandRows = 0;
    ++s.tileRow;
    return true;
  }

  SlideWriter& writer_;
  const std::vector<Level>& levels_;
  std::uint32_t tile_;
  int quality_;
  std::vector<State> states_;
  std::vector<std::pair<std::size_t, AreaSink*>> sinks_;
};

// The source's associated image of that name, if it is a whole-slide file that has one. Read
// through OpenSlide itself: libvips 8.14's loader crashes on some associated images.
bool associatedOf(const std::string& path, const char* name, AssociatedImage& out, bool& found,
                  std::string& error) {
  found = false;
  std::unique_ptr<openslide_t, scopiora::CDeleter<openslide_close>> slide(
      openslide_open(path.c_str()));
  if (!slide || openslide_get_error(slide.get()) != nullptr) return true;  // not a whole slide
  int64_t w = -1, h = -1;
  openslide_get_associated_image_dimensions(slide.get(), name, &w, &h);
  if (w <= 0 || h <= 0) return true;  // the source has no such image
  if (w > scopiora::kMaxImageDimension || h > scopiora::kMaxImageDimension) {
    error = std::string("the source's ") + name + " is larger than 65535 pixels";
    return false;
  }
  std::vector<std::uint32_t> argb(static_cast<std::size_t>(w * h));
  openslide_read_associated_image(slide.get(), name, argb.data());
  if (const char* why = openslide_get_error(slide.get())) {
    error = std::string("cannot read the source's ") + name + ": " + why;
    return false;
  }
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.rgb.resize(argb.size() * 3);
  for (std::size_t i = 0; i < argb.size(); ++i) {
    // Premultiplied ARGB onto white: colour + (255 - alpha).
    const std::uint32_t p = argb[i];
    const std::uint32_t clear = 255 - (p >> 24);
    for (int k = 0; k < 3; ++k)
      out.rgb[i * 3 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(
          std::min<std::uint32_t>(255, ((p >> (16 - 8 * k)) & 0xff) + clear));
  }
  found = true;
  return true;
}

int importSlide(const ImportOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "mvxslide: %s: %s\n", o.input.c_str(), message.c_str());
    return 1;
  };
  const char* loader = vips_foreign_find_load(o.input.c_str());
  if (loader == nullptr) return fail("not an image libvips can read: " + vipsError());
  const bool wholeSlide = std::strstr(loader, "Openslide") != nullptr;
  Image source(
      vips_image_new_from_file(o.input.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!source) return fail(vipsError());
  const auto objective = numberProperty(source.get(), "openslide.objective-power");
  const auto mpp = numberProperty(source.get(), "openslide.mpp-x");
  Image rgb = toRgb(std::move(source), error);
  if (!rgb) return fail(error);

  scopiora::SlideDescription d;
  d.width = static_cast<std::uint32_t>(rgb->Xsize);
  d.height = static_cast<std::uint32_t>(rgb->Ysize);
  d.tileSize = o.tileSize;
  // A value given on the command line wins over the source's, so that a wrong one can be
  // corrected; the source's wins over the defaults.
  d.scanScale = o.scanScale ? *o.scanScale
                : objective ? std::clamp(static_cast<std::int32_t>(std::lround(*objective)), 1,
                                         scopiora::kMaxScanScale)
                            : 40;
  d.micronsPerPixel = o.micronsPerPixel ? *o.micronsPerPixel
                      : mpp             ? static_cast<float>(*mpp)
                                        : 0.25f;
  SlideWriter writer;
  if (!writer.open(o.output, d, error)) return fail(error);

  PyramidBuilder pyramid(writer, d.tileSize, o.quality);
  // Thumbnail and the macro's slide area come from the pyramid's rows, not a second read.
  int tw = 0, th = 0;
  scopiora::defaultThumbnailSize(d, tw, th);
  std::uint32_t aw = 0, ah = 0;
  macroAreaSize(d.width, d.height, aw, ah);
  const auto& levels = writer.levels();
  AreaSink thumbnailSink(static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th),
                         levels[levelForImage(levels, static_cast<std::uint32_t>(tw),
                                              static_cast<std::uint32_t>(th))]);
  AreaSink areaSink(aw, ah, levels[levelForImage(levels, aw, ah)]);
  pyramid.feed(
      levelForImage(levels, static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th)),
      thumbnailSink);
  pyramid.feed(levelForImage(levels, aw, ah), areaSink);
  Region region(vips_region_new(rgb.get()));
  if (!region) return fail(vipsError());
  constexpr int kBandRows = 64;
  for (int y = 0; y < rgb->Ysize; y += kBandRows) {
    VipsRect rect{0, y, rgb->Xsize, std::min(kBandRows, rgb->Ysize - y)};
    if (vips_region_prepare(region.get(), &rect) != 0) return fail(vipsError());
    for (int row = y; row < y + rect.height; ++row)
      if (!pyramid.pushRow(
              0, reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region.get(), 0, row)),
              error))
        return fail(error);
  }
  if (!pyramid.complete()) return fail("the image ended early");
  region.reset();
  rgb.reset();

  const AssociatedImage thumbnail = thumbnailSink.image();
  AssociatedImage label, macro;
  bool haveLabel = false, haveMacro = false;
  if (wholeSlide && (!associatedOf(o.input, "label", label, haveLabel, error) ||
                     !associatedOf(o.input, "macro", macro, haveMacro, error)))
    return fail(error);
  // A source without them gets a plain label and a macro made from the image itself.
  if (!haveLabel) label = makeLabel(d.width * 31ull + d.height, o.input);
  if (!haveMacro) macro = makeMacro(label, areaSink.image());
  if (!writeAssociated(writer, ImageSlot::thumbnail, thumbnail, error) ||
      !writeAssociated(writer, ImageSlot::macro, macro, error) ||
      !writeAssociated(writer, ImageSlot::label, label, error) || !writer.finish(error))
    return fail(error);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr,
               "mvxslide: wrote %s: %u x %u, %zu levels, %dx, %g um/pixel, label %s, macro %s, "
               "%.2f s\n",
               o.output.c_str(), d.width, d.height, writer.levels().size(), d.scanScale,
               static_cast<double>(d.micronsPerPixel), haveLabel ? "from the source" : "made",
               haveMacro ? "from the source" : "made", seconds);
  return 0;
}

}  // namespace

int runImport(const ImportOptions& options, const char* argv0) {
  if (VIPS_INIT(argv0) != 0) {
    std::fprintf(stderr, "mvxslide: cannot start libvips: %s\n", vipsError().c_str());
    return 1;
  }
  const int status = importSlide(options);
  vips_shutdown();
  return status;
}

}  // namespace mvxslide
