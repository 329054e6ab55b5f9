// Test support: the check that an options class's Assign copies every value it holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace klvtest {

// Fill sets every value of a T to something other than its default; Values lists a T's values
// as text, one entry each. A value Fill leaves at its default is reported, so the check cannot
// pass by setting too little; then a new T given the filled one through Assign must list the
// same values.
template <class T, class TFill, class TValues> void ExpectAssignCopiesEveryValue(TFill fill, TValues values) {
  T source;
  const std::vector<std::string> defaults = values(source);
  fill(source);
  const std::vector<std::string> set = values(source);
  ASSERT_EQ(defaults.size(), set.size());
  for (size_t i = 0; i < set.size(); ++i) EXPECT_NE(defaults[i], set[i]) << "value " << i << " left at its default";
  T copy;
  copy.Assign(source);
  EXPECT_EQ(set, values(copy));
}

} // namespace klvtest
