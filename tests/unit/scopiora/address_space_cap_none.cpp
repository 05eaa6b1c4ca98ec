// A system that gives a test no address-space cap: the test runs uncapped.
#include "tests/unit/scopiora/address_space_cap.h"

namespace scopiora_test {

AddressSpaceCap::AddressSpaceCap(std::uint64_t) {}
AddressSpaceCap::~AddressSpaceCap() = default;

}  // namespace scopiora_test
