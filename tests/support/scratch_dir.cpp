#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert::test {

ScratchDir::ScratchDir() {
  path_ = platform::makeScratchFolder("pyravert-");
  if (path_.empty()) ADD_FAILURE() << "cannot create a scratch folder: " << std::strerror(errno);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;  // a folder left behind does not change any result
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::file(const std::string& name) const {
  return platform::joinPath(path_, name);
}

}  // namespace pyravert::test
