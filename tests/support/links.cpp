/*
 * Makes file and folder links through std::filesystem and lets linked() sort the outcome: made,
 * not possible on this system, or a test failure.
 */
#include "tests/support/links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace pyravert::test {
namespace {

bool linked(const std::error_code& error, const std::string& target, const std::string& link) {
  if (!error) return true;
  // mingw-w64's libstdc++ has no symbolic links at all and says so.
  if (error == std::errc::function_not_supported) return false;
  ADD_FAILURE() << "cannot link " << link << " to " << target << ": " << error.message();
  return false;
}

}  // namespace

bool makeSymlink(const std::string& target, const std::string& link) {
  std::error_code error;
  std::filesystem::create_symlink(target, link, error);
  return linked(error, target, link);
}

// Windows keeps folder links apart from file links, so they need their own call; on POSIX both
// calls do the same.
bool makeFolderSymlink(const std::string& target, const std::string& link) {
  std::error_code error;
  std::filesystem::create_directory_symlink(target, link, error);
  return linked(error, target, link);
}

}  // namespace pyravert::test
