// Paths over POSIX: '/' separates, names are bytes and compare byte for byte.
#include "platform/paths.h"

namespace pyravert::platform {

char pathSeparator() { return '/'; }
bool isPathSeparator(char c) { return c == '/'; }

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string fileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string entryNameRefusal(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "\"" + name + "\" names a folder, not an entry of its own";
  if (name.find('/') != std::string::npos) return "a name holds no \"/\"";
  return "";
}

std::string entryNameKey(const std::string& name) { return name; }

}  // namespace pyravert::platform
