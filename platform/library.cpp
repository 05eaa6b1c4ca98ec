// What the two implementations of shared libraries share: ownership of the handle.
#include "platform/library.h"

namespace pyravert::platform {

Library::~Library() {
  if (handle_ != nullptr && !pinned_) unload(handle_);
}

Library::Library(Library&& other) noexcept : handle_(other.handle_), pinned_(other.pinned_) {
  other.handle_ = nullptr;
}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr && !pinned_) unload(handle_);
    handle_ = other.handle_;
    pinned_ = other.pinned_;
    other.handle_ = nullptr;
  }
  return *this;
}

}  // namespace pyravert::platform
