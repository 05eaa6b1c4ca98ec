#include "converter/pipeline/slide_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace pyravert {
namespace {

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

}  // namespace

SlideIdentity slideIdentityOf(const std::string& path) {
  SlideIdentity id;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return id;
  id.known = true;
  id.device = static_cast<uint64_t>(info.st_dev);
  id.inode = static_cast<uint64_t>(info.st_ino);
  id.size = static_cast<int64_t>(info.st_size);
  id.modifiedNs = nanoseconds(info.st_mtim);
  id.changedNs = nanoseconds(info.st_ctim);
  return id;
}

std::string slideChangeSince(const std::string& path, const SlideIdentity& before) {
  if (!before.known) return "";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return "the slide file " + path + " went away while it was converted (" +
           std::strerror(errno) + ")";
  if (static_cast<uint64_t>(info.st_dev) != before.device ||
      static_cast<uint64_t>(info.st_ino) != before.inode)
    return "the slide file " + path + " was replaced by another file while it was converted";
  if (static_cast<int64_t>(info.st_size) != before.size ||
      nanoseconds(info.st_mtim) != before.modifiedNs || nanoseconds(info.st_ctim) != before.changedNs)
    return "the slide file " + path + " was written to while it was converted";
  return "";
}

}  // namespace pyravert
