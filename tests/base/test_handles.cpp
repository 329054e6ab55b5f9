#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/klvHandles.h"
#include "base/klvLazyLibrary.h"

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

// A library opened on first use finds its functions, and says what is missing when it cannot:
// the library itself (asked again on the next call) or one of its functions.
TEST(Handles, LazyLibraryOpensOnFirstUseAndNamesWhatIsMissing) {
  TklvLazyLibrary maths("libm.so.6", "Arithmetic");
  const auto cosine = reinterpret_cast<double (*)(double)>(maths.Function("cos"));
  EXPECT_EQ(cosine(0.0), 1.0);
  const auto message = [](TklvLazyLibrary& library, const char* name) {
    try {
      library.Function(name);
    } catch (const EklvLibraryError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(maths, "no_such_function"),
            "Arithmetic is not available: libm.so.6 has no function no_such_function");
  TklvLazyLibrary missing("libklv-no-such-library.so.9", "Nothing");
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(
        message(missing, "cos").rfind("Nothing is not available: libklv-no-such-library.so.9 cannot be loaded (", 0),
        0u)
        << message(missing, "cos");
}

} // namespace
