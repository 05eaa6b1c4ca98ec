// What a slide file is when its job starts, so that the job can tell whether the file changed
// under it (rewritten in place, replaced, truncated): an output made from two versions of a
// slide is refused rather than passed off as either.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace pyravert {

struct SlideIdentity {
  bool known = false;  // false when the file could not be examined
  platform::FileId file;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // last data change, ns since the epoch
  int64_t changedNs = 0;   // last change of data or attributes
};

// The slide at path as the SDK's open sees it (links followed).
SlideIdentity slideIdentityOf(const std::string& path);

// "" while the file at path is still `before`; otherwise what changed, in words ("it was
// rewritten while it was converted"). A file that could not be examined at the start is never
// reported as changed: the job's own failures tell then.
std::string slideChangeSince(const std::string& path, const SlideIdentity& before);

}  // namespace pyravert
