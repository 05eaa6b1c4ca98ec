// The cap as RLIMIT_AS, from the size /proc/self/statm gives.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "tests/unit/scopiora/address_space_cap.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SCOPIORA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SCOPIORA_TEST_SANITIZED 1
#endif
#endif

namespace scopiora_test {

AddressSpaceCap::AddressSpaceCap(std::uint64_t headroom) {
#ifndef SCOPIORA_TEST_SANITIZED
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  const bool known = statm != nullptr && std::fscanf(statm, "%llu", &pages) == 1;
  if (statm != nullptr) std::fclose(statm);  // read only: nothing to learn
  rlimit saved{};
  if (!known || ::getrlimit(RLIMIT_AS, &saved) != 0) return;
  savedCurrent_ = saved.rlim_cur;
  savedMaximum_ = saved.rlim_max;
  rlimit capped = saved;
  capped.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + headroom;
  active_ = ::setrlimit(RLIMIT_AS, &capped) == 0;
#else
  (void)headroom;
#endif
}

AddressSpaceCap::~AddressSpaceCap() {
  const rlimit saved{static_cast<rlim_t>(savedCurrent_), static_cast<rlim_t>(savedMaximum_)};
  // Raising the soft limit back within the hard one cannot be refused.
  if (active_) (void)::setrlimit(RLIMIT_AS, &saved);
}

}  // namespace scopiora_test
