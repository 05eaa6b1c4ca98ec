// A fresh folder under the test temp dir, removed with everything in it when the object goes.
#pragma once

#include <string>

namespace pyravert::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const;  // path_ joined to name

 private:
  std::string path_;
};

}  // namespace pyravert::test
