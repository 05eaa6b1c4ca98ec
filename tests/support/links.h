// Symbolic links made by the tests, where the C++ library can make them.
#pragma once

#include <string>

namespace pyravert::test {

// Why a case that needs a link is skipped where none can be made.
inline constexpr const char* kNoSymlinksHere =
    "the C++ library cannot make symbolic links here (mingw-w64 libstdc++: ENOSYS); links on "
    "Windows are covered by win32_semantics_test";

// Makes `link` a symbolic link to `target` (a file's, or with the second form a folder's; the
// target need not exist). False when the C++ library cannot make links on this system: the
// caller skips with kNoSymlinksHere. Any other failure is a test failure (and false).
bool makeSymlink(const std::string& target, const std::string& link);
bool makeFolderSymlink(const std::string& target, const std::string& link);

}  // namespace pyravert::test
