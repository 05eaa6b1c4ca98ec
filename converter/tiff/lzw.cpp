#include "converter/tiff/lzw.h"

#include <limits>
#include <memory>
#include <new>

namespace pyravert {
namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;
constexpr uint32_t kFirstFreeCode = 258;
constexpr uint32_t kLastCode = 4093;  // assigning it fills the table: Clear follows
constexpr int kMinWidth = 9;
constexpr int64_t kCheckInterval = 10000;

// Open addressing over (prefix code, byte). The table never holds more than 3,836 strings,
// so with 9,001 slots probing stays short.
constexpr uint32_t kTableSize = 9001;
constexpr uint32_t kEmptyKey = std::numeric_limits<uint32_t>::max();

struct Slot {
  uint32_t key;
  uint32_t code;
};

class Dictionary {
 public:
  explicit Dictionary(Slot* slots) : slots_(slots) { clear(); }

  void clear() {
    for (uint32_t i = 0; i < kTableSize; ++i) slots_[i].key = kEmptyKey;
  }

  // Returns the slot that holds key, or the empty slot where it belongs.
  Slot& find(uint32_t prefix, uint8_t byte) {
    const uint32_t key = (prefix << 8) | byte;
    uint32_t i = (key * 2654435761u) % kTableSize;
    while (slots_[i].key != kEmptyKey && slots_[i].key != key) {
      i = (i + 1 == kTableSize) ? 0 : i + 1;
    }
    return slots_[i];
  }

  static uint32_t keyOf(uint32_t prefix, uint8_t byte) { return (prefix << 8) | byte; }

 private:
  Slot* slots_;
};

// Packs codes MSB first; bytes past the capacity are counted but not stored.
class BitWriter {
 public:
  BitWriter(uint8_t* output, int64_t capacity) : output_(output), capacity_(capacity) {}

  void put(uint32_t code, int width) {
    buffer_ = (buffer_ << width) | code;
    pending_ += width;
    while (pending_ >= 8) {
      pending_ -= 8;
      emit(static_cast<uint8_t>(buffer_ >> pending_));
    }
    buffer_ &= (1u << pending_) - 1;
  }

  void flush() {
    if (pending_ > 0) emit(static_cast<uint8_t>(buffer_ << (8 - pending_)));
    pending_ = 0;
    buffer_ = 0;
  }

  int64_t produced() const { return produced_; }
  bool overflowed() const { return produced_ > capacity_; }

 private:
  void emit(uint8_t byte) {
    if (produced_ < capacity_) output_[produced_] = byte;
    ++produced_;
  }

  uint8_t* output_;
  int64_t capacity_;
  int64_t produced_ = 0;
  uint32_t buffer_ = 0;
  int pending_ = 0;
};

}  // namespace

int64_t LzwEncode(const uint8_t* input, int64_t length, uint8_t* output,
                  int64_t capacity) noexcept {
  if (input == nullptr || output == nullptr || length < 0 || capacity <= 0) {
    return kLzwBadArguments;
  }
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[kTableSize]);
  if (!slots) return kLzwBadArguments;
  Dictionary dictionary(slots.get());
  BitWriter out(output, capacity);

  int width = kMinWidth;
  uint32_t nextCode = kFirstFreeCode;
  int64_t inCount = 0;                  // input bytes since the start or the last reset
  int64_t outBits = 0;                  // bits of the codes emitted since then, its Clear included
  int64_t checkpoint = kCheckInterval;  // survives resets on purpose
  int64_t lastRatio = 0;

  auto emit = [&](uint32_t code) {
    out.put(code, width);
    outBits += width;
  };
  // Clear at the current width; the Clear counts towards the new period's output bits.
  auto clearAndReset = [&]() {
    const int clearWidth = width;
    out.put(kClear, width);
    dictionary.clear();
    width = kMinWidth;
    nextCode = kFirstFreeCode;
    lastRatio = 0;
    inCount = 0;
    outBits = clearWidth;
  };

  emit(kClear);
  if (length > 0) {
    uint32_t prefix = input[0];
    inCount = 1;
    for (int64_t i = 1; i < length; ++i) {
      const uint8_t byte = input[i];
      ++inCount;
      Slot& slot = dictionary.find(prefix, byte);
      if (slot.key != kEmptyKey) {
        prefix = slot.code;
        continue;
      }
      emit(prefix);
      slot.key = Dictionary::keyOf(prefix, byte);
      slot.code = nextCode++;
      prefix = byte;
      if (slot.code == kLastCode) {
        clearAndReset();
      } else if (nextCode > (1u << width) - 1) {
        ++width;
      } else if (inCount >= checkpoint) {
        checkpoint = inCount + kCheckInterval;
        int64_t ratio;
        if (inCount > 0x7FFFFF) {
          const int64_t divisor = outBits >> 8;
          ratio = divisor == 0 ? 0x7FFFFFFF : inCount / divisor;
        } else {
          ratio = outBits == 0 ? 0x7FFFFFFF : (inCount << 8) / outBits;
        }
        if (ratio <= lastRatio) {
          clearAndReset();
        } else {
          lastRatio = ratio;
        }
      }
    }
    emit(prefix);
    // A TIFF decoder adds one more entry after reading that last code, and reads the end code
    // at the width that entry leaves it with: follow it, or the stream ends at the wrong width
    // whenever the dictionary stands one short of a width boundary.
    if (nextCode == kLastCode) {
      clearAndReset();
    } else if (nextCode + 1 > (1u << width) - 1) {
      ++width;
    }
  }
  emit(kEndOfInformation);
  out.flush();
  return out.overflowed() ? kLzwOutputTooSmall : out.produced();
}

}  // namespace pyravert
