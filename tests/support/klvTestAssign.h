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
template <class T, class TFill, class TValues>
void ExpectAssignCopiesEveryValue(TFill Fill, TValues Values) {
  T Source;
  const std::vector<std::string> Defaults = Values(Source);
  Fill(Source);
  const std::vector<std::string> Set = Values(Source);
  ASSERT_EQ(Defaults.size(), Set.size());
  for (size_t I = 0; I < Set.size(); ++I) EXPECT_NE(Defaults[I], Set[I]) << "value " << I << " left at its default";
  T Copy;
  Copy.Assign(Source);
  EXPECT_EQ(Set, Values(Copy));
}

} // namespace klvtest
