#include "converter/source/jpeg_util.h"

namespace pyravert {

bool readJpegSize(const uint8_t* stream, int32_t length, JpegSize* size) {
  if (stream == nullptr || length <= 0) return false;
  TjHandle decoder(tjInitDecompress());
  if (!decoder) return false;
  int subsampling = 0;
  int colorspace = 0;
  int width = 0;
  int height = 0;
  if (tjDecompressHeader3(decoder.get(), stream, static_cast<unsigned long>(length), &width,
                          &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0)
    return false;
  size->width = width;
  size->height = height;
  return true;
}

bool decodeJpeg(const uint8_t* stream, int32_t length, const JpegSize& size, int samples,
                uint8_t* dest) {
  TjHandle decoder(tjInitDecompress());
  if (!decoder) return false;
  return tjDecompress2(decoder.get(), stream, static_cast<unsigned long>(length), dest,
                       size.width, 0, size.height, samples == 1 ? TJPF_GRAY : TJPF_RGB,
                       0) == 0;
}

}  // namespace pyravert
