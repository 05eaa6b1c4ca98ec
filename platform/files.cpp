// What the two implementations of the file layer share.
#include "platform/files.h"

#include <cerrno>

namespace pyravert::platform {

const char* kindText(Kind kind) {
  switch (kind) {
    case Kind::kMissing:
      return "gone";
    case Kind::kFile:
      return "a regular file";
    case Kind::kFolder:
      return "a folder";
    case Kind::kLink:
      return "a symbolic link";
    case Kind::kFifo:
      return "a FIFO";
    case Kind::kDevice:
      return "a device";
    case Kind::kSocket:
      return "a socket";
    case Kind::kOther:
      break;
  }
  return "not a regular file";
}

// Whole reads over readSome, the one system call each implementation makes.
bool File::readAt(int64_t offset, void* out, size_t length) const {
  auto* bytes = static_cast<unsigned char*>(out);
  while (length > 0) {
    size_t got = 0;
    if (!readSome(offset, bytes, length, &got)) return false;
    if (got == 0) return errno = 0, false;  // the end: the file is shorter
    bytes += got;
    offset += static_cast<int64_t>(got);
    length -= got;
  }
  return true;
}

}  // namespace pyravert::platform
