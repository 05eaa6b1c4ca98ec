#include "converter/api/slide_list.h"

#include <dirent.h>

#include <memory>

namespace pyravert {
namespace {
struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
}  // namespace

std::vector<std::string> listSlideFiles(const std::string& folder, const std::string& extension) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    const auto dot = name.rfind('.');
    const std::string ending = dot == std::string::npos ? name : name.substr(dot + 1);
    if (ending == extension) names.push_back(name);
  }
  return names;
}

}  // namespace pyravert
