// A C host and the library see the public structs alike: the C compiler's table (layout_c.c)
// against this C++ compiler's, entry by entry.
#include "layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const LayoutEntry kInCxx[] = {LAYOUT_ENTRIES};

TEST(PublicHeaders, CAndCxxLayTheStructsOutAlike) {
  size_t count = 0;
  const LayoutEntry* inC = layoutInC(&count);
  ASSERT_EQ(count, std::size(kInCxx));
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(kInCxx[i].name);
    EXPECT_STREQ(inC[i].name, kInCxx[i].name);
    EXPECT_EQ(inC[i].offset, kInCxx[i].offset);
    EXPECT_EQ(inC[i].size, kInCxx[i].size);
  }
}

}  // namespace
