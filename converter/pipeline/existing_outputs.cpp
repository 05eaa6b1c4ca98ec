#include "converter/pipeline/existing_outputs.h"

#include <set>

#include "converter/pipeline/output_check.h"
#include "converter/pipeline/pyramid_levels.h"
#include "converter/source/slide_header.h"
#include "converter/source/slide_types.h"
#include "platform/files.h"

namespace pyravert {
namespace {

constexpr int kDicomMode = 5;

// Whether the DICOM file is whole and, when frames > 0, holds exactly that many frames. Opened
// without following a link or blocking on a FIFO; the check refuses what is not a regular file.
bool dicomFileWhole(const platform::Folder& folder, const std::string& name, int64_t frames) {
  const platform::File file =
      folder.openFile(name, platform::Access::kRead, platform::Creation::kExisting, true);
  if (!file.valid()) return false;
  std::string reason;
  DicomOutline outline;
  return checkDicomFile(file, &reason, &outline) &&
         (frames <= 0 || outline.frames == frames);
}

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool dicomSetComplete(const std::string& slidePath, const std::string& folderPath) {
  SlideHeader header;
  if (!readSlideHeader(slidePath, &header) || !usableSlideHeader(header)) return false;
  const platform::Folder folder = platform::Folder::open(folderPath, false);
  std::vector<platform::Entry> entries;
  if (!folder.valid() || !folder.list(&entries)) return false;
  std::set<std::string> present;
  for (const platform::Entry& entry : entries) {
    const std::string& name = entry.name;
    // A file still being written, or left by a writer that died: the set is not whole.
    if (name.find(".partial") != std::string::npos) return false;
    if (name.rfind("downsample-", 0) == 0 && !endsWith(name, ".dcm")) return false;
    present.insert(name);
  }
  // Every level file the slide has, with its frames; every other file of the set whole too.
  std::set<std::string> levels;
  for (const std::string& name :
       dicomLevelFileNames(header.width, header.height, header.tileSize)) {
    const int64_t frames = std::stoll(name.substr(name.rfind('-') + 1));
    if (present.count(name) == 0 || !dicomFileWhole(folder, name, frames)) return false;
    levels.insert(name);
  }
  for (const std::string& name : present) {
    if (levels.count(name) == 0 && endsWith(name, ".dcm") && !dicomFileWhole(folder, name, 0))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> dicomLevelFileNames(int width, int height, int tileSize) {
  std::vector<std::string> names;
  int level = 1;
  for (const PyramidLevel& size : pyramidLevels(width, height, tileSize))
    names.push_back("downsample-" + std::to_string(level++) + "-frames-0-" +
                    std::to_string(size.tiles()) + ".dcm");
  return names;
}

bool outputsComplete(const std::string& slidePath, const std::string& outputPath, int mode) {
  if (mode == kDicomMode) return dicomSetComplete(slidePath, outputPath);
  platform::FileInfo info;
  if (!platform::pathInfo(outputPath, &info, false) || info.kind != platform::Kind::kFile)
    return false;  // a link or anything but a file is never an output of ours
  const platform::File file =
      platform::openFile(outputPath, platform::Access::kRead, platform::Creation::kExisting, true);
  std::string reason;
  return file.valid() && checkTiffOutput(file, &reason);
}

}  // namespace pyravert
