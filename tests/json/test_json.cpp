#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/klvJSON.h"

using namespace klv;

namespace {

std::string ReadAndWrite(std::string_view aText) {
  TklvJSON Doc;
  Doc.Read(aText);
  return Doc.Text();
}

// Asks every item of aDoc and below for itself, so that all of them exist as items.
void Walk(const TklvJSON& aDoc) {
  for (int I = 0; I < aDoc.Count(); ++I)
    if (auto Nested = aDoc.GetItem(I)->NestedJSON()) Walk(*Nested);
}

struct TextCase {
  const char* Name;
  std::string Input;
  std::string Written;
};

void PrintTo(const TextCase& C, std::ostream* Os) { *Os << C.Name; }

} // namespace

// Reading a text and writing it back: the lenient grammar, raw strings and numbers, and faults
// that end the parse while keeping what came before.
class JSONReadWrite : public testing::TestWithParam<TextCase> {};

TEST_P(JSONReadWrite, WritesBackWhatWasRead) {
  EXPECT_EQ(ReadAndWrite(GetParam().Input), GetParam().Written);
  // The same once every item has been asked for.
  TklvJSON Doc(GetParam().Input);
  Walk(Doc);
  EXPECT_EQ(Doc.Text(), GetParam().Written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONReadWrite,
    testing::Values(
        TextCase{"BlankBeforeArrayIsNoArray", " [1,2]", "{}"},
        TextCase{"BlanksBeforeObject", "  {\"a\":1}", "{\"a\":1}"},
        TextCase{"ArrayAtFirstCharacter", "[1,\"x\",{},[]]", "[1,\"x\",{},[]]"},
        TextCase{"OptionalAndTrailingCommas", "{\"a\":1 \"b\":2,}", "{\"a\":1,\"b\":2}"},
        TextCase{"TrailingCommaInArray", "[1,2,]", "[1,2]"},
        TextCase{"UpperCaseLiterals", "{\"flag\":TRUE,\"x\":Null,\"f\":fAlSe}", "{\"flag\":true,\"x\":null,\"f\":false}"},
        TextCase{"RawEscapedQuote", "{\"a\":\"x\\\"y\"}", "{\"a\":\"x\\\"y\"}"},
        TextCase{"RawBackslashBeforeBlankAndClose", "{\"p\":\"C:\\\\\" \n}", "{\"p\":\"C:\\\\\"}"},
        TextCase{"RawUnicodeEscapeAndName", "{\"\\u00e9\\n\":\"\\uD83D\\uDE00\"}", "{\"\\u00e9\\n\":\"\\uD83D\\uDE00\"}"},
        TextCase{"NumberSourceText", "{\"n\":+1.50e+3,\"z\":007,\"m\":-0.0E-0}", "{\"n\":+1.50e+3,\"z\":007,\"m\":-0.0E-0}"},
        TextCase{"NumberWithoutFractionDigits", "{\"a\":0,\"b\":1.}", "{\"a\":0}"},
        TextCase{"NumberWithoutIntegerDigits", "{\"a\":0,\"b\":.5}", "{\"a\":0}"},
        TextCase{"CommentLineBetweenMembers", "{\"a\":1,\n# note: \"c\":3\n \"b\":2 # end\n}", "{\"a\":1,\"b\":2}"},
        TextCase{"FaultKeepsEarlierItems", "{\"a\":1,\"b\":tru}", "{\"a\":1}"},
        TextCase{"FaultInNestedKeepsNested", "{\"a\":1,\"b\":{\"c\":[1,2,x],\"d\":2},\"e\":3}",
                 "{\"a\":1,\"b\":{\"c\":[1,2]}}"},
        TextCase{"DoubleComma", "{\"a\":1,,\"b\":2}", "{\"a\":1}"},
        TextCase{"VerticalTabIsNoBlank", "{\"a\":1,\v\"b\":2}", "{\"a\":1}"},
        TextCase{"UnquotedKey", "{a:1}", "{}"},
        TextCase{"TopLevelScalar", "\"text\"", "{}"},
        TextCase{"EmptyText", "", "{}"},
        TextCase{"TextAfterCloseIgnored", "{\"a\":1} {\"b\":2}", "{\"a\":1}"},
        TextCase{"DuplicateNamesKept", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
        TextCase{"EmptyNameArrayMember", "{\"\":[1],\"\":{}}", "{\"\":[1],\"\":{}}"},
        // The text ends inside a token: nothing is read past its end.
        TextCase{"EndsInsideString", "{\"a\":1,\"b\":\"abc", "{\"a\":1}"},
        TextCase{"EndsAfterBackslash", "{\"a\":1,\"b\":\"abc\\", "{\"a\":1}"},
        TextCase{"EndsInsideUnicodeEscape", "{\"a\":1,\"b\":\"\\u12", "{\"a\":1}"},
        TextCase{"ShortUnicodeEscapeSwallowsQuote", "{\"a\":1,\"b\":\"\\u1\"}", "{\"a\":1}"},
        TextCase{"EndsInsideNumber", "{\"a\":1,\"b\":-", "{\"a\":1}"},
        TextCase{"EndsInsideExponent", "{\"a\":1,\"b\":1e", "{\"a\":1}"},
        TextCase{"EndsAfterNumber", "{\"a\":1,\"b\":12", "{\"a\":1,\"b\":12}"},
        TextCase{"EndsInsideLiteral", "{\"a\":1,\"b\":fals", "{\"a\":1}"},
        TextCase{"EndsInsideKey", "{\"a\":1,\"b", "{\"a\":1}"},
        TextCase{"EndsInsideArray", "[1,[2,", "[1,[2]]"},
        TextCase{"EndsInComment", "{\"a\":1 # no line feed", "{\"a\":1}"}),
    [](const testing::TestParamInfo<TextCase>& I) { return std::string(I.param.Name); });

TEST(JSONRead, NestingDeeperThanTheBoundEndsTheParse) {
  const std::string Deepest = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(ReadAndWrite(Deepest), Deepest);

  // One level more: the parse ends at the too-deep array, keeping the 512 levels above it.
  EXPECT_EQ(ReadAndWrite("[" + Deepest + "]"), Deepest);

  // Members before the fault stay, members after it are not read; hostile depth does not crash.
  TklvJSON Doc;
  Doc.Read("{\"a\":1,\"b\":" + std::string(200000, '[') + ",\"c\":2}");
  ASSERT_EQ(Doc.Count(), 2);
  EXPECT_EQ(Doc.GetItem(0)->Name(), "a");
  EXPECT_EQ(Doc.GetItem(1)->Name(), "b");
  EXPECT_EQ(Doc.GetNode("c"), nullptr);
  std::string DeepObject;
  for (int I = 0; I < 200000; ++I) DeepObject += "{\"a\":";
  Doc.Read(DeepObject + "1" + std::string(200000, '}'));
  EXPECT_EQ(Doc.Count(), 1);
}

TEST(JSONRead, ItemsCarryKindNameAndRawValue) {
  TklvJSON Doc("{\"s\":\"a\\tb\",\"n\":-1.5e3,\"t\":True,\"z\":NULL,\"o\":{\"k\":[1,{\"x\":2}]}}");
  struct Expect {
    const char* Name;
    TklvJSONtype Type;
    std::string Value;
  };
  const Expect Items[] = {{"s", TklvJSONtype::klvJSONString, "a\\tb"},
                          {"n", TklvJSONtype::klvJSONNumber, "-1.5e3"},
                          {"t", TklvJSONtype::klvJSONBoolean, "true"},
                          {"z", TklvJSONtype::klvJSONNull, "null"},
                          {"o", TklvJSONtype::klvJSONObject, "{\"k\":[1,{\"x\":2}]}"}};
  ASSERT_EQ(Doc.Count(), 5);
  int I = 0;
  for (const IklvObjectJSON& Item : Doc) {
    SCOPED_TRACE(Items[I].Name);
    EXPECT_EQ(Item->Name(), Items[I].Name);
    EXPECT_EQ(Item->JSONType(), Items[I].Type);
    EXPECT_EQ(Item->AsString(), Items[I].Value);
    ++I;
  }
  // Chained access into nested documents; array elements have empty names.
  IklvJSON K = Doc.GetNode("o")->GetNode("k")->JSONObject();
  EXPECT_TRUE(K->IsArray());
  ASSERT_EQ(K->Count(), 2);
  EXPECT_EQ(K->GetItem(0)->Name(), "");
  EXPECT_EQ(K->GetItem(1)->GetNode("x")->AsInteger(), 2);
  EXPECT_EQ(Doc.GetNode("n")->AsDouble(), -1500.0);
  EXPECT_EQ(Doc.GetNode("S"), nullptr);  // names are case-sensitive
  EXPECT_EQ(Doc.GetItem(5), nullptr);
  EXPECT_EQ(Doc.GetItem(-1), nullptr);
}

TEST(JSONRead, ReadReplacesContentsAndDecidesArrayness) {
  TklvJSON Doc("[1,2]");
  EXPECT_TRUE(Doc.IsArray());
  Doc.Read("{\"a\":1}");
  EXPECT_FALSE(Doc.IsArray());
  EXPECT_EQ(Doc.Count(), 1);
  Doc.SetIsArray(true);
  Doc.Clear();
  EXPECT_TRUE(Doc.IsArray());  // Clear leaves IsArray as it is
  EXPECT_EQ(Doc.Text(), "[]");
}

// Values converted the way callers read replies: a parsed number is its source text.
TEST(JSONValue, Conversions) {
  TklvJSON Doc("{\"expires_in\":3600,\"big\":9007199254740993,\"f\":+1.50e+3,\"h\":2.5,\"b\":false,\"s\":\"x\"}");
  EXPECT_EQ(Doc.GetNode("expires_in")->AsInteger() / 2, 1800);
  EXPECT_EQ(Doc.GetNode("big")->AsInt64(), 9007199254740993);
  EXPECT_EQ(Doc.GetNode("f")->AsDouble(), 1500.0);
  EXPECT_EQ(Doc.GetNode("f")->AsInteger(), 1500);
  EXPECT_EQ(Doc.GetNode("h")->AsInteger(), 2);  // halves round to even
  EXPECT_FALSE(Doc.GetNode("b")->AsBoolean());
  EXPECT_THROW(Doc.GetNode("s")->AsInteger(), EConvertError);
  EXPECT_THROW(Doc.GetNode("big")->AsInteger(), EConvertError);
  EXPECT_EQ(TklvJSONValue().AsString(), "");
  EXPECT_EQ(TklvJSONValue().AsInteger(), 0);
  EXPECT_EQ(TklvJSONValue(int64_t{-5}).AsString(), "-5");
  EXPECT_EQ(TklvJSONValue(true).AsString(), "true");
  EXPECT_EQ(TklvJSONValue(0.25).AsString(), "0.25");
  EXPECT_TRUE(TklvJSONValue("TRUE").AsBoolean());
}

// Numbers beyond a double's range: too small gives zero of its sign, as strtod does; too large
// cannot be converted.
TEST(JSONValue, NumbersBeyondTheDoubleRange) {
  struct TCase {
    const char* Text;
    bool Converts;
    double Value;
    bool Negative;
  };
  for (const TCase& c : {TCase{"1e-400", true, 0.0, false}, TCase{"-1e-400", true, 0.0, true},
                         TCase{"+0.00012e-330", true, 0.0, false}, TCase{"2e-324", true, 0.0, false},
                         TCase{"1e-310", true, 1e-310, false}, TCase{"1e400", false, 0, false},
                         TCase{"-1e400", false, 0, false}, TCase{"10000e-310", true, 1e-306, false}}) {
    SCOPED_TRACE(c.Text);
    TklvJSON Doc(std::string("{\"n\":") + c.Text + "}");
    IklvObjectJSON N = Doc.GetNode("n");
    ASSERT_NE(N, nullptr);
    if (!c.Converts) {
      EXPECT_THROW(N->AsDouble(), EConvertError);
      EXPECT_THROW(N->AsInt64(), EConvertError);
      continue;
    }
    EXPECT_EQ(N->AsDouble(), c.Value);
    EXPECT_EQ(std::signbit(N->AsDouble()), c.Negative);
    EXPECT_EQ(N->AsInt64(), 0);
    EXPECT_EQ(N->AsBoolean(), c.Value != 0);
    EXPECT_EQ(Doc.Text(), std::string("{\"n\":") + c.Text + "}");  // the text itself is kept
  }
}

// Number texts convert to the correctly rounded double: the same bits as the standard conversion,
// for texts near the limits of the quick exact path (19 significant digits, 2^53, powers of ten
// up to 22) and beyond them, with leading zeros, signs and exponents.
TEST(JSONValue, NumberTextsConvertToTheNearestDouble) {
  std::vector<std::string> Texts = {"0",       "-0",        "0.0",        "-0.0e5",   "9007199254740992",
                                    "9007199254740993", "18446744073709551615", "1234567890123456789",
                                    "12345678901234567890", "0.1",     "1e22",  "1e23",        "-1e-22",
                                    "1e-23",   "0.000001234e-10", "123456.789", "4.9e-324", "1.7976931348623157e308",
                                    "00012.5", "1E+2",      "2.5e0022",   "1e0000"};
  uint64_t State = 42;
  auto Next = [&] {
    State = State * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(State >> 33);
  };
  for (int I = 0; I < 20000; ++I) {
    std::string T = Next() % 2 ? "-" : "";
    const int Whole = 1 + static_cast<int>(Next() % 12), Fraction = static_cast<int>(Next() % 12);
    for (int D = 0; D < Whole; ++D) T += static_cast<char>('0' + Next() % 10);
    if (Fraction) T += '.';
    for (int D = 0; D < Fraction; ++D) T += static_cast<char>('0' + Next() % 10);
    if (Next() % 3 == 0) T += "e" + std::to_string(static_cast<int>(Next() % 61) - 30);
    Texts.push_back(T);
  }
  for (const std::string& T : Texts) {
    double Expected = 0;
    std::from_chars(T.data(), T.data() + T.size(), Expected);
    const double Got = TklvJSONValue(T).AsDouble();
    EXPECT_EQ(std::memcmp(&Got, &Expected, sizeof(double)), 0) << T << ": " << Got << " != " << Expected;
  }
}

// Unsigned 64-bit values keep their value also above the signed range.
TEST(JSONWrite, UnsignedSixtyFourBitNumbers) {
  struct TCase {
    uint64_t Value;
    const char* Text;
  };
  for (const TCase& c : {TCase{UINT64_MAX, "18446744073709551615"}, TCase{uint64_t{1} << 63, "9223372036854775808"},
                         TCase{INT64_MAX, "9223372036854775807"}, TCase{0, "0"}}) {
    SCOPED_TRACE(c.Text);
    TklvJSON Doc;
    IklvObjectJSON Item = Doc.AddPair("u", c.Value);
    Doc.AddPair("ull", static_cast<unsigned long long>(c.Value));
    Doc.AddPair("v", 0)->SetValue(c.Value);
    EXPECT_EQ(Item->JSONType(), TklvJSONtype::klvJSONNumber);
    EXPECT_EQ(Doc.Text(), std::string("{\"u\":") + c.Text + ",\"ull\":" + c.Text + ",\"v\":" + c.Text + "}");
    EXPECT_EQ(Item->AsString(), c.Text);
    EXPECT_EQ(Item->AsDouble(), static_cast<double>(c.Value));
    if (c.Value > uint64_t{INT64_MAX})
      EXPECT_THROW(Item->AsInt64(), EConvertError);
    else
      EXPECT_EQ(static_cast<uint64_t>(Item->AsInt64()), c.Value);
  }
}

TEST(JSONWrite, EmptyDocuments) {
  TklvJSON Doc;
  EXPECT_EQ(Doc.Text(), "{}");
  Doc.SetIsArray(true);
  EXPECT_EQ(Doc.Text(), "[]");
}

TEST(JSONWrite, AddPairKinds) {
  TklvJSON Doc;
  Doc.AddPair("s", "plain");
  Doc.AddPair("lit", "\"already quoted\"");
  Doc.AddPair("raw", "[1,2]");
  Doc.AddPair("rawobj", "{\"k\":true}");
  Doc.AddPair("i", 42);
  Doc.AddPair("i64", int64_t{9007199254740993});
  Doc.AddPair("u", size_t{7});
  Doc.AddPair("d", 0.5);
  Doc.AddPair("t", true);
  Doc.AddPair("f", false);
  Doc.AddPair("n");
  Doc.AddObject("o", "{\"a\":1}");
  Doc.AddObject("eo");
  Doc.AddArray("a", "[1,\"x\"]");
  Doc.AddArray("ea");
  EXPECT_EQ(Doc.Text(),
            "{\"s\":\"plain\",\"lit\":\"already quoted\",\"raw\":[1,2],\"rawobj\":{\"k\":true},\"i\":42,"
            "\"i64\":9007199254740993,\"u\":7,\"d\":0.5,\"t\":true,\"f\":false,\"n\":null,\"o\":{\"a\":1},"
            "\"eo\":{},\"a\":[1,\"x\"],\"ea\":[]}");
  EXPECT_FALSE(Doc.GetNode("raw")->Quoted());
  EXPECT_TRUE(Doc.GetNode("lit")->Quoted());
  EXPECT_EQ(Doc.GetNode("t")->AsString(), "true");
}

// The same on members added and on members read (whose values are the text read until changed).
TEST(JSONWrite, AddPairOnExistingNameReplacesInPlace) {
  for (const bool Read : {false, true}) {
    SCOPED_TRACE(Read ? "read" : "added");
    TklvJSON Doc;
    if (Read) {
      Doc.Read("{\"a\":\"x\",\"b\":1,\"c\":true}");
    } else {
      Doc.AddPair("a", "x");
      Doc.AddPair("b", 1);
      Doc.AddPair("c", true);
    }
    IklvObjectJSON Kept = Doc.GetNode("a");
    EXPECT_EQ(Doc.AddPair("a", "y"), Kept);  // the same item comes back
    EXPECT_EQ(Kept->AsString(), "y");
    Doc.AddPair("b", "[3]");                  // a number member becomes raw JSON
    Doc.AddPair("a", 2.5);
    Doc.GetNode("c")->SetValue(std::string("false"));
    EXPECT_EQ(Doc.Count(), 3);
    EXPECT_EQ(Doc.Text(), "{\"a\":2.5,\"b\":[3],\"c\":false}");
    EXPECT_EQ(Kept->TextView(), "");          // a number given as a number holds no text
    EXPECT_FALSE(Doc.GetNode("c")->AsBoolean());
    Doc.AddObject("b", "{\"c\":1}");
    Doc.AddPair("a", "text");
    EXPECT_EQ(Doc.Text(), "{\"a\":\"text\",\"b\":{\"c\":1},\"c\":false}");
  }
}

TEST(JSONWrite, BuildingArraysOfObjects) {
  TklvJSON Doc;
  Doc.AddPair("model", "\"gpt\"");
  IklvJSON Messages = Doc.AddArray("messages")->JSONObject();
  // Array elements are added under names of their own, which an array does not write.
  for (int I = 0; I < 2; ++I) {
    IklvJSON Message = Messages->AddObject(std::to_string(I))->JSONObject();
    Message->AddPair("role", "user");
    Message->AddPair("content", "m" + std::to_string(I));
  }
  Messages->AddArray("2", "[true]");  // a nested array element is written without its name
  EXPECT_EQ(Doc.Text(),
            "{\"model\":\"gpt\",\"messages\":[{\"role\":\"user\",\"content\":\"m0\"},"
            "{\"role\":\"user\",\"content\":\"m1\"},[true]]}");
  // Reading an array item's value marks its nested document as an array.
  EXPECT_FALSE(Messages->IsArray());
  EXPECT_EQ(Doc.GetNode("messages")->AsString().front(), '[');
  EXPECT_TRUE(Messages->IsArray());
}

TEST(JSONWrite, ItemsThatWriteNothingLeaveNoStrayComma) {
  TklvJSON Doc("{\"a\":1,\"b\":2,\"c\":3}");
  Doc.GetItem(0)->SetJSONType(TklvJSONtype::klvJSONUndefined);
  EXPECT_EQ(Doc.Text(), "{\"b\":2,\"c\":3}");
  Doc.GetItem(2)->SetJSONType(TklvJSONtype::klvJSONUndefined);
  EXPECT_EQ(Doc.Text(), "{\"b\":2}");
  // A raw value that ends with a comma gets no second comma after it.
  TklvJSON Raw;
  Raw.AddPair("a", "[1,");
  Raw.AddPair("b", 2);
  EXPECT_EQ(Raw.Text(), "{\"a\":[1,\"b\":2}");
}

TEST(JSONWrite, EscapeStringsEscapesNamesAndValues) {
  TklvJSON Doc;
  Doc.SetEscapeStrings(true);
  Doc.AddPair("n\xC3\xA9", "a\"/\\\b\t\n\f\r\x01\x7F\xE2\x82\xAC");
  EXPECT_EQ(Doc.Text(), "{\"n\\u00E9\":\"a\\\"\\/\\\\\\b\\t\\n\\f\\r\\u0001\x7F\\u20AC\"}");
  Doc.AddPair("n\xC3\xA9", 1);  // the same member, found by its escaped name
  EXPECT_EQ(Doc.Text(), "{\"n\\u00E9\":1}");
}

TEST(JSONWrite, NumbersInGeneralFormat) {
  struct Case {
    double Value;
    const char* Text;
  };
  const Case Cases[] = {{1, "1"},
                        {0.5, "0.5"},
                        {-0.5, "-0.5"},
                        {0.0001, "0.0001"},
                        {0.00001, "1E-5"},
                        {1e15, "1E15"},
                        {999999999999999, "999999999999999"},
                        {1.5e20, "1.5E20"},
                        {-2.5e-7, "-2.5E-7"},
                        {1.0 / 3, "0.333333333333333"},
                        {0.1 + 0.2, "0.3"},
                        {123456789012345678.0, "1.23456789012346E17"},
                        {1e100, "1E100"},
                        {0, "0"},
                        {NAN, "null"},
                        {INFINITY, "null"}};
  for (const Case& C : Cases) {
    TklvJSON Doc;
    Doc.AddPair("v", C.Value);
    EXPECT_EQ(Doc.Text(), std::string("{\"v\":") + C.Text + "}") << C.Text;
  }
}

namespace {
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};
} // namespace

TEST(JSONWrite, NumbersIgnoreTheLocale) {
  const std::string OldC = std::setlocale(LC_ALL, nullptr);
  const std::locale OldCpp;
  const bool HaveGerman = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  if (HaveGerman) {
    ASSERT_EQ(*std::localeconv()->decimal_point, ',');
  }
  std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));

  TklvJSON Doc;
  Doc.AddPair("d", 0.5);
  Doc.AddPair("e", 1.5e20);
  const std::string Written = Doc.Text();
  const double Read = TklvJSON("{\"x\":0.25}").GetNode("x")->AsDouble();

  std::locale::global(OldCpp);
  std::setlocale(LC_ALL, OldC.c_str());
  EXPECT_EQ(Written, "{\"d\":0.5,\"e\":1.5E20}");
  EXPECT_EQ(Read, 0.25);
  if (!HaveGerman) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed; checked the C++ locale only";
}

// Handles keep items and nested documents alive on their own.
TEST(JSONOwnership, HandlesOutliveTheirOwners) {
  IklvObjectJSON Item;
  IklvJSON Nested;
  {
    TklvJSON Doc("{\"a\":\"x\",\"o\":{\"b\":[1,2]}}");
    Item = Doc.GetNode("a");
    IklvObjectJSON O = Doc.GetNode("o");
    Nested = O->JSONObject();
    O->Clear();  // the item drops its nested document
    EXPECT_EQ(O->Count(), 0);
    Doc.Read("{}");  // the document drops its items
  }
  EXPECT_EQ(Item->AsString(), "x");
  EXPECT_EQ(Nested->Text(), "{\"b\":[1,2]}");

  // An item moved into another document is shared, not copied.
  TklvJSON Other("{\"z\":0}");
  Other.SetNode("z", Item);
  Other.SetItem(5, Item);    // out of range: ignored
  Other.SetNode("q", Item);  // unknown name: ignored
  Item->SetValue(std::string("y"));
  EXPECT_EQ(Other.Text(), "{\"a\":\"y\"}");
}

// A built document's items, nested documents and string values share its memory: handles keep
// them after the document is gone, and a value changed in place (by adding the name again, or
// through the handle) reads back as set last, on every road.
TEST(JSONOwnership, BuiltItemsOutliveTheirDocumentAndTakeChanges) {
  IklvObjectJSON Text, Raw, Number;
  IklvJSON Nested;
  std::weak_ptr<TklvJSON> Watch;
  {
    auto Doc = TklvJSON::Create();
    Watch = Doc;
    Doc->SetEscapeStrings(true);
    Text = Doc->AddPair("text", "caf\u00e9 \"quoted\", long enough not to fit a string object");
    EXPECT_EQ(Text->TextView(), "caf\\u00E9 \\\"quoted\\\", long enough not to fit a string object");
    Raw = Doc->AddPair("raw", "[1,2]");
    Number = Doc->AddPair("n", 1);
    Nested = Doc->AddObject("o")->JSONObject();
    Nested->AddPair("s", "");
    Nested->AddArray("a")->JSONObject()->AddElement("x");
    Doc->AddPair("text", "replaced");
    Doc->AddPair("text", "again");
    Doc->AddPair("n", "now text");
    EXPECT_EQ(Doc->Text(), "{\"text\":\"again\",\"raw\":[1,2],\"n\":\"now text\",\"o\":{\"s\":\"\",\"a\":[\"x\"]}}");
  }
  EXPECT_TRUE(Watch.expired());
  EXPECT_EQ(Text->AsString(), "again");
  EXPECT_EQ(Text->Value(), TklvJSONValue("again"));
  EXPECT_FALSE(Raw->Quoted());
  EXPECT_EQ(Raw->AsString(), "[1,2]");
  EXPECT_EQ(Number->JSONType(), TklvJSONtype::klvJSONString);
  EXPECT_EQ(Nested->Text(), "{\"s\":\"\",\"a\":[\"x\"]}");
  EXPECT_EQ(Nested->GetNode("s")->Value(), TklvJSONValue(""));
  Text->SetValue(std::string("set"));
  EXPECT_EQ(Text->TextView(), "set");
  Number->SetValue(12);
  EXPECT_EQ(Number->AsString(), "12");
}

// A deeply nested built document is freed without recursing through its levels, and a handle to
// its deepest document keeps that one usable after the rest is dropped.
TEST(JSONOwnership, DeeplyNestedBuiltDocumentsAreFreedFlat) {
  IklvJSON Deepest;
  {
    TklvJSON Doc;
    IklvJSON Level = Doc.AddObject("n")->JSONObject();
    for (int I = 0; I < 200000; ++I) Level = Level->AddObject("n")->JSONObject();
    Deepest = Level;
  }
  Deepest->AddPair("end", true);
  EXPECT_EQ(Deepest->Text(), "{\"end\":true}");
}

namespace {

// Everything an item read gives, one line; a conversion that fails shows as "!".
template <typename TItem>
std::string Describe(const TItem& aItem) {
  auto Try = [](auto aRead) {
    try {
      std::ostringstream S;
      S.precision(17);  // every bit of a double
      S << aRead();
      return S.str();
    } catch (const EConvertError&) {
      return std::string("!");
    } catch (const EklvJSONError&) {
      return std::string("!");
    }
  };
  std::string Buffer = "earlier contents";
  return std::string(aItem->Name()) + '|' + std::to_string(static_cast<int>(aItem->JSONType())) + '|' +
         std::string(aItem->TextView()) + '|' + aItem->AsString() + '|' + aItem->Value().AsString() + '|' +
         std::to_string(aItem->Count()) + '|' + (aItem->NestedJSON() ? "nested|" : "-|") +
         Try([&] { return aItem->AsInteger(); }) + '|' + Try([&] { return aItem->AsInt64(); }) + '|' +
         Try([&] { return aItem->AsDouble(); }) + '|' + Try([&] { return aItem->AsBoolean(); }) + '|' +
         Try([&] { return aItem->DecodedString(Buffer); }) + '|' + (aItem->Quoted() ? "q" : "u") +
         (aItem->IsNull() ? "n" : "");
}

} // namespace

// Iteration reads the items as recorded until the document builds them; what it reads is what
// the built items give, before and after the build, and what handles give.
TEST(JSONIteration, ReadsRecordedItemsAsTheirHandlesDo) {
  const std::string Text =
      "{\"s\":\"a\\tb\",\"i\":42,\"big\":9223372036854775808,\"f\":-1.5e3,\"t\":true,\"F\":false,"
      "\"z\":null,\"w\":\"word\",\"bad\":\"x\\q\",\"n\":\" 12 \",\"o\":{\"k\":[1,{\"x\":2}]},\"a\":[true,\"1\"],\"e\":{},"
      "\"numbers\":[1.5,-0.0,0.1,1e400,1e-400,12345678901234567890,9007199254740993,+5,1E2,-7,0.000001234e-10,3e22,2e23]}";
  // Every item, nested ones included.
  std::function<std::string(const TklvJSON&, bool)> Walk = [&](const TklvJSON& aDoc, bool aHandles) {
    std::string Out;
    for (const auto& Item : aDoc) {
      Out += aHandles ? Describe(IklvObjectJSON(Item)) : Describe(Item);
      Out += '\n';
      if (auto Nested = Item->NestedJSON()) Out += Walk(*Nested, aHandles);
    }
    return Out;
  };
  const TklvJSON Doc(Text);
  const std::string Recorded = Walk(Doc, false);
  EXPECT_EQ(Doc.Text(), Text);  // reading through iteration changed nothing
  EXPECT_EQ(Walk(Doc, true), Recorded);   // handles build the items
  EXPECT_EQ(Walk(Doc, false), Recorded);  // iteration over built items
  EXPECT_NE(Recorded.find("s|3|a\\tb|a\\tb|a\\tb|0|-|!|!|!|!|a\tb|q\n"), std::string::npos) << Recorded;
  EXPECT_NE(Recorded.find("n|3| 12 | 12 | 12 |0|-|12|12|12|1| 12 |q\n"), std::string::npos) << Recorded;
  EXPECT_NE(Recorded.find("bad|3|x\\q|x\\q|x\\q|0|-|!|!|!|!|!|q\n"), std::string::npos) << Recorded;
  EXPECT_NE(Recorded.find("o|1||{\"k\":[1,{\"x\":2}]}|{\"k\":[1,{\"x\":2}]}|1|nested|!|!|!|!||q\n"), std::string::npos)
      << Recorded;
  EXPECT_NE(Recorded.find("big|4|9223372036854775808|9223372036854775808|9223372036854775808|0|-|!|!|"),
            std::string::npos)
      << Recorded;
}

// A handle taken during iteration keeps its item alive after the document is gone, and a change
// made through it is what the rest of the loop reads.
TEST(JSONIteration, HandlesTakenWhileIteratingKeepAndChangeTheirItems) {
  IklvObjectJSON Kept;
  std::string Seen;
  {
    auto Doc = TklvJSON::Create("{\"a\":\"x\",\"b\":{\"c\":[1,2]},\"d\":\"y\"}");
    for (const auto& Item : *Doc) {
      if (Item->Name() == "a") {
        Kept = Item;
        Kept->SetValue(std::string("changed"));
      }
      Seen += Item->AsString() + ';';
    }
  }
  EXPECT_EQ(Seen, "changed;{\"c\":[1,2]};y;");
  EXPECT_EQ(Kept->AsString(), "changed");

  // An array item's text is an array's, also after its nested document was unmarked, as a built
  // item's is (which marks it again).
  TklvJSON Doc("{\"l\":[1,2]}");
  (*Doc.begin())->NestedJSON()->SetIsArray(false);
  EXPECT_EQ((*Doc.begin())->AsString(), "[1,2]");
  EXPECT_EQ(Doc.GetNode("l")->AsString(), "[1,2]");
}

// Items read from one text share their memory; handles to any of them keep it, and moving items
// around inside the document they came from keeps nothing alive for ever (the sanitizer build
// reports such leaks).
TEST(JSONOwnership, ItemsOfOneReadShareTheirMemory) {
  IklvJSON Inner;
  IklvObjectJSON Deep;
  {
    auto Doc = TklvJSON::Create("{\"a\":{\"b\":{\"c\":[1,{\"d\":\"x\"}]}},\"e\":2}");
    Inner = Doc->GetNode("a")->GetNode("b")->JSONObject();  // nothing below "b" asked for yet
    Deep = Doc->GetNode("a")->GetNode("b")->GetNode("c");
  }
  EXPECT_EQ(Inner->Text(), "{\"c\":[1,{\"d\":\"x\"}]}");
  EXPECT_EQ(Deep->GetItem(1)->GetNode("d")->AsString(), "x");

  TklvJSON Doc("{\"a\":[1,2],\"o\":{\"b\":true},\"s\":\"t\"}");
  IklvObjectJSON A = Doc.GetNode("a"), O = Doc.GetNode("o"), S = Doc.GetNode("s");
  O->SetItem(0, S);                   // an item into a nested document of its read
  A->SetJSONObject(O->JSONObject());  // a nested document into another item of its read
  Doc.SetItem(2, A->GetItem(0));      // an item back into the document it was read into
  EXPECT_EQ(Doc.Text(), "{\"a\":[\"t\"],\"o\":{\"s\":\"t\"},\"s\":\"t\"}");
  std::string Names;
  for (const auto& Item : Doc) Names += Item->Name();
  EXPECT_EQ(Names, "aos");
}

// A text handed in that lies in the document's own memory: the item's stored text, an item of
// the nested document being replaced, an item of the document being read again. It is taken
// before anything it lies in is dropped (the sanitizer build reports a read after free).
TEST(JSONOwnership, ArgumentsInTheDocumentsOwnMemory) {
  // Long enough not to be kept inside the string object itself.
  const std::string Array = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
  const std::string Object = "{\"k\":[1,2,3],\"pad\":\"a value long enough\"}";
  struct TCase {
    const char* Name;
    std::function<std::string()> Run;
    std::string Expected;
  };
  const TCase Cases[] = {
      {"AddPair with the item's own text",
       [&] {
         TklvJSON Doc;
         Doc.AddPair("a", Array);
         const std::string_view Own = Doc.GetNode("a")->TextView();
         Doc.AddPair("a", Own);
         return Doc.Text();
       },
       "{\"a\":" + Array + "}"},
      {"AddObject with a text from the nested document it replaces",
       [&] {
         TklvJSON Doc;
         Doc.AddObject("o")->JSONObject()->AddPair("x", Object);
         const std::string_view Inner = Doc.GetNode("o")->GetNode("x")->TextView();
         Doc.AddObject("o", Inner);
         return Doc.Text();
       },
       "{\"o\":" + Object + "}"},
      {"AddPair of a new name with another item's text",
       [&] {
         TklvJSON Doc;
         Doc.AddPair("a", Object);
         Doc.AddPair("b", Doc.GetNode("a")->TextView());
         Doc.AddPair("a", "changed");
         return Doc.Text();
       },
       "{\"a\":\"changed\",\"b\":" + Object + "}"},
      {"Read of a built document's own item",
       [&] {
         TklvJSON Doc;
         Doc.AddPair("raw", Object);
         const std::string_view Raw = Doc.GetNode("raw")->TextView();
         Doc.Read(Raw);
         return Doc.Text();
       },
       Object},
      {"Read of a parsed document's own item",
       [&] {
         TklvJSON Doc("{\"raw\":\"" + Array + "\"}");
         const std::string_view Raw = Doc.GetNode("raw")->TextView();
         Doc.Read(Raw);
         return Doc.Text();
       },
       Array},
  };
  for (const TCase& c : Cases) EXPECT_EQ(c.Run(), c.Expected) << c.Name;
}

// Items of a read moved under a nested document that another item of the same read gets later
// (made on demand, or added): nothing may hold the read alive for ever through them.
TEST(JSONOwnership, MovingItemsOfAReadUnderNewNestedDocumentsKeepsNoCycle) {
  struct TCase {
    const char* Name;
    std::function<void(TklvJSON&)> Move;
    const char* Expected;
  };
  const TCase Cases[] = {
      {"under a scalar item's new nested document",
       [](TklvJSON& Doc) {
         IklvJSON Nested = Doc.GetNode("b")->JSONObject();
         Nested->AddPair("m", 0);
         Nested->SetNode("m", Doc.GetNode("a"));
       },
       "{\"a\":{\"x\":1},\"b\":{\"a\":{\"x\":1}},\"c\":[3]}"},
      {"under an item added to a nested document of the read",
       [](TklvJSON& Doc) {
         IklvJSON Added = Doc.GetNode("c")->JSONObject()->AddObject("1", "{\"m\":0}")->JSONObject();
         Added->SetItem(0, Doc.GetNode("a"));
       },
       "{\"a\":{\"x\":1},\"b\":2,\"c\":[3,{\"a\":{\"x\":1}}]}"},
      {"under a member of the read replaced by AddObject",
       [](TklvJSON& Doc) {
         IklvJSON Nested = Doc.GetNode("a")->JSONObject()->AddObject("x")->JSONObject();
         Nested->AddPair("b", 0);
         Nested->SetNode("b", Doc.GetNode("b"));
       },
       "{\"a\":{\"x\":{\"b\":2}},\"b\":2,\"c\":[3]}"},
  };
  for (const TCase& c : Cases) {
    SCOPED_TRACE(c.Name);
    std::weak_ptr<TklvObjectJSON> Watch;
    {
      TklvJSON Doc("{\"a\":{\"x\":1},\"b\":2,\"c\":[3]}");
      Watch = Doc.GetNode("a");
      c.Move(Doc);
      EXPECT_EQ(Doc.Text(), c.Expected);
    }
    EXPECT_TRUE(Watch.expired());
  }
}

TEST(JSONItem, NestedDocumentOnDemand) {
  TklvJSON Doc("{\"s\":\"x\",\"l\":[]}");
  IklvObjectJSON S = Doc.GetNode("s");
  EXPECT_EQ(S->Count(), 0);
  EXPECT_EQ(S->GetNode("none"), nullptr);  // asking a scalar for a child makes it an empty object
  EXPECT_EQ(S->JSONType(), TklvJSONtype::klvJSONObject);
  IklvObjectJSON L = Doc.GetNode("l");
  L->JSONObject()->AddPair("0", 1);
  EXPECT_EQ(L->JSONType(), TklvJSONtype::klvJSONList);  // an array stays an array
  L->SetValue(5);                                       // the kind is not changed
  EXPECT_EQ(L->JSONType(), TklvJSONtype::klvJSONList);
  EXPECT_EQ(Doc.Text(), "{\"s\":{},\"l\":[1]}");
}

namespace {

// Every item of aDoc and below, in order, by iteration: name, kind, value, count.
void Dump(const TklvJSON& aDoc, std::string& aOut) {
  aOut += aDoc.IsArray() ? '[' : '{';
  for (const auto& Item : aDoc) {
    aOut.append(Item->Name()) += ':' + std::to_string(static_cast<int>(Item->JSONType())) + ':';
    if (auto Nested = Item->NestedJSON()) {
      aOut += std::to_string(Item->Count());
      Dump(*Nested, aOut);
    } else {
      aOut += Item->AsString();
    }
    aOut += ';';
  }
  aOut += aDoc.IsArray() ? ']' : '}';
}

} // namespace

// Several threads reading one parsed document at once, each starting with a different member, so
// that they race to build the same items; each must see what a single reader sees.
TEST(JSONThreads, ConstUseFromSeveralThreads) {
  const std::string Text =
      "{\"id\":\"r1\",\"n\":3,\"ok\":true,\"none\":null,"
      "\"data\":[{\"i\":0,\"v\":[0.5,1E-5],\"t\":\"a\\\"b\"},{\"i\":1,\"v\":[],\"t\":\"\"},{\"i\":2,\"v\":[7]}],"
      "\"usage\":{\"prompt\":5,\"total\":{\"a\":1,\"b\":[{\"c\":{}}]}}}";
  std::string Expected;
  Dump(TklvJSON(Text), Expected);
  ASSERT_NE(Expected.find("t:3:a\\\"b"), std::string::npos);

  constexpr int kThreads = 4;
  for (int Round = 0; Round < 50; ++Round) {
    const TklvJSON Doc(Text);
    std::latch Start(kThreads);
    std::vector<std::string> Dumps(kThreads), Texts(kThreads), Nodes(kThreads);
    std::vector<std::thread> Threads;
    for (int T = 0; T < kThreads; ++T) {
      Threads.emplace_back([&, T] {
        auto Node = [&] {
          auto Usage = Doc.GetNode("usage");
          auto Total = Usage->NestedJSON()->GetNode("total");
          auto Third = Doc.GetNode("data")->NestedJSON()->GetItem(2);
          Nodes[T] = std::to_string(Doc.Count()) + ',' + Doc.GetNode("n")->AsString() + ',' +
                     Usage->NestedJSON()->GetNode("prompt")->AsString() + ',' + Total->AsString() + ',' +
                     std::to_string(Third->NestedJSON()->GetNode("v")->Count());
        };
        auto Walk = [&] { Dump(Doc, Dumps[T]); };
        auto Write = [&] { Texts[T] = Doc.Text(); };
        Start.arrive_and_wait();
        switch ((T + Round) % 3) {
        case 0: Node(); Walk(); Write(); break;
        case 1: Walk(); Write(); Node(); break;
        default: Write(); Node(); Walk(); break;
        }
      });
    }
    for (auto& Thread : Threads) Thread.join();
    for (int T = 0; T < kThreads; ++T) {
      EXPECT_EQ(Dumps[T], Expected) << "round " << Round << ", thread " << T;
      EXPECT_EQ(Texts[T], Text) << "round " << Round << ", thread " << T;
      EXPECT_EQ(Nodes[T], "6,3,5,{\"a\":1,\"b\":[{\"c\":{}}]},1") << "round " << Round << ", thread " << T;
    }
  }
}

// A string value's escapes are resolved as the document is read; what every road gives (the
// recorded item, the built item, its text as read, the document written back) is what resolving
// the text as read gives, faults included. The cases cross the 16-byte steps of the reader and
// outgrow its first buffer.
TEST(JSONRead, EscapedStringsReadAsTheirTextDecodes) {
  const std::string Long = std::string(300, 'x') + "\\u00e9" + std::string(17, 'y') + "\\n";
  const std::vector<std::string> Raw = {
      "caf\\u00e9",
      "\\ud83d\\ude00 face",                // a surrogate pair is one character
      "\\uD83D\\uDE00",
      "\\ud83d",                            // lone, inverted, or followed by another unit
      "\\ude00\\ud83d",
      "\\ud83d\\u0041",
      "\\ud83dx",
      "\\\\\\\"\\/\\b\\f\\r\\n\\t\\R\\N\\T",
      "0123456789abcde\\n0123456789abcdef\\u0041",
      Long,
      Long + Long + "\\ud83d\\ude00",
      "\\u0000",
      "\\x",                                // malformed: reported when decoded
      "\\U0041",
      "ab\\u12G4cd",
      "ab\\u12\"4 and on",                  // the quote is part of the \u escape
      "\\u00e9\\q" + Long,
  };
  std::string Text = "{";
  for (size_t I = 0; I < Raw.size(); ++I) Text += (I ? ",\"s" : "\"s") + std::to_string(I) + "\":\"" + Raw[I] + "\"";
  Text += ",\"a\":[";
  for (size_t I = 0; I < Raw.size(); ++I) Text += (I ? ",\"" : "\"") + Raw[I] + "\"";
  Text += "]}";
  auto Decode = [](std::string_view aRaw) {
    try {
      return "=" + UnescapeJSONString(aRaw);
    } catch (const EklvJSONError& E) {
      return std::string("!") + E.what();
    }
  };
  auto Read = [](auto aItem) {
    std::string Buffer = "earlier contents";
    try {
      return "=" + std::string(aItem->DecodedString(Buffer));
    } catch (const EklvJSONError& E) {
      return std::string("!") + E.what();
    }
  };
  const TklvJSON Doc(Text);
  ASSERT_EQ(Doc.Count(), static_cast<int>(Raw.size()) + 1);
  const auto Elements = Doc.GetNode("a")->NestedJSON();
  for (int Pass = 0; Pass < 2; ++Pass) {  // as recorded, then built (GetItem builds)
    size_t I = 0;
    for (const auto& Item : Doc) {
      if (I == Raw.size()) break;
      EXPECT_EQ(Item->TextView(), Raw[I]) << I;
      EXPECT_EQ(Item->AsString(), Raw[I]) << I;
      EXPECT_EQ(Read(Item), Decode(Raw[I])) << I;
      ++I;
    }
    I = 0;
    for (const auto& Item : *Elements) {
      EXPECT_EQ(Item->TextView(), Raw[I]) << I;
      EXPECT_EQ(Read(Item), Decode(Raw[I])) << I;
      ++I;
    }
    for (size_t K = 0; K < Raw.size(); ++K) {
      EXPECT_EQ(Read(Doc.GetItem(static_cast<int>(K))), Decode(Raw[K])) << K;
      EXPECT_EQ(Doc.GetItem(static_cast<int>(K))->Value().AsString(), Raw[K]) << K;
      EXPECT_EQ(Read(Elements->GetItem(static_cast<int>(K))), Decode(Raw[K])) << K;
    }
  }
  EXPECT_EQ(Doc.Text(), Text);
  EXPECT_EQ(Decode(Raw[1]), "=\xF0\x9F\x98\x80 face");
  EXPECT_EQ(Decode(Raw[5]), "=\xEF\xBF\xBD" "A");
}

// Numbers at the edges of the double range and of its precision read to the correctly rounded
// double by every road: a member or an array element, recorded or built.
TEST(JSONRead, NumbersReadToTheNearestDoubleByEveryRoad) {
  std::vector<std::string> Texts = {"-0", "0", "-0.0", "1e308", "1.7976931348623157e308", "5e-324", "4.9e-324",
                                    "2.2250738585072014e-308", "0.1", "-0.1", "1e22", "1e23", "9007199254740993",
                                    "123456789012345678901234567890"};
  // Doubles written with 17 significant digits read back to the same double.
  uint64_t State = 7;
  for (int I = 0; I < 200; ++I) {
    State = State * 6364136223846793005ull + 1442695040888963407ull;
    double D;
    const uint64_t Bits = (State >> 2) & 0x7FEFFFFFFFFFFFFFull;
    std::memcpy(&D, &Bits, sizeof D);
    char Buf[40];
    std::snprintf(Buf, sizeof Buf, "%.17g", I % 2 ? -D : D);
    Texts.push_back(Buf);
  }
  std::string Text = "{";
  for (size_t I = 0; I < Texts.size(); ++I) Text += (I ? ",\"n" : "\"n") + std::to_string(I) + "\":" + Texts[I];
  Text += ",\"a\":[";
  for (size_t I = 0; I < Texts.size(); ++I) Text += (I ? "," : "") + Texts[I];
  // Members whose text lies far from their name, or that have no name, read alike.
  Text += "],\"far\":" + std::string(300, ' ') + "-2.5e-3,\"\":\t7}";
  auto Bits = [](double aValue) {
    uint64_t B;
    std::memcpy(&B, &aValue, sizeof B);
    return B;
  };
  const TklvJSON Doc(Text);
  const auto Elements = Doc.GetNode("a")->NestedJSON();
  for (int Pass = 0; Pass < 2; ++Pass) {  // as recorded, then built
    size_t I = 0;
    for (const auto& Item : Doc) {
      if (I == Texts.size()) break;
      double Want = 0;
      std::from_chars(Texts[I].data(), Texts[I].data() + Texts[I].size(), Want);
      EXPECT_EQ(Bits(Item->AsDouble()), Bits(Want)) << Texts[I];
      EXPECT_EQ(Item->TextView(), Texts[I]);
      ++I;
    }
    I = 0;
    for (const auto& Item : *Elements) {
      double Want = 0;
      std::from_chars(Texts[I].data(), Texts[I].data() + Texts[I].size(), Want);
      EXPECT_EQ(Bits(Item->AsDouble()), Bits(Want)) << Texts[I];
      EXPECT_EQ(Item->TextView(), Texts[I]);
      ++I;
    }
    for (size_t K = 0; K < Texts.size(); ++K) {
      EXPECT_EQ(Bits(Doc.GetItem(static_cast<int>(K))->AsDouble()),
                Bits(Elements->GetItem(static_cast<int>(K))->AsDouble()))
          << Texts[K];
    }
    for (const auto& Item : Doc) {
      if (Item->Name() == "far") {
        EXPECT_EQ(Item->AsDouble(), -2.5e-3);
      }
      if (Item->Name().empty()) {
        EXPECT_EQ(Item->AsInteger(), 7);
      }
    }
  }
  EXPECT_EQ(Doc.GetNode("far")->TextView(), "-2.5e-3");
  EXPECT_EQ(Doc.GetNode("")->TextView(), "7");
  EXPECT_EQ(Doc.Text(), Text.substr(0, Text.find(",\"far\"")) + ",\"far\":-2.5e-3,\"\":7}");
}
