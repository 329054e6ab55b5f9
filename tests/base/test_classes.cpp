/*
 * Tests copying between persistent classes, component ownership, free notifications and the sorted
 * string list with its name=value access. TProbe writes each destruction and each removal notice
 * it gets into a shared log vector that the test owns, so a test checks the order of events by
 * comparing that log with a list of expected lines. Link keeps a raw pointer to another probe and
 * asks that probe for a free notification, so freeing the target clears the pointer before it
 * would dangle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/klvBase_Classes.h"
#include "base/klvClasses.h"

using namespace klv;

namespace {

class TOptionsA : public TPersistent {};
class TOptionsB : public TPersistent {};

// Records its own destruction and the removal notices it receives.
class TProbe : public TklvComponent_Base {
public:
  TProbe(TComponent* aOwner, std::string aName, std::vector<std::string>* aLog)
      : TklvComponent_Base(aOwner), FLog(aLog) {
    SetName(std::move(aName));
  }
  // Adds " (destroying)" when IsDestroying is already true here, which tells whether the owner
  // started freeing this probe.
  ~TProbe() override { FLog->push_back("free " + Name() + (IsDestroying() ? " (destroying)" : "")); }

  void Link(TProbe* other) {
    FLinked = other;
    // Asks to be told with opRemove when other is freed; Notification then clears FLinked.
    other->FreeNotification(this);
  }
  TProbe* Linked() const { return FLinked; }

protected:
  void Notification(TComponent* aComponent, TOperation operation) override {
    TklvComponent_Base::Notification(aComponent, operation);
    // Only the removal of the linked probe matters; other notices go to the base class alone.
    if (operation == TOperation::opRemove && aComponent == FLinked) {
      FLog->push_back(Name() + " unlinks " + aComponent->Name());
      FLinked = nullptr;
    }
  }

private:
  // Owned by the test, not the probe, and must outlive every probe that writes to it.
  std::vector<std::string>* FLog;
  TProbe* FLinked = nullptr;
};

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

TEST(Component, OwnerFreesOwnedLastFirstAndLinksAreCleared) {
  std::vector<std::string> log;
  // Has no owner, so it survives the scope below and is deleted by hand afterwards.
  auto* outsider = new TProbe(nullptr, "outsider", &log);
  {
    TProbe owner(nullptr, "owner", &log);
    auto* first = new TProbe(&owner, "first", &log);
    auto* second = new TProbe(&owner, "second", &log);
    outsider->Link(second);
    first->Link(outsider);
    EXPECT_EQ(2, owner.ComponentCount());
    EXPECT_EQ(&owner, first->Owner());
    EXPECT_EQ("2023.5.0", first->Version());
    EXPECT_FALSE(first->IsDestroying());
  }
  EXPECT_EQ(nullptr, outsider->Linked());
  delete outsider;
  // The owned components are freed after the owner's own destructor, last created first, and
  // already know that they are being destroyed.
  const std::vector<std::string> expected = {"free owner", "free second (destroying)", "outsider unlinks second",
                                             "free first (destroying)", "free outsider"};
  EXPECT_EQ(expected, log);
}

TEST(Component, FreeingALinkedComponentClearsTheLinkAndRemovesItFromItsOwner) {
  std::vector<std::string> log;
  TProbe owner(nullptr, "owner", &log);
  auto* target = new TProbe(&owner, "target", &log);
  TProbe watcher(nullptr, "watcher", &log);
  watcher.Link(target);
  // Deleting an owned component on its own also takes it out of its owner's list, so the count
  // drops from 1 to 0.
  delete target;
  EXPECT_EQ(nullptr, watcher.Linked());
  EXPECT_EQ(0, owner.ComponentCount());
  EXPECT_EQ((std::vector<std::string>{"free target", "watcher unlinks target"}), log);
}

TEST(StringList, SortedAddFollowsTheDuplicatePolicy) {
  TStringList list;
  list.SetSorted(true);
  EXPECT_EQ(0, list.Add("b"));
  EXPECT_EQ(0, list.Add("a"));
  EXPECT_EQ(1, list.Add("B")); // case-insensitive by default: already present, ignored
  EXPECT_EQ(2, list.Count());
  list.SetDuplicates(TDuplicates::dupError);
  EXPECT_THROW(list.Add("A"), EListError);
  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add("A");
  EXPECT_EQ(3, list.Count());
  // With dupAccept, "A" goes before "a"; Text ends every line, the last one included, with CR LF.
  EXPECT_EQ("A\r\na\r\nb\r\n", list.Text());
}

TEST(StringList, NamesAndValues) {
  TStringList list;
  // Lines split on both LF and CR LF; the value is everything after the first '=', so KEY2 maps to
  // "a=b".
  list.SetText("key=one\nother\r\nKEY2=a=b");
  EXPECT_EQ(3, list.Count());
  EXPECT_EQ("one", list.Values("KEY"));
  EXPECT_EQ("a=b", list.Values("key2"));
  EXPECT_EQ(-1, list.IndexOfName("other"));
  // Setting an empty value deletes the line, so the count goes from 3 to 2.
  list.SetValues("key", "");
  EXPECT_EQ(2, list.Count());
  EXPECT_THROW(list.Strings(5), EListError);
}
