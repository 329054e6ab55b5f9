// Finding members by name in documents large enough to be indexed: after every kind of change,
// GetNode must give what a walk over the items in order gives (the first item of that name).
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "json/klvJSON.h"

using namespace klv;

namespace {

constexpr int kMembers = 40;

// Members m0..m39 (numbers), then two members named "dup" ("first", "second"); read from a text,
// or built with AddPair and renamed elements.
void Fill(TklvJSON& aDoc, bool aRead) {
  if (aRead) {
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    aDoc.Read(text + "\"dup\":\"first\",\"dup\":\"second\"}");
  } else {
    for (int i = 0; i < kMembers; ++i) aDoc.AddPair("m" + std::to_string(i), i);
    aDoc.AddElement("first")->SetName("dup");
    aDoc.AddElement("second")->SetName("dup");
  }
}

std::vector<std::string> Probes() {
  std::vector<std::string> names = {"dup", "new", "", "other", "brand", "missing"};
  for (int i = 0; i < kMembers; ++i) names.push_back("m" + std::to_string(i));
  return names;
}

// GetNode against the first item of each name found walking the items.
void ExpectFirstMatch(const TklvJSON& aDoc, const std::string& aWhere) {
  for (const std::string& aName : Probes()) {
    const TklvObjectJSON* first = nullptr;
    for (const auto& item : aDoc) {
      if (item->Name() == aName) {
        first = item.Handle().get();
        break;
      }
    }
    EXPECT_EQ(aDoc.GetNode(aName).get(), first) << aWhere << ": name \"" << aName << "\"";
  }
}

// Another document whose items are moved into the one under test.
IklvObjectJSON Foreign(const std::string& aName, const std::string& aValue) {
  auto other = TklvJSON::Create();
  return other->AddPair(aName, aValue);
}

struct ChangeCase {
  const char* Label;
  std::function<void(TklvJSON&)> Change;
  // Checked after the change, besides the first-match rule.
  std::function<void(TklvJSON&)> Check;
};

const ChangeCase kChanges[] = {
    {"add a new name", [](TklvJSON& d) { d.AddPair("new", 1); },
     [](TklvJSON& d) { EXPECT_EQ(d.GetNode("new")->AsInteger(), 1); }},
    {"add over an existing name", [](TklvJSON& d) { d.AddPair("m5", "x"); },
     [](TklvJSON& d) {
       EXPECT_EQ(d.Count(), kMembers + 2);
       EXPECT_EQ(d.GetItem(5)->AsString(), "x");
     }},
    {"add over a duplicate name", [](TklvJSON& d) { d.AddPair("dup", "y"); },
     [](TklvJSON& d) {
       EXPECT_EQ(d.GetItem(kMembers)->AsString(), "y");
       EXPECT_EQ(d.GetItem(kMembers + 1)->AsString(), "second");
     }},
    {"add an object over a name", [](TklvJSON& d) { d.AddObject("m0", "{\"a\":1}"); },
     [](TklvJSON& d) { EXPECT_EQ(d.GetNode("m0")->GetNode("a")->AsInteger(), 1); }},
    {"append elements",
     [](TklvJSON& d) {
       d.AddElement("v");
       d.AddElement(2);
       d.AddObjectElement();
     },
     [](TklvJSON& d) {
       EXPECT_EQ(d.Count(), kMembers + 5);
       EXPECT_EQ(d.GetNode("")->AsString(), "v");
     }},
    {"replace by name with another name", [](TklvJSON& d) { d.SetNode("m3", Foreign("other", "o")); },
     [](TklvJSON& d) {
       EXPECT_FALSE(d.GetNode("m3"));
       EXPECT_EQ(d.GetItem(3)->Name(), "other");
     }},
    {"replace the first duplicate by an earlier name", [](TklvJSON& d) { d.SetNode("dup", Foreign("m1", "z")); },
     [](TklvJSON& d) {
       EXPECT_EQ(d.GetNode("dup")->AsString(), "second");
       EXPECT_EQ(d.GetNode("m1")->AsInteger(), 1);
     }},
    {"replace by name with the same name", [](TklvJSON& d) { d.SetNode("m4", Foreign("m4", "s")); },
     [](TklvJSON& d) { EXPECT_EQ(d.GetNode("m4")->AsString(), "s"); }},
    {"replace by index with a name found later", [](TklvJSON& d) { d.SetItem(0, Foreign("dup", "d")); },
     [](TklvJSON& d) { EXPECT_EQ(d.GetNode("dup")->AsString(), "d"); }},
    {"replace by index with the same name", [](TklvJSON& d) { d.SetItem(2, Foreign("m2", "t")); },
     [](TklvJSON& d) { EXPECT_EQ(d.GetNode("m2")->AsString(), "t"); }},
    {"move an item within the document", [](TklvJSON& d) { d.SetItem(1, d.GetNode("m30")); },
     [](TklvJSON& d) {
       EXPECT_FALSE(d.GetNode("m1"));
       EXPECT_EQ(d.GetNode("m30").get(), d.GetItem(1).get());
     }},
    {"rename to a name found later", [](TklvJSON& d) { d.GetNode("m7")->SetName("m8"); },
     [](TklvJSON& d) {
       EXPECT_FALSE(d.GetNode("m7"));
       EXPECT_EQ(d.GetNode("m8")->AsInteger(), 7);
     }},
    {"rename to a new name", [](TklvJSON& d) { d.GetNode("m9")->SetName("brand"); },
     [](TklvJSON& d) { EXPECT_EQ(d.GetNode("brand")->AsInteger(), 9); }},
    {"rename the first duplicate", [](TklvJSON& d) { d.GetNode("dup")->SetName("other"); },
     [](TklvJSON& d) { EXPECT_EQ(d.GetNode("dup")->AsString(), "second"); }},
    {"clear", [](TklvJSON& d) { d.Clear(); }, [](TklvJSON& d) { EXPECT_FALSE(d.GetNode("m0")); }},
    {"read another text", [](TklvJSON& d) { d.Read("{\"brand\":1,\"m39\":2,\"brand\":3}"); },
     [](TklvJSON& d) { EXPECT_EQ(d.GetNode("brand")->AsInteger(), 1); }},
    {"read one of its own members",
     [](TklvJSON& d) {
       d.AddObject("m6", "{\"m1\":\"inner\"}");
       d.Read(d.GetNode("m6")->AsString());
     },
     [](TklvJSON& d) { EXPECT_EQ(d.GetNode("m1")->AsString(), "inner"); }},
};

class JSONIndex : public testing::TestWithParam<bool> {};

// Each change follows look-ups that made the index, and is followed by look-ups, then by an
// addition and look-ups again (the index must also take in what is added after the change).
TEST_P(JSONIndex, LookupsAfterEveryChangeFollowTheFirstMatchRule) {
  for (const ChangeCase& changeCase : kChanges) {
    TklvJSON doc;
    Fill(doc, GetParam());
    ExpectFirstMatch(doc, std::string(changeCase.Label) + ", before");
    changeCase.Change(doc);
    ExpectFirstMatch(doc, std::string(changeCase.Label) + ", after");
    changeCase.Check(doc);
    doc.AddPair("missing", 0);
    ExpectFirstMatch(doc, std::string(changeCase.Label) + ", then an addition");
  }
}

// Several changes in a row on one document without look-ups between them.
TEST_P(JSONIndex, ChangesInARow) {
  TklvJSON doc;
  Fill(doc, GetParam());
  ExpectFirstMatch(doc, "start");
  for (const ChangeCase& changeCase : kChanges) {
    if (std::string(changeCase.Label).starts_with("clear") || std::string(changeCase.Label).starts_with("read"))
      continue;
    changeCase.Change(doc);
  }
  ExpectFirstMatch(doc, "all changes");
}

INSTANTIATE_TEST_SUITE_P(ReadAndBuilt, JSONIndex, testing::Bool(),
                         [](const auto& aInfo) { return aInfo.param ? "Read" : "Built"; });

// Elements appended without a look-up keep their order and are written as an array.
TEST(JSONIndexElements, AppendedElementsAreNeverReplaced) {
  TklvJSON doc;
  doc.SetIsArray(true);
  doc.AddElement("a");
  doc.AddElement("a");
  doc.AddElement(int64_t{5});
  doc.AddElement(0.5);
  doc.AddElement(true);
  doc.AddElement();
  doc.AddElement("[1]");
  doc.AddArrayElement("[2]");
  doc.AddObjectElement()->JSONObject()->AddPair("k", "v");
  EXPECT_EQ(doc.Text(), "[\"a\",\"a\",5,0.5,true,null,[1],[2],{\"k\":\"v\"}]");
}

// Readers on several threads race to make the index, and to replace it after a rename.
TEST(JSONIndexThreads, ConcurrentLookupsMakeOneIndex) {
  for (int aRound = 0; aRound < 20; ++aRound) {
    TklvJSON doc;
    Fill(doc, aRound % 2 == 0);
    for (int aPhase = 0; aPhase < 2; ++aPhase) {
      if (aPhase == 1) doc.GetNode("m10")->SetName("m11");
      constexpr int kThreads = 4;
      std::latch start(kThreads);
      std::vector<std::string> seen(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          for (int i = 0; i < kMembers; ++i) {
            auto node = doc.GetNode("m" + std::to_string((i + t * 7) % kMembers));
            seen[t] += node ? node->AsString() + ',' : "-,";
          }
        });
      }
      for (auto& thread : threads) thread.join();
      ExpectFirstMatch(doc, "phase " + std::to_string(aPhase));
      for (int t = 0; t < kThreads; ++t) {
        // m10 is gone after the rename, and m11 finds the renamed item (10).
        std::string expected;
        for (int i = 0; i < kMembers; ++i) {
          const int k = (i + t * 7) % kMembers;
          expected += aPhase == 1 && k == 10 ? "-," : std::to_string(aPhase == 1 && k == 11 ? 10 : k) + ',';
        }
        EXPECT_EQ(seen[t], expected) << "round " << aRound << ", phase " << aPhase << ", thread " << t;
      }
    }
  }
}

} // namespace
