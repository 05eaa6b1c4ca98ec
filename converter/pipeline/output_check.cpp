/*
 * Parses a TIFF or DICOM file from its header onwards and accepts it only if the parsed structure
 * fits the size taken at the start. Both entry points open a FileWindow first, because its bounds
 * test compares against that size, and all later reads go through it. For TIFF, the header fixes
 * byte order and field widths, then directories are followed one by one while a running maximum
 * records the furthest byte they reach; that maximum must equal the file size. For DICOM, the meta
 * group is stepped through to find the transfer syntax, then a recursive walk moves one cursor
 * forward through elements, sequences and pixel fragments. The first failure puts its text in the
 * shared reason string and is passed straight up as false.
 */
#include "converter/pipeline/output_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace pyravert {
namespace {

// Reads the file through the caller's descriptor at given offsets, a window at a time, so that
// a walk of many small records costs few system calls. Every read is held against the size the
// file had when the check began.
class FileWindow {
 public:
  // Holds a reference only, so the File must outlive the window. Until open() succeeds the size is
  // 0 and a read of one byte or more is refused.
  explicit FileWindow(const platform::File& file) : file_(file) {}

  // The file's size and kind; false with *reason when it is not a regular file.
  bool open(std::string* reason) {
    platform::FileInfo info;
    if (!file_.info(&info)) {
      *reason = std::string("it cannot be examined: ") + std::strerror(errno);
      return false;
    }
    if (info.kind != platform::Kind::kFile) {
      *reason = "it is not a regular file";
      return false;
    }
    size_ = info.size;
    return true;
  }

  int64_t size() const { return size_; }

  // Whether [offset, offset + length) lies inside the file, without overflow.
  bool inside(uint64_t offset, uint64_t length) const {
    // The first test guarantees that size - offset cannot wrap, which offset + length could. With
    // size 100, offset 90 passes with length 10 and fails with 11; offset 100 passes only with
    // length 0.
    const uint64_t size = static_cast<uint64_t>(size_);
    return offset <= size && length <= size - offset;
  }

  // Copies length bytes at offset into out; false when they are not all inside the file or the
  // read fails (*reason says which).
  bool read(uint64_t offset, void* out, size_t length, std::string* reason) {
    // The whole range is tested before anything is copied, so fill() is only called with an offset
    // below the size and gets at least one byte to load.
    if (!inside(offset, length)) {
      *reason = "it ends before byte " + std::to_string(offset + length) + " (it has " +
                std::to_string(size_) + " bytes): cut short or damaged";
      return false;
    }
    auto* bytes = static_cast<unsigned char*>(out);
    // A read may straddle windows. In a file of 100000 bytes with the window at 0, 12 bytes at
    // 65530 take 6 from the current window; fill(65536) then loads the remaining 34464 bytes and
    // the last 6 come from there.
    while (length > 0) {
      // The window starts out empty, so the first read fails this test and loads it. The new
      // window begins exactly at the wanted offset, which suits walks that mostly move forward.
      if (offset < windowStart_ || offset >= windowStart_ + window_.size()) {
        if (!fill(offset, reason)) return false;
      }
      const size_t at = static_cast<size_t>(offset - windowStart_);
      const size_t n = std::min(length, window_.size() - at);
      std::memcpy(bytes, window_.data() + at, n);
      bytes += n;
      offset += n;
      length -= n;
    }
    return true;
  }

 private:
  static constexpr size_t kWindow = 64 * 1024;

  // Loads up to kWindow bytes from offset, fewer near the end of the file. The caller must have
  // checked that offset is below the size, or the subtraction would wrap.
  bool fill(uint64_t offset, std::string* reason) {
    const uint64_t left = static_cast<uint64_t>(size_) - offset;
    window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, left)));
    size_t done = 0;
    // readSome may deliver less than was asked for, so the loop goes on until the window is full.
    while (done < window_.size()) {
      size_t n = 0;
      const bool read = file_.readSome(static_cast<int64_t>(offset + done), window_.data() + done,
                                       window_.size() - done, &n);
      // The window was sized to end within the recorded size, so a successful read of zero bytes
      // means the file has shrunk since open(). Clearing the window keeps a half-filled buffer
      // from serving later reads.
      if (!read || n == 0) {
        window_.clear();
        *reason = !read ? std::string("it cannot be read: ") + std::strerror(errno)
                        : "it became shorter while it was checked";
        return false;
      }
      done += n;
    }
    // Set only once the window is full, so windowStart_ and window_ describe the same stretch of
    // the file.
    windowStart_ = offset;
    return true;
  }

  const platform::File& file_;
  int64_t size_ = 0;
  uint64_t windowStart_ = 0;
  std::vector<unsigned char> window_;
};

// ---- TIFF ----

struct TiffReader {
  // State shared by the TIFF functions. checkTiffOutput sets bigEndian before it decodes the first
  // number and big before it visits the first directory, since the two flags decide how values are
  // assembled and how wide directory parts are.
  FileWindow& file;
  bool bigEndian = false;
  bool big = false;  // BigTIFF
  std::string* reason;

  // Places each byte by its significance, independent of the host's own byte order. The bytes 00
  // 2A with bigEndian set give 0 << 8 | 42 << 0 = 42; 2A 00 without it gives the same 42.
  uint64_t decode(const unsigned char* p, int bytes) const {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      const int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
      value |= static_cast<uint64_t>(p[i]) << shift;
    }
    return value;
  }
  // Reads and decodes one number; bytes may be at most 8, the size of the buffer. On failure the
  // reason is already set by the window.
  bool number(uint64_t offset, int bytes, uint64_t* value) {
    unsigned char buffer[8];
    if (!file.read(offset, buffer, static_cast<size_t>(bytes), reason)) return false;
    *value = decode(buffer, bytes);
    return true;
  }
};

// Bytes of one value of a TIFF field type; 0 for a type this check does not know.
int typeBytes(uint64_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7:  // BYTE, ASCII, SBYTE, UNDEFINED
      return 1;
    case 3: case 8:  // SHORT, SSHORT
      return 2;
    case 4: case 9: case 11: case 13:  // LONG, SLONG, FLOAT, IFD
      return 4;
    case 5: case 10: case 12: case 16: case 17: case 18:  // RATIONAL, SRATIONAL, DOUBLE, LONG8...
      return 8;
    // Callers must test for 0 before using the result as a divisor, as checkTiffDirectory does.
    default:
      return 0;
  }
}

// A count of 0 doubles as "the directory has no such field", which the defaults and the choice
// between tiles and strips rely on.
struct TiffField {
  uint64_t type = 0;
  uint64_t count = 0;
  uint64_t valueOffset = 0;  // where the values are: inline in the entry or out of line
};

// The integer values of a SHORT, LONG or LONG8 field, read in order; at most `limit` of them.
bool fieldNumbers(TiffReader& tiff, const TiffField& field, uint64_t limit,
                  std::vector<uint64_t>* values) {
  const int bytes = typeBytes(field.type);
  // Offsets and byte counts must be unsigned integers; other types have a known width but would
  // decode to meaningless positions.
  if (field.type != 3 && field.type != 4 && field.type != 16) {
    *tiff.reason = "a tile or strip table has the field type " + std::to_string(field.type);
    return false;
  }
  // Tested before reserve(), so a huge claimed count cannot turn into a huge allocation.
  if (field.count > limit) {
    *tiff.reason = "a table has " + std::to_string(field.count) + " entries where " +
                   std::to_string(limit) + " fit the file";
    return false;
  }
  values->clear();
  values->reserve(static_cast<size_t>(field.count));
  for (uint64_t i = 0; i < field.count; ++i) {
    uint64_t value = 0;
    if (!tiff.number(field.valueOffset + i * static_cast<uint64_t>(bytes), bytes, &value))
      return false;
    values->push_back(value);
  }
  return true;
}

// Rounds up, so a partly covered edge still counts as a piece: ceilDiv(1000, 256) = 1255 / 256 =
// 4. A zero divisor gives 0 instead of a division fault.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// One directory: its fields within the file, its image data within the file and as many
// pieces as its size asks for. *end grows to the furthest byte it points to; *next is the
// offset of the next directory (0 for none).
bool checkTiffDirectory(TiffReader& tiff, uint64_t at, int64_t page, uint64_t* end,
                        uint64_t* next) {
  std::string& reason = *tiff.reason;
  // Classic TIFF has a 2-byte entry count, 12-byte entries and 4-byte offsets; BigTIFF widens
  // these to 8, 20 and 8.
  const int countBytes = tiff.big ? 8 : 2;
  const int entryBytes = tiff.big ? 20 : 12;
  const int offsetBytes = tiff.big ? 8 : 4;
  uint64_t entries = 0;
  if (!tiff.number(at, countBytes, &entries)) return false;
  // The upper limit also keeps the multiplication below small: 4096 entries of 20 bytes are 81920
  // bytes.
  if (entries == 0 || entries > static_cast<uint64_t>(kMaxCheckedEntries)) {
    reason = "page " + std::to_string(page) + " has " + std::to_string(entries) + " fields";
    return false;
  }
  // The offset of the next directory follows the last entry. A classic directory at 8 with 11
  // entries has tableEnd = 8 + 2 + 132 = 142, and the link occupies bytes 142 to 145.
  const uint64_t tableEnd = at + static_cast<uint64_t>(countBytes) + entries * entryBytes;
  if (!tiff.file.inside(at, tableEnd - at + offsetBytes)) {
    reason = "the directory of page " + std::to_string(page) + " runs past the end of the file";
    return false;
  }
  *end = std::max(*end, tableEnd + offsetBytes);
  TiffField width, length, tileWidth, tileLength, tileOffsets, tileCounts, stripOffsets,
      stripCounts, rowsPerStrip, samples, planar;
  // Maps the tags needed for the geometry to their local variables. Fields with other tags still
  // go through the type and range checks and still count towards *end.
  const struct {
    uint16_t tag;
    TiffField* field;
  } wanted[] = {{256, &width},        {257, &length},      {322, &tileWidth},
                {323, &tileLength},   {324, &tileOffsets}, {325, &tileCounts},
                {273, &stripOffsets}, {279, &stripCounts}, {278, &rowsPerStrip},
                {277, &samples},      {284, &planar}};
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t entry = at + static_cast<uint64_t>(countBytes) + i * entryBytes;
    uint64_t tag = 0;
    TiffField field;
    if (!tiff.number(entry, 2, &tag) || !tiff.number(entry + 2, 2, &field.type) ||
        !tiff.number(entry + 4, tiff.big ? 8 : 4, &field.count))
      return false;
    const int bytes = typeBytes(field.type);
    // Unknown types are refused because without a width the extent of the values cannot be known,
    // and *end would be unreliable.
    if (bytes == 0) {
      reason = "field " + std::to_string(tag) + " of page " + std::to_string(page) +
               " has the unknown type " + std::to_string(field.type);
      return false;
    }
    // Dividing the file size instead of multiplying the count avoids overflow, and makes the
    // product on the next step exact.
    if (field.count > static_cast<uint64_t>(tiff.file.size()) / static_cast<uint64_t>(bytes)) {
      reason = "field " + std::to_string(tag) + " of page " + std::to_string(page) + " claims " +
               std::to_string(field.count) + " values, more than the file holds";
      return false;
    }
    const uint64_t total = field.count * static_cast<uint64_t>(bytes);
    const uint64_t valueAt = entry + 4 + static_cast<uint64_t>(tiff.big ? 8 : 4);
    // Values that fit the offset slot are stored in the entry itself. In classic TIFF two SHORTs
    // (4 bytes) are inline, while three (6 bytes) are reached through an offset; BigTIFF keeps up
    // to 8 bytes inline.
    if (total <= static_cast<uint64_t>(offsetBytes)) {
      field.valueOffset = valueAt;
    } else {
      if (!tiff.number(valueAt, offsetBytes, &field.valueOffset)) return false;
      if (!tiff.file.inside(field.valueOffset, total)) {
        reason = "the values of field " + std::to_string(tag) + " of page " +
                 std::to_string(page) + " lie past the end of the file";
        return false;
      }
      *end = std::max(*end, field.valueOffset + total);
    }
    // If a tag occurs twice, the later entry replaces the earlier one.
    for (const auto& w : wanted)
      if (w.tag == tag) *w.field = field;
  }
  if (!tiff.number(tableEnd, offsetBytes, next)) return false;

  // The image's size and its pieces.
  const auto single = [&](const TiffField& f, uint64_t fallback, uint64_t* value) {
    // An absent field yields the fallback and counts as success; the comma expression assigns it
    // and then returns true.
    if (f.count == 0) return *value = fallback, true;
    const int bytes = typeBytes(f.type);
    // Only the first value is read, even if the field holds several.
    return tiff.number(f.valueOffset, bytes > 4 ? 8 : bytes, value);
  };
  uint64_t w = 0, h = 0, spp = 1, planarity = 1;
  if (!single(width, 0, &w) || !single(length, 0, &h) || !single(samples, 1, &spp) ||
      !single(planar, 1, &planarity))
    return false;
  // A missing width or length arrives here as its fallback 0, so both cases are refused together.
  if (w == 0 || h == 0) {
    reason = "page " + std::to_string(page) + " has no image size";
    return false;
  }
  // Planar configuration 2 stores each sample in separate pieces, so three samples need three
  // times as many; otherwise the samples share their pieces.
  const uint64_t planes = planarity == 2 ? spp : 1;
  uint64_t expected = 0;
  const TiffField* offsets = nullptr;
  const TiffField* counts = nullptr;
  // Either field is enough to treat the page as tiled, so an offset table without a tile size is
  // reported rather than checked as strips.
  if (tileOffsets.count != 0 || tileWidth.count != 0) {
    uint64_t tw = 0, th = 0;
    if (!single(tileWidth, 0, &tw) || !single(tileLength, 0, &th)) return false;
    if (tw == 0 || th == 0) {
      reason = "page " + std::to_string(page) + " is tiled without a tile size";
      return false;
    }
    // Example: 1000 x 600 in tiles of 256 x 256 needs 4 * 3 = 12 tiles, or 36 with three separate
    // planes.
    expected = ceilDiv(w, tw) * ceilDiv(h, th) * planes;
    offsets = &tileOffsets;
    counts = &tileCounts;
  } else {
    uint64_t rows = 0;
    if (!single(rowsPerStrip, h, &rows)) return false;
    // An absent rows-per-strip falls back to h, one strip for the whole image. Clamping to h does
    // the same for larger values, and the lower bound of 1 keeps zero from becoming a divisor.
    // With h = 600 and rows = 256 the result is 3 strips.
    expected = ceilDiv(h, std::max<uint64_t>(1, std::min(rows, h))) * planes;
    offsets = &stripOffsets;
    counts = &stripCounts;
  }
  // Both tables must match the expected number, which is also what allows one index to serve both
  // in the loop further down.
  if (offsets->count != expected || counts->count != expected) {
    reason = "page " + std::to_string(page) + " (" + std::to_string(w) + " x " +
             std::to_string(h) + ") lists " + std::to_string(offsets->count) + " pieces of the " +
             std::to_string(expected) + " its size needs";
    return false;
  }
  // Every entry of the tables is read; the tables lie inside the file, so this is bounded by
  // its size.
  const uint64_t limit = static_cast<uint64_t>(tiff.file.size());
  std::vector<uint64_t> pieceAt, pieceBytes;
  if (!fieldNumbers(tiff, *offsets, limit, &pieceAt) ||
      !fieldNumbers(tiff, *counts, limit, &pieceBytes))
    return false;
  for (size_t i = 0; i < pieceAt.size(); ++i) {
    // Checked before the sum is used for *end, so that sum cannot overflow. Pieces are tested one
    // at a time, without comparing them for overlap.
    if (!tiff.file.inside(pieceAt[i], pieceBytes[i])) {
      reason = "piece " + std::to_string(i) + " of page " + std::to_string(page) +
               " lies past the end of the file: cut short or damaged";
      return false;
    }
    *end = std::max(*end, pieceAt[i] + pieceBytes[i]);
  }
  return true;
}

// ---- DICOM ----

// Explicit VR little endian: the VRs whose length takes 4 bytes after 2 reserved ones.
bool longVr(const char vr[2]) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                      "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* v : kLong)
    if (vr[0] == v[0] && vr[1] == v[1]) return true;
  return false;
}

// This length means that the value's extent is not stated and a delimiter marks its end.
constexpr uint32_t kUndefined = 0xFFFFFFFFu;
// Elements of this group are items and delimiters; they have no VR, so readElement decodes them
// differently.
constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000;
constexpr uint16_t kItemEnd = 0xE00D;
constexpr uint16_t kSequenceEnd = 0xE0DD;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  // The casts come before the shifts because a byte promoted to int and shifted by 24 could run
  // into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string tagText(uint16_t group, uint16_t element) {
  char text[16];
  std::snprintf(text, sizeof text, "(%04X,%04X)", group, element);
  return text;
}

// One element's header: the tag, the VR (none for items and delimiters), the value's length and
// where the value begins.
struct Element {
  uint16_t group = 0;
  uint16_t element = 0;
  char vr[2] = {0, 0};
  uint32_t length = 0;
  uint64_t value = 0;
};

// Decodes the header only. The value may still reach past the end of the file, so callers go
// through skip() or a bounds test of their own before using it.
bool readElement(FileWindow& file, uint64_t at, Element* e, std::string* reason) {
  unsigned char head[12];
  // Eight bytes cover the short form and the item form completely; only the long form needs four
  // more.
  if (!file.read(at, head, 8, reason)) return false;
  e->group = le16(head);
  e->element = le16(head + 2);
  if (e->group == kItemGroup) {
    e->vr[0] = e->vr[1] = 0;
    e->length = le32(head + 4);
    e->value = at + 8;
    return true;
  }
  e->vr[0] = static_cast<char>(head[4]);
  e->vr[1] = static_cast<char>(head[5]);
  // An OW element at 200 has its length at 208 and its value at 212, while a US element there has
  // a 2-byte length at 206 and its value at 208.
  if (longVr(e->vr)) {
    if (!file.read(at + 8, head + 8, 4, reason)) return false;
    e->length = le32(head + 8);
    e->value = at + 12;
  } else {
    e->length = le16(head + 6);
    e->value = at + 8;
  }
  return true;
}

// State of one pass over a dataset. The methods share a cursor, passed as `at`, which they move
// past what they have accepted; dataset() and sequence() call each other for nested items. The
// counters are compared with one another by checkDicomFile once the walk is over.
struct DicomWalk {
  FileWindow& file;
  std::string* reason;
  // Stays 1 when the dataset gives no number, so a single-frame file needs at least one fragment
  // if its pixels are encapsulated.
  int64_t frames = 1;
  bool framesGiven = false;
  bool pixelData = false;
  bool encapsulatedPixels = false;
  int64_t fragments = 0;
  int64_t offsetTableEntries = 0;

  // Skips a value of defined length; false when it runs past the end.
  bool skip(const Element& e, uint64_t* at) {
    // Callers must deal with kUndefined first, since here it would be taken for a length of nearly
    // 4 GiB. The cursor moves only on success.
    if (!file.inside(e.value, e.length)) {
      *reason = "the value of " + tagText(e.group, e.element) + " runs past the end of the file: "
                "cut short or damaged";
      return false;
    }
    *at = e.value + e.length;
    return true;
  }

  // The items of a sequence of undefined length, from *at to its delimiter.
  bool sequence(uint64_t* at, int depth) {
    for (;;) {
      Element item;
      if (!readElement(file, *at, &item, reason)) return false;
      if (item.group == kItemGroup && item.element == kSequenceEnd) {
        *at = item.value;
        return true;
      }
      if (item.group != kItemGroup || item.element != kItem) {
        *reason = "a sequence holds " + tagText(item.group, item.element) + " where an item was due";
        return false;
      }
      // An item with a stated length is stepped over as a block, without parsing its elements.
      // Only an item of undefined length has to be walked, because its end is found no other way.
      if (item.length != kUndefined) {
        if (!skip(item, at)) return false;
      } else {
        *at = item.value;
        // The depth grows with each nested item, and dataset() refuses it past the limit, which
        // bounds the recursion and so the stack.
        if (!dataset(at, depth + 1, /*inItem=*/true)) return false;
      }
    }
  }

  // The encapsulated pixel data's items, from *at to the delimiter.
  bool encapsulated(uint64_t* at) {
    bool first = true;
    for (;;) {
      Element item;
      if (!readElement(file, *at, &item, reason)) return false;
      if (item.group == kItemGroup && item.element == kSequenceEnd) {
        *at = item.value;
        return true;
      }
      // Fragments hold compressed bytes rather than elements, so an item of undefined length could
      // not be searched for its end and is refused.
      if (item.group != kItemGroup || item.element != kItem || item.length == kUndefined) {
        *reason = "the pixel data hold " + tagText(item.group, item.element) +
                  " where a fragment was due";
        return false;
      }
      if (!skip(item, at)) return false;
      if (first) {
        // The first item is the offset table, made of 4-byte entries: 40 bytes give 10 entries. It
        // is not counted as a fragment, and an empty one leaves 0.
        offsetTableEntries = item.length / 4;
        first = false;
      } else if (++fragments > kMaxCheckedItems) {
        *reason = "the pixel data have more fragments than any file of ours";
        return false;
      }
    }
  }

  bool numberOfFrames(const Element& e) {
    // At most 16 characters are accepted, so the 17-byte zeroed buffer keeps a terminator for
    // strtoll.
    if (e.length > 16 || !file.inside(e.value, e.length)) {
      *reason = "Number of Frames is not a number";
      return false;
    }
    char text[17] = {};
    if (!file.read(e.value, text, e.length, reason)) return false;
    char* endOfNumber = nullptr;
    const long long n = std::strtoll(text, &endOfNumber, 10);
    // Steps over trailing padding. For "12  " strtoll stops after the 2 and the loop reaches the
    // end of the 4 bytes; for "12x " it stops at the x, and the comparison below refuses the
    // value.
    while (endOfNumber != nullptr && (*endOfNumber == ' ' || *endOfNumber == '\0') &&
           endOfNumber < text + e.length)
      ++endOfNumber;
    // A minimum of 1 also catches an empty value or one without digits, where strtoll returns 0.
    if (n < 1 || endOfNumber != text + e.length) {
      *reason = "Number of Frames is not a number";
      return false;
    }
    frames = n;
    framesGiven = true;
    return true;
  }

  // Elements from *at to the end of the file (top level) or to the item's delimiter. Their
  // tags ascend, as a dataset's must: bytes that were never written (zeros, a copy of other
  // bytes) do not read as a dataset's end.
  bool dataset(uint64_t* at, int depth, bool inItem) {
    if (depth > kMaxCheckedNesting) {
      *reason = "sequences nest deeper than " + std::to_string(kMaxCheckedNesting);
      return false;
    }
    uint32_t previous = 0;
    bool first = true;
    // Values are bounds-checked before the cursor passes them, so at the top level a complete file
    // leaves the cursor exactly at its size.
    while (static_cast<int64_t>(*at) < file.size()) {
      Element e;
      if (!readElement(file, *at, &e, reason)) return false;
      // Only an undefined-length item may end here, and only with its own delimiter; a sequence
      // delimiter or a new item at this point means the structure is broken.
      if (e.group == kItemGroup) {
        if (inItem && e.element == kItemEnd) {
          *at = e.value;
          return true;
        }
        *reason = "an item delimiter " + tagText(e.group, e.element) + " outside an item";
        return false;
      }
      // Group and element are joined so that one comparison orders them: (0028,0008) becomes
      // 0x00280008.
      const uint32_t tag = static_cast<uint32_t>(e.group) << 16 | e.element;
      const bool vrLetters = e.vr[0] >= 'A' && e.vr[0] <= 'Z' && e.vr[1] >= 'A' && e.vr[1] <= 'Z';
      // Equal tags are refused along with descending ones, so a repeated element fails. A run of
      // zeros fails because group 0 is below 0x0008; that bound also rejects meta group elements
      // inside the dataset.
      if ((!first && tag <= previous) || e.group < 0x0008 || !vrLetters) {
        *reason = "bytes at offset " + std::to_string(*at) + " are not an element of the "
                  "dataset (" + tagText(e.group, e.element) + "): damaged, or added after it";
        return false;
      }
      previous = tag;
      first = false;
      if (e.length == kUndefined) {
        *at = e.value;
        // Pixel data counts only at depth 0, so an image nested in a sequence cannot stand in for
        // the file's own.
        const bool isPixelData = depth == 0 && e.group == 0x7FE0 && e.element == 0x0010;
        if (isPixelData) {
          pixelData = true;
          encapsulatedPixels = true;
          if (!encapsulated(at)) return false;
        } else if ((e.vr[0] == 'S' && e.vr[1] == 'Q') || (e.vr[0] == 'U' && e.vr[1] == 'N')) {
          if (!sequence(at, depth)) return false;
        } else {
          *reason = tagText(e.group, e.element) + " has an undefined length";
          return false;
        }
        // The nested walk has already put the cursor behind the delimiter; falling through to
        // skip() would treat the undefined length as a real one.
        continue;
      }
      if (depth == 0 && e.group == 0x0028 && e.element == 0x0008 && !numberOfFrames(e))
        return false;
      // Pixel data with a stated length is native: encapsulatedPixels stays false, and the
      // comparison of fragments with frames does not apply.
      if (depth == 0 && e.group == 0x7FE0 && e.element == 0x0010) pixelData = true;
      if (!skip(e, at)) return false;
    }
    // Running out of bytes is the normal end for the top level but means a missing delimiter
    // within an item.
    if (inItem) {
      *reason = "an item is not closed before the end of the file: cut short";
      return false;
    }
    return true;
  }
};

}  // namespace

bool checkTiffOutput(const platform::File& input, std::string* reason, TiffOutline* outline) {
  FileWindow file(input);
  if (!file.open(reason)) return false;
  unsigned char header[16] = {};
  // Eight bytes are the whole classic header; the BigTIFF branch fetches the other eight once the
  // magic number calls for them.
  if (!file.read(0, header, 8, reason)) return false;
  TiffReader tiff{file, false, false, reason};
  if (header[0] == 'I' && header[1] == 'I') {
    tiff.bigEndian = false;
  } else if (header[0] == 'M' && header[1] == 'M') {
    tiff.bigEndian = true;
  } else {
    *reason = "it does not begin as a TIFF file";
    return false;
  }
  const uint64_t magic = tiff.decode(header + 2, 2);
  uint64_t first = 0;
  // The furthest byte accounted for so far, beginning with the header itself; directories, values
  // and pieces only push it upwards.
  uint64_t end = 8;
  if (magic == 42) {
    first = tiff.decode(header + 4, 4);
  } else if (magic == 43) {
    if (!file.read(8, header + 8, 8, reason)) return false;
    // BigTIFF states its offset size, which must be 8, followed by a zero field. Other sizes would
    // not suit the fixed widths used for its directories.
    if (tiff.decode(header + 4, 2) != 8 || tiff.decode(header + 6, 2) != 0) {
      *reason = "its BigTIFF header is not one";
      return false;
    }
    tiff.big = true;
    first = tiff.decode(header + 8, 8);
    end = 16;
  } else {
    *reason = "it does not begin as a TIFF file";
    return false;
  }
  // Offset 0 ends a directory chain, so as a first offset it means that there is no page at all.
  if (first == 0 || !file.inside(first, 2)) {
    *reason = first == 0 ? "it has no image directory (the writer never finished it)"
                         : "its first directory lies past the end of the file: cut short";
    return false;
  }
  std::set<uint64_t> seen;
  int64_t pages = 0;
  for (uint64_t at = first; at != 0;) {
    // Directory offsets come from the file, so a link back to a visited directory would otherwise
    // repeat it up to the page limit.
    if (!seen.insert(at).second) {
      *reason = "its directories loop";
      return false;
    }
    if (++pages > kMaxCheckedPages) {
      *reason = "it has more than " + std::to_string(kMaxCheckedPages) + " pages";
      return false;
    }
    uint64_t next = 0;
    if (!checkTiffDirectory(tiff, at, pages - 1, &end, &next)) return false;
    if (next != 0 && !file.inside(next, 2)) {
      *reason = "a directory past page " + std::to_string(pages - 1) +
                " lies past the end of the file: cut short";
      return false;
    }
    at = next;
  }
  // Equality is required in both directions of change: a classic last directory at 1000 with 11
  // entries ends at 1000 + 2 + 132 + 4 = 1138, and if nothing lies further on, a file of 1139
  // bytes is refused.
  if (end != static_cast<uint64_t>(file.size())) {
    *reason = "it has " + std::to_string(file.size()) + " bytes where its structure ends at " +
              std::to_string(end) + ": bytes were added or changed";
    return false;
  }
  // Written only on success; after a failure the caller's outline is unchanged.
  if (outline != nullptr) *outline = {pages, file.size()};
  return true;
}

bool checkDicomFile(const platform::File& input, std::string* reason, DicomOutline* outline) {
  FileWindow file(input);
  if (!file.open(reason)) return false;
  char magic[4] = {};
  // The 128 bytes of preamble are passed over without looking at their content.
  if (!file.read(128, magic, 4, reason)) return false;
  if (std::memcmp(magic, "DICM", 4) != 0) {
    *reason = "it is not a DICOM file (no DICM after the preamble)";
    return false;
  }
  // The meta group, explicit VR little endian whatever the dataset's transfer syntax.
  uint64_t at = 132;
  std::string transferSyntax;
  for (;;) {
    Element e;
    if (!readElement(file, at, &e, reason)) return false;
    // The cursor is not advanced here, so it stays on the first element outside the meta group and
    // the dataset walk reads that header again.
    if (e.group != 0x0002) break;
    if (e.length == kUndefined) {
      *reason = "its meta information has an element of undefined length";
      return false;
    }
    // A longer value is not read, which leaves the string empty and leads to the refusal below.
    if (e.element == 0x0010 && e.length <= 64) {
      transferSyntax.resize(e.length);
      if (!file.read(e.value, transferSyntax.data(), e.length, reason)) return false;
      // Padding added to give the value an even length is removed, since it would defeat the exact
      // comparisons that follow.
      while (!transferSyntax.empty() && (transferSyntax.back() == '\0' || transferSyntax.back() == ' '))
        transferSyntax.pop_back();
    }
    // Used only for its bounds-checked skip; the walk whose counters matter is created after the
    // loop.
    DicomWalk walk{file, reason};
    if (!walk.skip(e, &at)) return false;
  }
  // Implicit VR, big endian and deflated datasets are not ours: the walk reads explicit VR
  // little endian only, which covers every encapsulated (JPEG) syntax.
  if (transferSyntax.empty() || transferSyntax == "1.2.840.10008.1.2" ||
      transferSyntax == "1.2.840.10008.1.2.2" || transferSyntax == "1.2.840.10008.1.2.1.99") {
    *reason = "its transfer syntax \"" + transferSyntax + "\" is not one this check reads";
    return false;
  }
  DicomWalk walk{file, reason};
  if (!walk.dataset(&at, 0, false)) return false;
  if (!walk.pixelData) {
    *reason = "it has no pixel data: cut short";
    return false;
  }
  if (walk.encapsulatedPixels) {
    // More fragments than frames are acceptable here, because one frame may be split over several.
    if (walk.fragments < walk.frames) {
      *reason = "its pixel data hold " + std::to_string(walk.fragments) + " fragments for " +
                std::to_string(walk.frames) + " frames";
      return false;
    }
    // A filled offset table demands an exact match: 10 frames need 10 entries and 10 fragments, so
    // 12 fragments would be refused. An empty table skips this test.
    if (walk.offsetTableEntries > 0 &&
        (walk.offsetTableEntries != walk.frames || walk.fragments != walk.frames)) {
      *reason = "its offset table lists " + std::to_string(walk.offsetTableEntries) +
                " of its " + std::to_string(walk.frames) + " frames";
      return false;
    }
  }
  if (outline != nullptr) *outline = {walk.frames, walk.fragments, file.size()};
  return true;
}

}  // namespace pyravert
