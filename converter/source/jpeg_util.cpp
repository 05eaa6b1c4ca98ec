#include "converter/source/jpeg_util.h"

#include <cstring>

namespace pyravert {

namespace {

// Decompressors: making one costs more than reading a tile's header.
ThreadHandles& decoders() {
  static ThreadHandles& handles = *new ThreadHandles(tjInitDecompress);
  return handles;
}

tjhandle decoder() { return decoders().get(); }

// Passes a TurboJPEG result through, dropping the thread's decompressor when it failed.
int kept(int result) {
  if (result != 0) decoders().drop();
  return result;
}

}  // namespace

bool readJpegHeader(const uint8_t* stream, int32_t length, JpegHeader* header) {
  if (stream == nullptr || length <= 0) return false;
  tjhandle handle = decoder();
  if (handle == nullptr) return false;
  JpegHeader read;
  if (kept(tjDecompressHeader3(handle, stream, static_cast<unsigned long>(length), &read.size.width,
                               &read.size.height, &read.subsampling, &read.colorspace)) != 0 ||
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
  tjhandle handle = decoder();
  if (handle == nullptr) return false;
  return kept(tjDecompress2(handle, stream, static_cast<unsigned long>(length), dest, size.width, 0,
                            size.height, samples == 1 ? TJPF_GRAY : TJPF_RGB, 0)) == 0;
}

}  // namespace pyravert

namespace pyravert {

DecodeOutcome decodeJpegAsFarAsItGoes(const uint8_t* stream, int32_t length, const JpegSize& size,
                                      int samples, uint8_t* dest) {
  tjhandle handle = decoder();
  if (handle == nullptr || stream == nullptr || length <= 0) return DecodeOutcome::kPartial;
  // TurboJPEG writes finished rows straight into dest, so the rows before the damage stay.
  return kept(tjDecompress2(handle, stream, static_cast<unsigned long>(length), dest, size.width, 0,
                            size.height, samples == 1 ? TJPF_GRAY : TJPF_RGB,
                            TJFLAG_STOPONWARNING)) == 0
             ? DecodeOutcome::kClean
             : DecodeOutcome::kPartial;
}

namespace {

// JPEG marker codes, the byte after 0xFF.
constexpr uint8_t kSof0 = 0xC0, kSof1 = 0xC1, kDht = 0xC4, kRst0 = 0xD0, kRst7 = 0xD7, kSoi = 0xD8,
                  kEoi = 0xD9, kSos = 0xDA, kDqt = 0xDB, kDri = 0xDD, kApp0 = 0xE0, kApp14 = 0xEE,
                  kAppLast = 0xEF, kCom = 0xFE;

bool isOtherFrame(uint8_t marker) {
  // SOF2 to SOF15 less DHT (C4), JPG (C8) and DAC (CC), which share the range.
  return marker >= 0xC2 && marker <= 0xCF && marker != kDht && marker != 0xC8 && marker != 0xCC;
}

bool isSegmentWeRead(uint8_t marker) {
  return marker == kSof0 || marker == kSof1 || marker == kDht || marker == kSos || marker == kDqt ||
         marker == kDri || marker == kCom || (marker >= kApp0 && marker <= kAppLast);
}

// Luma sampling factors of TurboJPEG's subsamplings, chroma sampled 1 x 1.
int subsamplingOf(int h, int v) {
  struct Factors {
    int h, v, samp;
  } const known[] = {{1, 1, TJSAMP_444},
                     {2, 1, TJSAMP_422},
                     {2, 2, TJSAMP_420},
                     {1, 2, TJSAMP_440},
                     {4, 1, TJSAMP_411}};
  for (const Factors& f : known)
    if (f.h == h && f.v == v) return f.samp;
  return -1;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The walk's state; `at` indexes the byte being looked at.
class StreamWalk {
 public:
  StreamWalk(const uint8_t* s, int64_t n, const TileLayout& layout)
      : s_(s), n_(n), layout_(layout) {}

  StreamVerdict run() {
    if (n_ < 4 || s_[0] != 0xFF || s_[1] != kSoi) return StreamVerdict::kNoStartOfImage;
    int64_t at = 2;
    for (;;) {
      // Between segments only a marker may stand; 0xFF fill bytes may precede it.
      if (at >= n_) return StreamVerdict::kNoEndOfImage;
      if (s_[at] != 0xFF) return StreamVerdict::kUnexpectedMarker;
      while (at < n_ && s_[at] == 0xFF) ++at;
      if (at >= n_) return StreamVerdict::kNoEndOfImage;
      const uint8_t marker = s_[at++];
      if (marker == kEoi) {
        if (!sawScan_) return StreamVerdict::kNoScan;
        if (at != n_) return StreamVerdict::kNoEndOfImage;
        return colourVerdict();
      }
      if (isOtherFrame(marker)) return StreamVerdict::kNotBaseline;
      // SOI, restarts, DNL, reserved and JPEG-extension markers have no place here.
      if (!isSegmentWeRead(marker)) return StreamVerdict::kUnexpectedMarker;
      if (at + 2 > n_) return StreamVerdict::kBadSegmentLength;
      const int64_t length = be16(s_ + at);
      if (length < 2 || at + length > n_) return StreamVerdict::kBadSegmentLength;
      const uint8_t* body = s_ + at + 2;  // the segment after its length field
      const int64_t bodyLength = length - 2;
      at += length;
      StreamVerdict verdict = StreamVerdict::kSound;
      if (marker == kSof0 || marker == kSof1) {
        verdict = frame(body, bodyLength);
      } else if (marker == kSos) {
        verdict = scan(body, bodyLength);
        if (verdict == StreamVerdict::kSound) verdict = codedData(&at);
      } else if (marker == kDht) {
        verdict = huffmanTables(body, bodyLength);
      } else if (marker == kDqt) {
        verdict = quantisationTables(body, bodyLength);
      } else if (marker == kDri) {
        if (bodyLength != 2) return StreamVerdict::kBadSegmentLength;
        restartInterval_ = be16(body);
      } else if (marker == kApp0) {
        // As libjpeg reads it: a JFIF marker of 14 bytes or more, major version 1 or 2.
        if (bodyLength >= 14 && std::memcmp(body, "JFIF\0", 5) == 0) {
          if (body[5] != 1 && body[5] != 2) return StreamVerdict::kBadSegment;
          sawJfif_ = true;
        }
      } else if (marker == kApp14) {
        if (bodyLength >= 12 && std::memcmp(body, "Adobe", 5) == 0) adobeTransform_ = body[11];
      }
      if (verdict != StreamVerdict::kSound) return verdict;
    }
  }

 private:
  StreamVerdict frame(const uint8_t* body, int64_t length) {
    if (sawFrame_) return StreamVerdict::kUnexpectedMarker;
    sawFrame_ = true;
    if (length < 6) return StreamVerdict::kBadSegmentLength;
    const int count = body[5];
    if (length != 6 + 3 * int64_t{count}) return StreamVerdict::kBadSegmentLength;
    if (body[0] != 8) return StreamVerdict::kWrongPrecision;
    if (count != layout_.components || count > 4) return StreamVerdict::kWrongComponents;
    for (int c = 0; c < count; ++c) {
      componentIds_[c] = body[6 + 3 * c];
      quantSlots_[c] = body[8 + 3 * c];
      if (quantSlots_[c] > 3) return StreamVerdict::kBadSegment;
      const int h = body[7 + 3 * c] >> 4;
      const int v = body[7 + 3 * c] & 0x0F;
      if (h < 1 || h > 4 || v < 1 || v > 4) return StreamVerdict::kWrongSampling;
      if (count == 3 && c > 0 && (h != 1 || v != 1)) return StreamVerdict::kWrongSampling;
      if (count == 3 && c == 0) {
        const int samp = subsamplingOf(h, v);
        if (samp < 0 || (layout_.subsampling >= 0 && samp != layout_.subsampling))
          return StreamVerdict::kWrongSampling;
      }
    }
    componentCount_ = count;
    if (be16(body + 1) != layout_.height || be16(body + 3) != layout_.width)
      return StreamVerdict::kWrongSize;
    return StreamVerdict::kSound;
  }

  // The checks libjpeg makes of a DHT segment and, when a scan starts, of its tables: at most
  // 256 codes, lengths that leave every code within its bits and none all ones, DC symbols of
  // at most 15 bits, and the segment filled exactly.
  static StreamVerdict huffmanTables(const uint8_t* body, int64_t length) {
    int64_t at = 0;
    while (at < length) {
      if (length - at < 17) return StreamVerdict::kBadSegmentLength;
      const int tableClass = body[at] >> 4;
      if (tableClass > 1 || (body[at] & 0x0F) > 3) return StreamVerdict::kBadSegment;
      int64_t symbols = 0;
      int64_t code = 0;
      for (int bits = 1; bits <= 16; ++bits) {
        symbols += body[at + bits];
        code += body[at + bits];
        if (code > 0 && code >= (int64_t{1} << bits)) return StreamVerdict::kBadSegment;
        code <<= 1;
      }
      if (symbols > 256) return StreamVerdict::kBadSegment;
      if (length - at - 17 < symbols) return StreamVerdict::kBadSegmentLength;
      if (tableClass == 0) {
        for (int64_t i = 0; i < symbols; ++i)
          if (body[at + 17 + i] > 15) return StreamVerdict::kBadSegment;
      }
      at += 17 + symbols;
    }
    return StreamVerdict::kSound;
  }

  StreamVerdict quantisationTables(const uint8_t* body, int64_t length) {
    int64_t at = 0;
    while (at < length) {
      const int precision = body[at] >> 4;
      const int slot = body[at] & 0x0F;
      if (precision > 1 || slot > 3) return StreamVerdict::kBadSegment;
      const int64_t size = 1 + 64 * (precision + 1);
      if (length - at < size) return StreamVerdict::kBadSegmentLength;
      quantDefined_[slot] = true;
      at += size;
    }
    return StreamVerdict::kSound;
  }

  StreamVerdict scan(const uint8_t* body, int64_t length) {
    if (!sawFrame_) return StreamVerdict::kNoFrame;
    if (length < 1) return StreamVerdict::kBadSegmentLength;
    const int count = body[0];
    if (count < 1 || count > componentCount_ || length != 4 + 2 * int64_t{count})
      return StreamVerdict::kBadSegmentLength;
    for (int i = 0; i < count; ++i) {
      bool known = false;
      for (int c = 0; c < componentCount_; ++c) {
        if (componentIds_[c] != body[1 + 2 * i]) continue;
        known = true;
        // libjpeg takes a component's quantisation table when its first scan starts.
        if (!quantDefined_[quantSlots_[c]]) return StreamVerdict::kBadSegment;
      }
      if (!known) return StreamVerdict::kBadSegmentLength;
      if ((body[2 + 2 * i] >> 4) > 3 || (body[2 + 2 * i] & 0x0F) > 3)
        return StreamVerdict::kBadSegment;
    }
    // Sequential: the whole spectrum, no successive approximation.
    const uint8_t* tail = body + 1 + 2 * count;
    if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return StreamVerdict::kBadSegment;
    sawScan_ = true;
    return StreamVerdict::kSound;
  }

  // Skips a scan's coded data: stuffed 0xFF 0x00 and restarts in sequence belong to it; any
  // other marker ends it and leaves *at on its 0xFF.
  StreamVerdict codedData(int64_t* at) {
    int nextRestart = 0;
    int64_t i = *at;
    for (;;) {
      const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(s_ + i, 0xFF, n_ - i));
      if (ff == nullptr) return StreamVerdict::kNoEndOfImage;
      i = ff - s_;
      int64_t next = i + 1;
      while (next < n_ && s_[next] == 0xFF) ++next;  // fill bytes before a marker
      if (next >= n_) return StreamVerdict::kNoEndOfImage;
      const uint8_t code = s_[next];
      if (code == 0x00) {
        i = next + 1;
      } else if (code >= kRst0 && code <= kRst7) {
        if (restartInterval_ == 0 || code - kRst0 != nextRestart)
          return StreamVerdict::kUnexpectedMarker;
        nextRestart = (nextRestart + 1) % 8;
        i = next + 1;
      } else {
        *at = i;
        return StreamVerdict::kSound;
      }
    }
  }

  // libjpeg's reading of a three-component stream's colour space: a JFIF marker means
  // YCbCr, else an Adobe marker's transform (0: RGB), else component IDs R, G, B mean RGB.
  StreamVerdict colourVerdict() const {
    if (componentCount_ != 3 || sawJfif_) return StreamVerdict::kSound;
    // libjpeg warns about a transform other than 0 and 1 and then takes YCbCr.
    if (adobeTransform_ > 1) return StreamVerdict::kBadSegment;
    const bool rgb = adobeTransform_ >= 0 ? adobeTransform_ == 0
                                          : componentIds_[0] == 'R' && componentIds_[1] == 'G' &&
                                                componentIds_[2] == 'B';
    return rgb ? StreamVerdict::kWrongColourSpace : StreamVerdict::kSound;
  }

  const uint8_t* s_;
  const int64_t n_;
  const TileLayout& layout_;
  bool sawFrame_ = false;
  bool sawScan_ = false;
  bool sawJfif_ = false;
  int adobeTransform_ = -1;
  int componentCount_ = 0;
  int componentIds_[4] = {};
  int quantSlots_[4] = {};
  bool quantDefined_[4] = {};
  int restartInterval_ = 0;
};

}  // namespace

StreamVerdict checkTileStream(const uint8_t* stream, int32_t length, const TileLayout& layout) {
  if (stream == nullptr || length <= 0) return StreamVerdict::kNoStartOfImage;
  return StreamWalk(stream, length, layout).run();
}

const char* verdictName(StreamVerdict verdict) {
  switch (verdict) {
    case StreamVerdict::kSound:
      return "sound";
    case StreamVerdict::kNoStartOfImage:
      return "no start of image";
    case StreamVerdict::kBadSegmentLength:
      return "bad segment length";
    case StreamVerdict::kUnexpectedMarker:
      return "unexpected marker";
    case StreamVerdict::kNotBaseline:
      return "not baseline";
    case StreamVerdict::kNoFrame:
      return "no frame header";
    case StreamVerdict::kBadSegment:
      return "bad segment";
    case StreamVerdict::kWrongPrecision:
      return "wrong precision";
    case StreamVerdict::kWrongComponents:
      return "wrong components";
    case StreamVerdict::kWrongSampling:
      return "wrong sampling";
    case StreamVerdict::kWrongColourSpace:
      return "wrong colour space";
    case StreamVerdict::kWrongSize:
      return "wrong size";
    case StreamVerdict::kNoScan:
      return "no scan";
    case StreamVerdict::kNoEndOfImage:
      return "no end of image";
  }
  return "?";
}

}  // namespace pyravert
