#include <gtest/gtest.h>

#include "base/klvClasses.h"

using namespace klv;

namespace {
class TOptionsA : public TPersistent {};
class TOptionsB : public TPersistent {};
} // namespace

TEST(Persistent, AssignFromAnotherClassIsRefusedWithBothNames) {
  TOptionsA a;
  TOptionsB b;
  try {
    a.Assign(b);
    FAIL() << "Assign did not raise";
  } catch (const EConvertError& e) {
    EXPECT_STREQ("Cannot assign a TOptionsB to a TOptionsA", e.what());
  }
}
