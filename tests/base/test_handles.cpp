#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "base/klvHandles.h"

using namespace klv;

namespace {

std::vector<int> GFreed;
void FreeProbe(int* Handle) {
  GFreed.push_back(*Handle);
  delete Handle;
}

TEST(Handles, CHandleFreesEachHandleOnceWithItsFunction) {
  GFreed.clear();
  {
    TklvCHandle<int, FreeProbe> Handle(new int(1));
    Handle.reset(new int(2));  // the first goes now
    TklvCHandle<int, FreeProbe> Empty;
    TklvCHandle<int, FreeProbe> Moved(std::move(Handle));
    EXPECT_EQ(GFreed, std::vector<int>{1});
  }
  EXPECT_EQ(GFreed, (std::vector<int>{1, 2}));  // an empty handle frees nothing

  // A library's own function, here a stream of the C library.
  TklvCHandle<std::FILE, std::fclose> File(std::tmpfile());
  ASSERT_TRUE(File);
  EXPECT_GE(std::fputs("x", File.get()), 0);
}

} // namespace
