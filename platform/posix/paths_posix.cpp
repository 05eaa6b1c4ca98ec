// Paths over POSIX: '/' separates, names are bytes and compare byte for byte.
#include "platform/paths.h"

namespace pyravert::platform {

char pathSeparator() { return '/'; }
bool isPathSeparator(char c) { return c == '/'; }

std::string joinPath(const std::string& folder, const std::string& name) {
  // Without this case an empty folder would turn "x" into the absolute "/x".
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string fileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Trailing slashes are dropped first, so "a/b//" gives "a", whereas fileNameOf("a/b/") gives "".
// The size check keeps "/" itself; "x" and "" give ".", and "/x" gives "/".
std::string folderOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool isBareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Makes the same tests as isBareName but gives the reason, "" meaning accepted; the two must
// change together.
std::string entryNameRefusal(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "\"" + name + "\" names a folder, not an entry of its own";
  if (name.find('/') != std::string::npos) return "a name holds no \"/\"";
  return "";
}

// Copies valid sequences unchanged and puts U+FFFD for each byte that starts none, returning false
// if there was one. "a\xE2\x82" becomes "a" and two U+FFFD: E2 wants three bytes where two remain,
// then 82 stands alone. out must not be text itself, as it is cleared first.
bool hostTextToUtf8(const std::string& text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  bool exact = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    // The length of the sequence lead begins and the range of its second byte, as RFC 3629
    // bounds them (no overlong forms, no surrogates, nothing past U+10FFFF).
    size_t length = 1;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      // ED A0 80 would decode to U+D800, the first surrogate.
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else if (lead >= 0x80) {
      length = 0;  // a continuation byte or a lead no sequence has
    }
    // The length is checked before the loop reads ahead, so a sequence cut off by the end is never
    // read past it.
    bool whole = length > 0 && i + length <= size;
    for (size_t k = 1; whole && k < length; ++k) {
      const unsigned char c = bytes[i + k];
      whole = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
    }
    if (whole) {
      out->append(text, i, length);
      i += length;
    } else {
      out->append("\xEF\xBF\xBD");  // U+FFFD
      exact = false;
      // Only one byte is skipped, so in "\xC3" "A" the A survives.
      ++i;
    }
  }
  return exact;
}

std::string entryNameKey(const std::string& name) { return name; }

}  // namespace pyravert::platform
