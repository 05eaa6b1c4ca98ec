// Paths and names as the host gives them: joined and taken apart with the system's separators,
// and judged as names of entries this system may make.
#pragma once

#include <string>

namespace pyravert::platform {

// The separator this system writes ('/', or '\\' on Windows, which also reads '/').
char pathSeparator();
bool isPathSeparator(char c);

// folder + separator + name, with exactly one separator between them.
std::string joinPath(const std::string& folder, const std::string& name);
// The last component of path (after its last separator); the whole path when it has none.
std::string fileNameOf(const std::string& path);
// path without its last component, trailing separators ignored; "." for a bare name.
std::string folderOf(const std::string& path);
// Whether path is absolute (begins at a root, or a drive or share on Windows).
bool isAbsolutePath(const std::string& path);

// Whether `name` names an entry of a folder and nothing else: not empty, "." or "..", and
// without a separator ('/', and on Windows '\\' and ':', which names a stream or a drive).
bool isBareName(const std::string& name);

// Why `name` cannot be the bare name of an entry ("" when it can): empty, ".", "..", a
// separator ('/', and on Windows '\\' and ':', which names a stream); on Windows also a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension) or a name
// ending in a dot or a space, which Windows drops (so "a." would be "a").
std::string entryNameRefusal(const std::string& name);

// The key under which two names in one folder are one entry: the name itself where names are
// compared byte for byte (Linux), its upper-case form where they are not (Windows, ordinal
// case-insensitive).
std::string entryNameKey(const std::string& name);

// Text as the host gives it (the ANSI code page on Windows; bytes on Linux, UTF-8 by
// convention) as UTF-8, for metadata that declares UTF-8 (DICOM's ISO_IR 192). False when it
// does not decode (a Linux name in another encoding, a broken double-byte sequence): *out then
// holds what does, with U+FFFD for each byte that does not.
bool hostTextToUtf8(const std::string& text, std::string* out);

}  // namespace pyravert::platform
