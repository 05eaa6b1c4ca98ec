// The errno of the calling thread's last call that failed with one (DcmLastError): errno is
// not shared across a library boundary on every system, so the library keeps its own copy.
#pragma once

namespace quillmere {

// Sets errno to `error` and records it as the thread's last error; returns -1, the exports'
// failure, so that a failing call can end with `return failWithErrno(e);`.
int failWithErrno(int error) noexcept;

// The thread's last recorded error, 0 when none was recorded on it.
int lastCallError() noexcept;

}  // namespace quillmere
