/*
 * Keeps a per-thread error copy that later errno changes cannot disturb.
 */
#include "call_error.h"

#include <cerrno>

namespace quillmere {
namespace {

// Stays set until the next recorded failure.
thread_local int lastError = 0;

}  // namespace

int failWithErrno(int error) noexcept {
  errno = error;
  lastError = error;
  return -1;
}

int lastCallError() noexcept { return lastError; }

}  // namespace quillmere
