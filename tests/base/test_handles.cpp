#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "base/klvHandles.h"

using namespace klv;

namespace {

std::vector<int> GFreed;
void FreeProbe(int* handle) {
  GFreed.push_back(*handle);
  delete handle;
}

TEST(Handles, CHandleFreesEachHandleOnceWithItsFunction) {
  GFreed.clear();
  {
    TklvCHandle<int, FreeProbe> handle(new int(1));
    handle.reset(new int(2)); // the first goes now
    TklvCHandle<int, FreeProbe> empty;
    TklvCHandle<int, FreeProbe> moved(std::move(handle));
    EXPECT_EQ(GFreed, std::vector<int>{1});
  }
  EXPECT_EQ(GFreed, (std::vector<int>{1, 2})); // an empty handle frees nothing

  // A library's own function, here a stream of the C library.
  TklvCHandle<std::FILE, std::fclose> file(std::tmpfile());
  ASSERT_TRUE(file);
  EXPECT_GE(std::fputs("x", file.get()), 0);
}

} // namespace
