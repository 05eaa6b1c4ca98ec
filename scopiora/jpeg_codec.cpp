/*
 * Reads, decodes and encodes JPEG streams through TurboJPEG, returning false on failure. Both
 * reading functions parse the header first, so a caller can learn the size from readJpegHeader and
 * pass it to decodeJpeg, which insists on the same one. The encoder holds one handle for its
 * lifetime and compresses straight into the caller's vector.
 */
#include "scopiora/jpeg_codec.h"

#include <limits>

namespace scopiora {
namespace {

// TurboJPEG's size arguments are int and unsigned long; larger streams are refused.
bool lengthFits(std::size_t length) {
  return length > 0 && length <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

bool readJpegHeader(const unsigned char* data, std::size_t length, JpegHeader& header) {
  if (data == nullptr || !lengthFits(length)) return false;
  TjHandle handle(tjInitDecompress());
  if (!handle) return false;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(length), &width, &height,
                          &subsampling, &colorspace) != 0)
    return false;
  if (width <= 0 || height <= 0) return false;
  // Assigned only after the checks, so a failure leaves the caller's header unchanged.
  header = JpegHeader{width, height, subsampling, colorspace};
  return true;
}

bool decodeJpeg(const unsigned char* data, std::size_t length, int components, int width,
                int height, std::vector<unsigned char>& pixels) {
  if (components != 1 && components != 3) return false;
  if (data == nullptr || !lengthFits(length) || width <= 0 || height <= 0) return false;
  TjHandle handle(tjInitDecompress());
  if (!handle) return false;
  int streamWidth = 0, streamHeight = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(length), &streamWidth,
                          &streamHeight, &subsampling, &colorspace) != 0 ||
      streamWidth != width || streamHeight != height)
    return false;
  // A stream refused above leaves pixels as it was; a failure in the decode below leaves it
  // resized.
  pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                static_cast<std::size_t>(components));
  const int format = components == 3 ? TJPF_RGB : TJPF_GRAY;
  return tjDecompress2(handle.get(), data, static_cast<unsigned long>(length), pixels.data(), width,
                       0, height, format, 0) == 0;
}

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

bool JpegEncoder::encode(const unsigned char* pixels, int width, int height, int components,
                         int subsampling, int quality, std::vector<unsigned char>& out, int pitch) {
  if (!handle_ || pixels == nullptr || width <= 0 || height <= 0) return false;
  if (components != 1 && components != 3) return false;
  const int sampling = components == 1 ? TJSAMP_GRAY : subsampling;
  // tjBufSize gives the worst-case stream size for these dimensions and this sampling, and reports
  // bad arguments as -1 converted to unsigned long.
  const unsigned long bound = tjBufSize(width, height, sampling);
  if (bound == static_cast<unsigned long>(-1)) return false;
  out.resize(bound);
  unsigned char* buffer = out.data();
  unsigned long size = bound;
  // The buffer is ours and big enough for the worst case, so TurboJPEG must not replace it.
  if (tjCompress2(handle_.get(), pixels, width, pitch, height,
                  components == 3 ? TJPF_RGB : TJPF_GRAY, &buffer, &size, sampling, quality,
                  TJFLAG_NOREALLOC) != 0) {
    out.clear();
    return false;
  }
  // Cuts the vector to the real stream length. Its capacity stays, so passing the same vector for
  // the next tile can avoid another allocation.
  out.resize(size);
  return true;
}

}  // namespace scopiora
