#include "converter/source/jpeg_util.h"

namespace pyravert {

bool readJpegHeader(const uint8_t* stream, int32_t length, JpegHeader* header) {
  if (stream == nullptr || length <= 0) return false;
  TjHandle decoder(tjInitDecompress());
  if (!decoder) return false;
  JpegHeader read;
  if (tjDecompressHeader3(decoder.get(), stream, static_cast<unsigned long>(length),
                          &read.size.width, &read.size.height, &read.subsampling,
                          &read.colorspace) != 0 ||
      read.size.width <= 0 || read.size.height <= 0)
    return false;
  *header = read;
  return true;
}

bool readJpegSize(const uint8_t* stream, int32_t length, JpegSize* size) {
  JpegHeader header;
  if (!readJpegHeader(stream, length, &header)) return false;
  *size = header.size;
  return true;
}

bool decodeJpeg(const uint8_t* stream, int32_t length, const JpegSize& size, int samples,
                uint8_t* dest) {
  TjHandle decoder(tjInitDecompress());
  if (!decoder) return false;
  return tjDecompress2(decoder.get(), stream, static_cast<unsigned long>(length), dest, size.width,
                       0, size.height, samples == 1 ? TJPF_GRAY : TJPF_RGB, 0) == 0;
}

}  // namespace pyravert
