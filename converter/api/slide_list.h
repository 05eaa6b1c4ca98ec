#pragma once

#include <string>
#include <vector>

namespace pyravert {

// One directory entry that is named like a slide.
struct SlideEntry {
  std::string name;  // bare name inside the folder
  // A regular file, or a symbolic link that resolves to one: only these are ever opened. A
  // FIFO or device would block or misbehave inside the slide SDK.
  bool regular = false;
  std::string kind;  // what it is when not regular, in words ("a FIFO", "a folder", ...)
  // A file whose name the host's encoding cannot write (Windows' ANSI code page): `name` is a
  // lossy rendering, so nothing may be opened by it; the batch refuses the slide.
  bool nameOutsideHostText = false;
};

// The entries of folder whose text after the last "." (the whole name when it has none)
// equals extension byte for byte, in the order the directory yields them, with their kind.
// Not recursive, not sorted. Empty when the folder cannot be listed.
std::vector<SlideEntry> listSlideFiles(const std::string& folder, const std::string& extension);

// The entry `name` of folder with its kind, as listSlideFiles gives it; one that is not there
// is not regular ("gone or unreadable").
SlideEntry slideFileEntry(const std::string& folder, const std::string& name);

}  // namespace pyravert
