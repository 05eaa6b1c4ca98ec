#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace pyravert::test {

ScratchDir::ScratchDir() {
  std::string pattern = ::testing::TempDir() + "pyravert-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create " << pattern;
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;  // a folder left behind does not change any result
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace pyravert::test
