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
    std::string Text = "{";
    for (int I = 0; I < kMembers; ++I) Text += "\"m" + std::to_string(I) + "\":" + std::to_string(I) + ",";
    aDoc.Read(Text + "\"dup\":\"first\",\"dup\":\"second\"}");
  } else {
    for (int I = 0; I < kMembers; ++I) aDoc.AddPair("m" + std::to_string(I), I);
    aDoc.AddElement("first")->SetName("dup");
    aDoc.AddElement("second")->SetName("dup");
  }
}

std::vector<std::string> Probes() {
  std::vector<std::string> Names = {"dup", "new", "", "other", "brand", "missing"};
  for (int I = 0; I < kMembers; ++I) Names.push_back("m" + std::to_string(I));
  return Names;
}

// GetNode against the first item of each name found walking the items.
void ExpectFirstMatch(const TklvJSON& aDoc, const std::string& aWhere) {
  for (const std::string& Name : Probes()) {
    const TklvObjectJSON* First = nullptr;
    for (const auto& Item : aDoc) {
      if (Item->Name() == Name) {
        First = Item.Handle().get();
        break;
      }
    }
    EXPECT_EQ(aDoc.GetNode(Name).get(), First) << aWhere << ": name \"" << Name << "\"";
  }
}

// Another document whose items are moved into the one under test.
IklvObjectJSON Foreign(const std::string& aName, const std::string& aValue) {
  auto Other = TklvJSON::Create();
  return Other->AddPair(aName, aValue);
}

struct ChangeCase {
  const char* Label;
  std::function<void(TklvJSON&)> Change;
  // Checked after the change, besides the first-match rule.
  std::function<void(TklvJSON&)> Check;
};

const ChangeCase kChanges[] = {
    {"add a new name", [](TklvJSON& D) { D.AddPair("new", 1); },
     [](TklvJSON& D) { EXPECT_EQ(D.GetNode("new")->AsInteger(), 1); }},
    {"add over an existing name", [](TklvJSON& D) { D.AddPair("m5", "x"); },
     [](TklvJSON& D) {
       EXPECT_EQ(D.Count(), kMembers + 2);
       EXPECT_EQ(D.GetItem(5)->AsString(), "x");
     }},
    {"add over a duplicate name", [](TklvJSON& D) { D.AddPair("dup", "y"); },
     [](TklvJSON& D) {
       EXPECT_EQ(D.GetItem(kMembers)->AsString(), "y");
       EXPECT_EQ(D.GetItem(kMembers + 1)->AsString(), "second");
     }},
    {"add an object over a name", [](TklvJSON& D) { D.AddObject("m0", "{\"a\":1}"); },
     [](TklvJSON& D) { EXPECT_EQ(D.GetNode("m0")->GetNode("a")->AsInteger(), 1); }},
    {"append elements", [](TklvJSON& D) {
       D.AddElement("v");
       D.AddElement(2);
       D.AddObjectElement();
     },
     [](TklvJSON& D) {
       EXPECT_EQ(D.Count(), kMembers + 5);
       EXPECT_EQ(D.GetNode("")->AsString(), "v");
     }},
    {"replace by name with another name", [](TklvJSON& D) { D.SetNode("m3", Foreign("other", "o")); },
     [](TklvJSON& D) {
       EXPECT_FALSE(D.GetNode("m3"));
       EXPECT_EQ(D.GetItem(3)->Name(), "other");
     }},
    {"replace the first duplicate by an earlier name", [](TklvJSON& D) { D.SetNode("dup", Foreign("m1", "z")); },
     [](TklvJSON& D) {
       EXPECT_EQ(D.GetNode("dup")->AsString(), "second");
       EXPECT_EQ(D.GetNode("m1")->AsInteger(), 1);
     }},
    {"replace by name with the same name", [](TklvJSON& D) { D.SetNode("m4", Foreign("m4", "s")); },
     [](TklvJSON& D) { EXPECT_EQ(D.GetNode("m4")->AsString(), "s"); }},
    {"replace by index with a name found later", [](TklvJSON& D) { D.SetItem(0, Foreign("dup", "d")); },
     [](TklvJSON& D) { EXPECT_EQ(D.GetNode("dup")->AsString(), "d"); }},
    {"replace by index with the same name", [](TklvJSON& D) { D.SetItem(2, Foreign("m2", "t")); },
     [](TklvJSON& D) { EXPECT_EQ(D.GetNode("m2")->AsString(), "t"); }},
    {"move an item within the document", [](TklvJSON& D) { D.SetItem(1, D.GetNode("m30")); },
     [](TklvJSON& D) {
       EXPECT_FALSE(D.GetNode("m1"));
       EXPECT_EQ(D.GetNode("m30").get(), D.GetItem(1).get());
     }},
    {"rename to a name found later", [](TklvJSON& D) { D.GetNode("m7")->SetName("m8"); },
     [](TklvJSON& D) {
       EXPECT_FALSE(D.GetNode("m7"));
       EXPECT_EQ(D.GetNode("m8")->AsInteger(), 7);
     }},
    {"rename to a new name", [](TklvJSON& D) { D.GetNode("m9")->SetName("brand"); },
     [](TklvJSON& D) { EXPECT_EQ(D.GetNode("brand")->AsInteger(), 9); }},
    {"rename the first duplicate", [](TklvJSON& D) { D.GetNode("dup")->SetName("other"); },
     [](TklvJSON& D) { EXPECT_EQ(D.GetNode("dup")->AsString(), "second"); }},
    {"clear", [](TklvJSON& D) { D.Clear(); },
     [](TklvJSON& D) { EXPECT_FALSE(D.GetNode("m0")); }},
    {"read another text", [](TklvJSON& D) { D.Read("{\"brand\":1,\"m39\":2,\"brand\":3}"); },
     [](TklvJSON& D) { EXPECT_EQ(D.GetNode("brand")->AsInteger(), 1); }},
    {"read one of its own members", [](TklvJSON& D) {
       D.AddObject("m6", "{\"m1\":\"inner\"}");
       D.Read(D.GetNode("m6")->AsString());
     },
     [](TklvJSON& D) { EXPECT_EQ(D.GetNode("m1")->AsString(), "inner"); }},
};

class JSONIndex : public testing::TestWithParam<bool> {};

// Each change follows look-ups that made the index, and is followed by look-ups, then by an
// addition and look-ups again (the index must also take in what is added after the change).
TEST_P(JSONIndex, LookupsAfterEveryChangeFollowTheFirstMatchRule) {
  for (const ChangeCase& Case : kChanges) {
    TklvJSON Doc;
    Fill(Doc, GetParam());
    ExpectFirstMatch(Doc, std::string(Case.Label) + ", before");
    Case.Change(Doc);
    ExpectFirstMatch(Doc, std::string(Case.Label) + ", after");
    Case.Check(Doc);
    Doc.AddPair("missing", 0);
    ExpectFirstMatch(Doc, std::string(Case.Label) + ", then an addition");
  }
}

// Several changes in a row on one document without look-ups between them.
TEST_P(JSONIndex, ChangesInARow) {
  TklvJSON Doc;
  Fill(Doc, GetParam());
  ExpectFirstMatch(Doc, "start");
  for (const ChangeCase& Case : kChanges) {
    if (std::string(Case.Label).starts_with("clear") || std::string(Case.Label).starts_with("read")) continue;
    Case.Change(Doc);
  }
  ExpectFirstMatch(Doc, "all changes");
}

INSTANTIATE_TEST_SUITE_P(ReadAndBuilt, JSONIndex, testing::Bool(),
                         [](const auto& aInfo) { return aInfo.param ? "Read" : "Built"; });

// Elements appended without a look-up keep their order and are written as an array.
TEST(JSONIndexElements, AppendedElementsAreNeverReplaced) {
  TklvJSON Doc;
  Doc.SetIsArray(true);
  Doc.AddElement("a");
  Doc.AddElement("a");
  Doc.AddElement(int64_t{5});
  Doc.AddElement(0.5);
  Doc.AddElement(true);
  Doc.AddElement();
  Doc.AddElement("[1]");
  Doc.AddArrayElement("[2]");
  Doc.AddObjectElement()->JSONObject()->AddPair("k", "v");
  EXPECT_EQ(Doc.Text(), "[\"a\",\"a\",5,0.5,true,null,[1],[2],{\"k\":\"v\"}]");
}

// Readers on several threads race to make the index, and to replace it after a rename.
TEST(JSONIndexThreads, ConcurrentLookupsMakeOneIndex) {
  for (int Round = 0; Round < 20; ++Round) {
    TklvJSON Doc;
    Fill(Doc, Round % 2 == 0);
    for (int Phase = 0; Phase < 2; ++Phase) {
      if (Phase == 1) Doc.GetNode("m10")->SetName("m11");
      constexpr int kThreads = 4;
      std::latch Start(kThreads);
      std::vector<std::string> Seen(kThreads);
      std::vector<std::thread> Threads;
      for (int T = 0; T < kThreads; ++T) {
        Threads.emplace_back([&, T] {
          Start.arrive_and_wait();
          for (int I = 0; I < kMembers; ++I) {
            auto Node = Doc.GetNode("m" + std::to_string((I + T * 7) % kMembers));
            Seen[T] += Node ? Node->AsString() + ',' : "-,";
          }
        });
      }
      for (auto& Thread : Threads) Thread.join();
      ExpectFirstMatch(Doc, "phase " + std::to_string(Phase));
      for (int T = 0; T < kThreads; ++T) {
        // m10 is gone after the rename, and m11 finds the renamed item (10).
        std::string Expected;
        for (int I = 0; I < kMembers; ++I) {
          const int K = (I + T * 7) % kMembers;
          Expected += Phase == 1 && K == 10 ? "-," : std::to_string(Phase == 1 && K == 11 ? 10 : K) + ',';
        }
        EXPECT_EQ(Seen[T], Expected) << "round " << Round << ", phase " << Phase << ", thread " << T;
      }
    }
  }
}

} // namespace
