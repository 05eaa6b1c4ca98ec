/*
 * Turns pixels into JPEG streams and back through TurboJPEG, blends grey planes into RGB, and
 * shrinks an image piece by piece. Codec failures come back as an empty vector or false, and smart
 * pointers release handles and buffers on each return path. The encoder keeps one handle across
 * calls, while the decoding functions open their own per call. BoxReducer fixes its coordinate
 * maps when built, gathers sums and counts in add and divides them in finish, so pieces may come
 * in any order, but a result holds only those added before finish ran.
 */
#include "scopiora/image_codec.h"

#include <algorithm>

namespace scopiora {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

std::vector<unsigned char> JpegEncoder::encode(const unsigned char* pixels, int width, int height,
                                               int components, int subsampling, int quality) {
  if (!handle_ || width < 1 || height < 1) return {};
  // With a null pointer and no TJFLAG_NOREALLOC, TurboJPEG allocates the output itself.
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int format = components == 1 ? TJPF_GRAY : TJPF_RGB;
  const int samp = components == 1 ? TJSAMP_GRAY : subsampling;
  const int result = tjCompress2(handle_.get(), pixels, width, 0, height, format, &raw, &size,
                                 samp, quality, 0);
  // Ownership is taken before the result is checked, so a buffer left by a failed call is freed
  // too.
  TjBuffer owned(raw);
  if (result != 0 || raw == nullptr) return {};
  return std::vector<unsigned char>(raw, raw + size);
}

bool jpegSize(std::span<const unsigned char> jpeg, int* width, int* height) {
  if (jpeg.empty()) return false;
  TjHandle handle(tjInitDecompress());
  if (!handle) return false;
  int subsampling = 0;
  int colourspace = 0;
  // TurboJPEG takes a non-const pointer but does not write through it.
  auto* data = const_cast<unsigned char*>(jpeg.data());
  return tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(jpeg.size()), width,
                             height, &subsampling, &colourspace) == 0;
}

bool decodeJpeg(std::span<const unsigned char> jpeg, int components, Pixels* out, int maxWidth,
                int maxHeight) {
  if (jpeg.empty()) return false;
  TjHandle handle(tjInitDecompress());
  if (!handle) return false;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  const auto length = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(handle.get(), data, length, &width, &height, &subsampling,
                          &colourspace) != 0)
    return false;
  // The limits are applied before out is touched, so a header stating a larger size causes no
  // allocation.
  if (width < 1 || height < 1 || width > maxWidth || height > maxHeight) return false;
  out->width = width;
  out->height = height;
  out->components = components;
  out->data.assign(static_cast<std::size_t>(width) * height * components, 0);
  return tjDecompress2(handle.get(), data, length, out->data.data(), width, 0, height,
                       components == 1 ? TJPF_GRAY : TJPF_RGB, 0) == 0;
}

void compositeChannels(const std::vector<const unsigned char*>& planes,
                       const std::vector<ChannelColour>& colours, std::size_t pixels,
                       unsigned char* rgb) {
  for (std::size_t p = 0; p < pixels; ++p) {
    std::uint32_t sum[3] = {0, 0, 0};
    // A plane without a colour, or a colour without a plane, is ignored.
    for (std::size_t c = 0; c < planes.size() && c < colours.size(); ++c) {
      const std::uint32_t g = planes[c][p];
      sum[0] += g * static_cast<std::uint32_t>(colours[c].red);
      sum[1] += g * static_cast<std::uint32_t>(colours[c].green);
      sum[2] += g * static_cast<std::uint32_t>(colours[c].blue);
    }
    // Dividing by 255 undoes the colour scale: two planes at 200 with red 255 sum to 102000, which
    // gives 400 and clips to 255.
    for (int k = 0; k < 3; ++k)
      rgb[p * 3 + k] = static_cast<unsigned char>(std::min<std::uint32_t>(255, sum[k] / 255));
  }
}

// Destination sides are clamped to 1 up to the source side, so the reducer never enlarges; the
// inner max keeps the clamp's bounds in order for an empty source.
BoxReducer::BoxReducer(int srcWidth, int srcHeight, int destWidth, int destHeight,
                       int components)
    : srcWidth_(srcWidth),
      srcHeight_(srcHeight),
      destWidth_(std::clamp(destWidth, 1, std::max(1, srcWidth))),
      destHeight_(std::clamp(destHeight, 1, std::max(1, srcHeight))),
      components_(components),
      columnMap_(static_cast<std::size_t>(std::max(0, srcWidth))),
      rowMap_(static_cast<std::size_t>(std::max(0, srcHeight))),
      sums_(static_cast<std::size_t>(destWidth_) * destHeight_ * components, 0),
      counts_(static_cast<std::size_t>(destWidth_) * destHeight_, 0) {
  // Shrinking 10 columns to 4 maps them to 0,0,0,1,1,2,2,2,3,3. The 64-bit product keeps large
  // sides from overflowing.
  for (int x = 0; x < srcWidth_; ++x)
    columnMap_[x] = static_cast<int>(std::int64_t{x} * destWidth_ / srcWidth_);
  for (int y = 0; y < srcHeight_; ++y)
    rowMap_[y] = static_cast<int>(std::int64_t{y} * destHeight_ / srcHeight_);
}

void BoxReducer::add(int x, int y, int width, int height, const unsigned char* pixels) {
  const int x0 = std::max(x, 0);
  const int x1 = std::min(x + width, srcWidth_);
  const int y0 = std::max(y, 0);
  const int y1 = std::min(y + height, srcHeight_);
  for (int sy = y0; sy < y1; ++sy) {
    // Starts at the first pixel inside the source: for a piece at x = -2, x0 - x skips 2 pixels of
    // each row.
    const unsigned char* row =
        pixels + (static_cast<std::size_t>(sy - y) * width + (x0 - x)) * components_;
    const std::size_t destRow = static_cast<std::size_t>(rowMap_[sy]) * destWidth_;
    for (int sx = x0; sx < x1; ++sx, row += components_) {
      const std::size_t d = destRow + columnMap_[sx];
      for (int c = 0; c < components_; ++c) sums_[d * components_ + c] += row[c];
      // A source pixel delivered twice enters both sum and count twice, so it weighs double in the
      // mean.
      ++counts_[d];
    }
  }
}

Pixels BoxReducer::finish(unsigned char fill) const {
  Pixels out;
  out.width = destWidth_;
  out.height = destHeight_;
  out.components = components_;
  out.data.resize(sums_.size());
  for (std::size_t d = 0; d < counts_.size(); ++d) {
    // Adding n / 2 rounds to nearest: a sum of 5 over 2 pixels gives (5 + 1) / 2 = 3.
    const std::uint64_t n = counts_[d];
    for (int c = 0; c < components_; ++c)
      out.data[d * components_ + c] =
          n == 0 ? fill : static_cast<unsigned char>((sums_[d * components_ + c] + n / 2) / n);
  }
  return out;
}

}  // namespace scopiora
