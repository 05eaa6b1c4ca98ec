// Caps this process's address space at its current size plus headroom while it lives, so that an
// allocation sized from a file's own numbers fails at once instead of taking the machine's
// memory. Where there is no such cap (the sanitizers reserve terabytes of shadow memory up
// front; a system without rlimits), the test runs uncapped.
#pragma once

#include <cstdint>

namespace scopiora_test {

class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(std::uint64_t headroom);
  ~AddressSpaceCap();
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  std::uint64_t savedCurrent_ = 0;
  std::uint64_t savedMaximum_ = 0;
  bool active_ = false;
};

}  // namespace scopiora_test
