// Paths over Win32: '\\' separates and '/' is read as one too, drives and shares are roots,
// and names are judged as Win32 reads them (devices, streams, trailing dots and spaces) and
// compared as NTFS compares them (ordinal, case-insensitive).
//
// Narrow paths are in the ANSI code page, which may be a double-byte one (936, 932, 949, 950):
// there 0x5C, the byte of '\\', is also the second byte of many characters, so a byte is a
// separator only where a character starts.
#include <windows.h>

#include <climits>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/win32/text_win32.h"

namespace pyravert::platform {
namespace {

bool isSeparatorByte(char c) { return c == '\\' || c == '/'; }

bool isLeadByte(char c) { return ::IsDBCSLeadByte(static_cast<BYTE>(c)) != 0; }

// Where path's separators are, character by character.
std::vector<size_t> separatorPositions(const std::string& path) {
  std::vector<size_t> found;
  for (size_t i = 0; i < path.size(); ++i) {
    if (isLeadByte(path[i]) && i + 1 < path.size()) {
      ++i;  // the second byte of the character, whatever its value
      continue;
    }
    if (isSeparatorByte(path[i])) found.push_back(i);
  }
  return found;
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The first separator at or after `from` (a character's start), npos when none.
size_t nextSeparator(const std::vector<size_t>& separators, size_t from) {
  for (const size_t at : separators)
    if (at >= from) return at;
  return std::string::npos;
}

// How many leading bytes of path are its root: "C:\" (3), "C:" (2, the drive's current
// folder), "\" (1), "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\\?\Volume{..}\",
// "\\.\device"; 0 for a relative path.
size_t rootLength(const std::string& path, const std::vector<size_t>& separators) {
  const auto separatorAt = [&path](size_t i) {
    return i < path.size() && isSeparatorByte(path[i]);
  };
  // A share, up to and with the separator after its share name (or the whole path).
  const auto shareRoot = [&](size_t serverStart) {
    const size_t server = nextSeparator(separators, serverStart);
    if (server == std::string::npos) return path.size();
    const size_t share = nextSeparator(separators, server + 1);
    return share == std::string::npos ? path.size() : share + 1;
  };
  if (separatorAt(0) && separatorAt(1)) {
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && separatorAt(3)) {
      if (path.size() >= 8 && path.compare(4, 3, "UNC") == 0 && separatorAt(7)) return shareRoot(8);
      if (path.size() >= 6 && isDriveLetter(path[4]) && path[5] == ':')
        return separatorAt(6) ? 7 : 6;
      const size_t end = nextSeparator(separators, 4);
      return end == std::string::npos ? path.size() : end + 1;
    }
    return shareRoot(2);
  }
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') return separatorAt(2) ? 3 : 2;
  if (separatorAt(0)) return 1;
  return 0;
}

bool endsInSeparator(const std::string& path, const std::vector<size_t>& separators) {
  return !separators.empty() && separators.back() + 1 == path.size();
}

bool equalsAsciiIgnoringCase(const std::wstring& text, const wchar_t* word) {
  size_t i = 0;
  for (; word[i] != L'\0'; ++i)
    if (i >= text.size() || std::towupper(text[i]) != word[i]) return false;
  return i == text.size();
}

// Whether `base` (a name up to its first dot, trailing spaces dropped) is one Win32 opens as a
// device in any folder: CON, PRN, AUX, NUL, COM0-9, LPT0-9 and COM/LPT with a superscript one,
// two or three, and the console's CONIN$ and CONOUT$.
bool isDeviceName(const std::wstring& base) {
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
    if (equalsAsciiIgnoringCase(base, device)) return true;
  if (base.size() != 4) return false;
  const std::wstring stem = base.substr(0, 3);
  if (!equalsAsciiIgnoringCase(stem, L"COM") && !equalsAsciiIgnoringCase(stem, L"LPT"))
    return false;
  const wchar_t last = base[3];
  return (last >= L'0' && last <= L'9') || last == L'\u00B9' || last == L'\u00B2' ||
         last == L'\u00B3';
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

char pathSeparator() { return '\\'; }
bool isPathSeparator(char c) { return isSeparatorByte(c); }

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (endsInSeparator(folder, separatorPositions(folder))) return folder + name;
  return folder + "\\" + name;
}

std::string fileNameOf(const std::string& path) {
  const std::vector<size_t> separators = separatorPositions(path);
  if (!separators.empty()) return path.substr(separators.back() + 1);
  // "C:name" is `name` in the drive's current folder.
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') return path.substr(2);
  return path;
}

std::string folderOf(const std::string& path) {
  std::vector<size_t> separators = separatorPositions(path);
  const size_t root = rootLength(path, separators);
  size_t end = path.size();
  // Trailing separators are no component; the root keeps its own.
  while (end > root && end > 1 && !separators.empty() && separators.back() + 1 == end) {
    --end;
    separators.pop_back();
  }
  if (separators.empty() || separators.back() < root) {
    if (root > 0) return path.substr(0, root);
    return ".";
  }
  size_t cut = separators.back();
  separators.pop_back();
  // "a\\\\b": every separator between the folder and the name goes.
  while (cut > root && !separators.empty() && separators.back() + 1 == cut) {
    cut = separators.back();
    separators.pop_back();
  }
  return path.substr(0, cut);
}

bool isAbsolutePath(const std::string& path) {
  // A drive with its root, or a share or a \\?\ or \\.\ path; "\x" (the current drive's root)
  // and "C:x" (the drive's current folder) still depend on the process's current folder.
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSeparatorByte(path[2]))
    return true;
  return path.size() >= 2 && isSeparatorByte(path[0]) && isSeparatorByte(path[1]);
}

bool isBareName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Judged as UTF-16: in a double-byte code page (936) the second byte of a character may be
  // 0x5C, which is no separator.
  std::wstring wide;
  return win32::toWide(name, &wide) && wide.find_first_of(L"/\\:") == std::wstring::npos;
}

bool hostTextToUtf8(const std::string& text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > static_cast<size_t>(INT_MAX) / 4) return false;
  const int length = static_cast<int>(text.size());
  // Exact when every byte decodes in the code page; else decoded with the system's own
  // replacement (U+FFFD, or the code page's default character) where it does not.
  bool exact = true;
  int wideLength =
      ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  DWORD flags = MB_ERR_INVALID_CHARS;
  if (wideLength <= 0) {
    exact = false;
    flags = 0;
    wideLength = ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (wideLength <= 0) return false;
  }
  std::wstring wide(static_cast<size_t>(wideLength), L'\0');
  if (::MultiByteToWideChar(CP_ACP, flags, text.data(), length, wide.data(), wideLength) !=
      wideLength)
    return false;
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  out->resize(static_cast<size_t>(needed));
  if (::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, out->data(), needed, nullptr,
                            nullptr) != needed) {
    out->clear();
    return false;
  }
  return exact;
}

std::string entryNameRefusal(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return quoted(name) + " names a folder, not an entry of its own";
  std::wstring wide;
  if (!win32::toWide(name, &wide)) return "a name that is not text in the system's code page";
  for (const wchar_t c : wide) {
    switch (c) {
      case L'/':
        return "a name holds no \"/\"";
      case L'\\':
        return "a name holds no \"\\\" (it separates folders on Windows)";
      case L':':
        return "a name holds no \":\" (it names a stream of a file on Windows)";
      case L'<':
      case L'>':
      case L'"':
      case L'|':
      case L'?':
      case L'*':
        return "a name holds none of < > \" | ? * on Windows";
      default:
        if (c < 0x20) return "a name holds no control character on Windows";
        break;
    }
  }
  if (wide.back() == L'.' || wide.back() == L' ')
    return "a name ends in no dot or space on Windows (it drops them, so " + quoted(name) +
           " would be another name)";
  std::wstring base = wide.substr(0, wide.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  if (isDeviceName(base)) return quoted(name) + " names a device on Windows, with any extension";
  if (wide.size() > 255) return "a name of more than 255 characters, longer than Windows allows";
  return "";
}

std::string entryNameKey(const std::string& name) {
  std::wstring wide;
  if (!win32::toWide(name, &wide)) return name;  // not text: only the same bytes are the same
  const win32::RtlUpcaseUnicodeCharFunction upcase = win32::ntdll().upcase;
  std::wstring upper = wide;
  for (size_t i = 0; i < upper.size(); ++i) {
    const wchar_t big = upcase != nullptr ? upcase(wide[i]) : std::towupper(wide[i]);
    if (big == wide[i]) continue;
    // The key must be exact in the code page: a character whose upper case has no form there
    // (MICRO SIGN's is GREEK CAPITAL MU, outside 1252) is its own key, which no other name of
    // the code page can share anyway.
    std::string one;
    if (win32::fromWide(&big, 1, &one)) upper[i] = big;
  }
  std::string key;
  if (!win32::fromWide(upper, &key)) return name;
  return key;
}

}  // namespace pyravert::platform
