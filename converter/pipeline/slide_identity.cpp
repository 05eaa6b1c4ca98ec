/*
 * Detects a slide changing during conversion by comparing two metadata snapshots, file id, size
 * and times, without comparing any content.
 */
#include "converter/pipeline/slide_identity.h"

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace pyravert {

SlideIdentity slideIdentityOf(const std::string& path) {
  SlideIdentity id;
  platform::FileInfo info;
  if (!platform::pathInfo(path, &info)) return id;
  id.known = true;
  id.file = info.id;
  id.size = info.size;
  id.modifiedNs = info.modifiedNs;
  id.changedNs = info.changedNs;
  return id;
}

std::string slideChangeSince(const std::string& path, const SlideIdentity& before) {
  if (!before.known) return "";
  platform::FileInfo info;
  if (!platform::pathInfo(path, &info))
    return "the slide file " + path + " went away while it was converted (" +
           std::strerror(errno) + ")";
  // Tested before size and times, which a replacement usually changes too and which would report
  // it as a write.
  if (!(info.id == before.file))
    return "the slide file " + path + " was replaced by another file while it was converted";
  // The change time also catches a same-size rewrite whose modification time was set back, but a
  // mere attribute change counts too.
  if (info.size != before.size || info.modifiedNs != before.modifiedNs ||
      info.changedNs != before.changedNs)
    return "the slide file " + path + " was written to while it was converted";
  return "";
}

}  // namespace pyravert
