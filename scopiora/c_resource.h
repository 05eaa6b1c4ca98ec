// One owner for every C resource the stand-in SDK and the slide maker hold (files are
// platform::File).
#pragma once

#include <turbojpeg.h>

#include <cstdio>
#include <memory>

namespace scopiora {

template <auto F>
struct CDeleter {
  void operator()(auto* p) const noexcept { F(p); }
};

using TjHandle = std::unique_ptr<void, CDeleter<tjDestroy>>;
using CFile = std::unique_ptr<std::FILE, CDeleter<std::fclose>>;

}  // namespace scopiora
