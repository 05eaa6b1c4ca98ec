#pragma once

#include <string>
#include <vector>

namespace pyravert {

// Bare names of the entries of folder whose text after the last "." (the whole name when it
// has none) equals extension byte for byte, in the order the directory yields them. Not
// recursive, not sorted, not filtered by kind. Empty when the folder cannot be listed.
std::vector<std::string> listSlideFiles(const std::string& folder, const std::string& extension);

}  // namespace pyravert
