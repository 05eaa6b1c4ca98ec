// What the folder housekeeping tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "folder_housekeeping.h"

namespace quillmere_test {

inline constexpr const char* kNotEmpty =
    "Given path is not a directory, the directory is not empty, or the directory is either the "
    "current working directory or the root directory.\n";

// clearFolder(path), and what it printed.
inline std::string clearAndCapture(const std::string& path) {
  testing::internal::CaptureStdout();
  quillmere::clearFolder(path);
  return testing::internal::GetCapturedStdout();
}

}  // namespace quillmere_test
