#include "converter/api/slide_list.h"

#include <utility>

#include "platform/files.h"

namespace pyravert {
namespace {

// Classifies one entry; the kind the listing gives saves a look for plain files.
void classify(const platform::Folder& folder, const std::string& name, platform::Kind listed,
              SlideEntry* slide) {
  if (listed == platform::Kind::kFile) {
    slide->regular = true;
    return;
  }
  platform::FileInfo own;
  if (!folder.entryInfo(name, &own)) {
    slide->kind = "gone or unreadable";
    return;
  }
  if (own.kind == platform::Kind::kFile) {
    slide->regular = true;
    return;
  }
  if (own.kind != platform::Kind::kLink) {
    slide->kind = platform::kindText(own.kind);
    return;
  }
  platform::FileInfo target;
  if (!folder.entryInfo(name, &target, true)) {
    slide->kind = "a symbolic link that leads nowhere";
  } else if (target.kind == platform::Kind::kFile) {
    slide->regular = true;
  } else {
    slide->kind = std::string("a symbolic link to ") + platform::kindText(target.kind);
  }
}

}  // namespace

std::vector<SlideEntry> listSlideFiles(const std::string& folderPath, const std::string& extension) {
  std::vector<SlideEntry> slides;
  const platform::Folder folder = platform::Folder::open(folderPath);
  std::vector<platform::Entry> entries;
  if (!folder.valid() || !folder.list(&entries)) return slides;
  for (const platform::Entry& entry : entries) {
    const auto dot = entry.name.rfind('.');
    const std::string ending = dot == std::string::npos ? entry.name : entry.name.substr(dot + 1);
    if (ending != extension) continue;
    SlideEntry slide;
    slide.name = entry.name;
    if (!entry.hostEncodable) {
      // A name the host's code page cannot write: a path made of its rendering would name
      // another file, or none. A file of that name is a slide the batch must refuse (and say
      // so); anything else is passed over as other entries are.
      slide.nameOutsideHostText = entry.kind == platform::Kind::kFile;
      slide.regular = slide.nameOutsideHostText;
      slide.kind = "named outside the host's code page";
    } else {
      classify(folder, entry.name, entry.kind, &slide);
    }
    slides.push_back(std::move(slide));
  }
  return slides;
}

SlideEntry slideFileEntry(const std::string& folderPath, const std::string& name) {
  SlideEntry slide;
  slide.name = name;
  const platform::Folder folder = platform::Folder::open(folderPath);
  if (!folder.valid()) {
    slide.kind = "gone or unreadable";
    return slide;
  }
  classify(folder, name, platform::Kind::kOther, &slide);
  return slide;
}

}  // namespace pyravert
