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
  TklvJSON doc;
  doc.Read(aText);
  return doc.Text();
}

// Asks every item of aDoc and below for itself, so that all of them exist as items.
void Walk(const TklvJSON& aDoc) {
  for (int i = 0; i < aDoc.Count(); ++i)
    if (auto nested = aDoc.GetItem(i)->NestedJSON()) Walk(*nested);
}

struct TextCase {
  const char* Name;
  std::string Input;
  std::string Written;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.Name; }

} // namespace

// Reading a text and writing it back: the lenient grammar, raw strings and numbers, and faults
// that end the parse while keeping what came before.
class JSONReadWrite : public testing::TestWithParam<TextCase> {};

TEST_P(JSONReadWrite, WritesBackWhatWasRead) {
  EXPECT_EQ(ReadAndWrite(GetParam().Input), GetParam().Written);
  // The same once every item has been asked for.
  TklvJSON doc(GetParam().Input);
  Walk(doc);
  EXPECT_EQ(doc.Text(), GetParam().Written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONReadWrite,
    testing::Values(
        TextCase{"BlankBeforeArrayIsNoArray", " [1,2]", "{}"},
        TextCase{"BlanksBeforeObject", "  {\"a\":1}", "{\"a\":1}"},
        TextCase{"ArrayAtFirstCharacter", "[1,\"x\",{},[]]", "[1,\"x\",{},[]]"},
        TextCase{"OptionalAndTrailingCommas", "{\"a\":1 \"b\":2,}", "{\"a\":1,\"b\":2}"},
        TextCase{"TrailingCommaInArray", "[1,2,]", "[1,2]"},
        TextCase{"UpperCaseLiterals", "{\"flag\":TRUE,\"x\":Null,\"f\":fAlSe}",
                 "{\"flag\":true,\"x\":null,\"f\":false}"},
        TextCase{"RawEscapedQuote", "{\"a\":\"x\\\"y\"}", "{\"a\":\"x\\\"y\"}"},
        TextCase{"RawBackslashBeforeBlankAndClose", "{\"p\":\"C:\\\\\" \n}", "{\"p\":\"C:\\\\\"}"},
        TextCase{"RawUnicodeEscapeAndName", "{\"\\u00e9\\n\":\"\\uD83D\\uDE00\"}",
                 "{\"\\u00e9\\n\":\"\\uD83D\\uDE00\"}"},
        TextCase{"NumberSourceText", "{\"n\":+1.50e+3,\"z\":007,\"m\":-0.0E-0}",
                 "{\"n\":+1.50e+3,\"z\":007,\"m\":-0.0E-0}"},
        TextCase{"NumberWithoutFractionDigits", "{\"a\":0,\"b\":1.}", "{\"a\":0}"},
        TextCase{"NumberWithoutIntegerDigits", "{\"a\":0,\"b\":.5}", "{\"a\":0}"},
        TextCase{"CommentLineBetweenMembers", "{\"a\":1,\n# note: \"c\":3\n \"b\":2 # end\n}", "{\"a\":1,\"b\":2}"},
        TextCase{"FaultKeepsEarlierItems", "{\"a\":1,\"b\":tru}", "{\"a\":1}"},
        TextCase{"FaultInNestedKeepsNested", "{\"a\":1,\"b\":{\"c\":[1,2,x],\"d\":2},\"e\":3}",
                 "{\"a\":1,\"b\":{\"c\":[1,2]}}"},
        TextCase{"DoubleComma", "{\"a\":1,,\"b\":2}", "{\"a\":1}"},
        TextCase{"VerticalTabIsNoBlank", "{\"a\":1,\v\"b\":2}", "{\"a\":1}"}, TextCase{"UnquotedKey", "{a:1}", "{}"},
        TextCase{"TopLevelScalar", "\"text\"", "{}"}, TextCase{"EmptyText", "", "{}"},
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
        TextCase{"EndsInsideKey", "{\"a\":1,\"b", "{\"a\":1}"}, TextCase{"EndsInsideArray", "[1,[2,", "[1,[2]]"},
        TextCase{"EndsInComment", "{\"a\":1 # no line feed", "{\"a\":1}"}),
    [](const testing::TestParamInfo<TextCase>& I) { return std::string(I.param.Name); });

TEST(JSONRead, NestingDeeperThanTheBoundEndsTheParse) {
  const std::string deepest = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(ReadAndWrite(deepest), deepest);

  // One level more: the parse ends at the too-deep array, keeping the 512 levels above it.
  EXPECT_EQ(ReadAndWrite("[" + deepest + "]"), deepest);

  // Members before the fault stay, members after it are not read; hostile depth does not crash.
  TklvJSON doc;
  doc.Read("{\"a\":1,\"b\":" + std::string(200000, '[') + ",\"c\":2}");
  ASSERT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.GetItem(0)->Name(), "a");
  EXPECT_EQ(doc.GetItem(1)->Name(), "b");
  EXPECT_EQ(doc.GetNode("c"), nullptr);
  std::string deepObject;
  for (int i = 0; i < 200000; ++i) deepObject += "{\"a\":";
  doc.Read(deepObject + "1" + std::string(200000, '}'));
  EXPECT_EQ(doc.Count(), 1);
}

TEST(JSONRead, ItemsCarryKindNameAndRawValue) {
  TklvJSON doc("{\"s\":\"a\\tb\",\"n\":-1.5e3,\"t\":True,\"z\":NULL,\"o\":{\"k\":[1,{\"x\":2}]}}");
  struct Expect {
    const char* Name;
    TklvJSONtype Type;
    std::string Value;
  };
  const Expect items[] = {{"s", TklvJSONtype::klvJSONString, "a\\tb"},
                          {"n", TklvJSONtype::klvJSONNumber, "-1.5e3"},
                          {"t", TklvJSONtype::klvJSONBoolean, "true"},
                          {"z", TklvJSONtype::klvJSONNull, "null"},
                          {"o", TklvJSONtype::klvJSONObject, "{\"k\":[1,{\"x\":2}]}"}};
  ASSERT_EQ(doc.Count(), 5);
  int i = 0;
  for (const IklvObjectJSON& item : doc) {
    SCOPED_TRACE(items[i].Name);
    EXPECT_EQ(item->Name(), items[i].Name);
    EXPECT_EQ(item->JSONType(), items[i].Type);
    EXPECT_EQ(item->AsString(), items[i].Value);
    ++i;
  }
  // Chained access into nested documents; array elements have empty names.
  IklvJSON aK = doc.GetNode("o")->GetNode("k")->JSONObject();
  EXPECT_TRUE(aK->IsArray());
  ASSERT_EQ(aK->Count(), 2);
  EXPECT_EQ(aK->GetItem(0)->Name(), "");
  EXPECT_EQ(aK->GetItem(1)->GetNode("x")->AsInteger(), 2);
  EXPECT_EQ(doc.GetNode("n")->AsDouble(), -1500.0);
  EXPECT_EQ(doc.GetNode("S"), nullptr); // names are case-sensitive
  EXPECT_EQ(doc.GetItem(5), nullptr);
  EXPECT_EQ(doc.GetItem(-1), nullptr);
}

TEST(JSONRead, ReadReplacesContentsAndDecidesArrayness) {
  TklvJSON doc("[1,2]");
  EXPECT_TRUE(doc.IsArray());
  doc.Read("{\"a\":1}");
  EXPECT_FALSE(doc.IsArray());
  EXPECT_EQ(doc.Count(), 1);
  doc.SetIsArray(true);
  doc.Clear();
  EXPECT_TRUE(doc.IsArray()); // Clear leaves IsArray as it is
  EXPECT_EQ(doc.Text(), "[]");
}

// Values converted the way callers read replies: a parsed number is its source text.
TEST(JSONValue, Conversions) {
  TklvJSON doc("{\"expires_in\":3600,\"big\":9007199254740993,\"f\":+1.50e+3,\"h\":2.5,\"b\":false,\"s\":\"x\"}");
  EXPECT_EQ(doc.GetNode("expires_in")->AsInteger() / 2, 1800);
  EXPECT_EQ(doc.GetNode("big")->AsInt64(), 9007199254740993);
  EXPECT_EQ(doc.GetNode("f")->AsDouble(), 1500.0);
  EXPECT_EQ(doc.GetNode("f")->AsInteger(), 1500);
  EXPECT_EQ(doc.GetNode("h")->AsInteger(), 2); // halves round to even
  EXPECT_FALSE(doc.GetNode("b")->AsBoolean());
  EXPECT_THROW(doc.GetNode("s")->AsInteger(), EConvertError);
  EXPECT_THROW(doc.GetNode("big")->AsInteger(), EConvertError);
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
  for (const TCase& c :
       {TCase{"1e-400", true, 0.0, false}, TCase{"-1e-400", true, 0.0, true}, TCase{"+0.00012e-330", true, 0.0, false},
        TCase{"2e-324", true, 0.0, false}, TCase{"1e-310", true, 1e-310, false}, TCase{"1e400", false, 0, false},
        TCase{"-1e400", false, 0, false}, TCase{"10000e-310", true, 1e-306, false}}) {
    SCOPED_TRACE(c.Text);
    TklvJSON doc(std::string("{\"n\":") + c.Text + "}");
    IklvObjectJSON aN = doc.GetNode("n");
    ASSERT_NE(aN, nullptr);
    if (!c.Converts) {
      EXPECT_THROW(aN->AsDouble(), EConvertError);
      EXPECT_THROW(aN->AsInt64(), EConvertError);
      continue;
    }
    EXPECT_EQ(aN->AsDouble(), c.Value);
    EXPECT_EQ(std::signbit(aN->AsDouble()), c.Negative);
    EXPECT_EQ(aN->AsInt64(), 0);
    EXPECT_EQ(aN->AsBoolean(), c.Value != 0);
    EXPECT_EQ(doc.Text(), std::string("{\"n\":") + c.Text + "}"); // the text itself is kept
  }
}

// Number texts convert to the correctly rounded double: the same bits as the standard conversion,
// for texts near the limits of the quick exact path (19 significant digits, 2^53, powers of ten
// up to 22) and beyond them, with leading zeros, signs and exponents.
TEST(JSONValue, NumberTextsConvertToTheNearestDouble) {
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.0",
                                    "-0.0e5",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "18446744073709551615",
                                    "1234567890123456789",
                                    "12345678901234567890",
                                    "0.1",
                                    "1e22",
                                    "1e23",
                                    "-1e-22",
                                    "1e-23",
                                    "0.000001234e-10",
                                    "123456.789",
                                    "4.9e-324",
                                    "1.7976931348623157e308",
                                    "00012.5",
                                    "1E+2",
                                    "2.5e0022",
                                    "1e0000"};
  uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t = next() % 2 ? "-" : "";
    const int whole = 1 + static_cast<int>(next() % 12), fraction = static_cast<int>(next() % 12);
    for (int d = 0; d < whole; ++d) t += static_cast<char>('0' + next() % 10);
    if (fraction) t += '.';
    for (int d = 0; d < fraction; ++d) t += static_cast<char>('0' + next() % 10);
    if (next() % 3 == 0) t += "e" + std::to_string(static_cast<int>(next() % 61) - 30);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    double expected = 0;
    std::from_chars(t.data(), t.data() + t.size(), expected);
    const double got = TklvJSONValue(t).AsDouble();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof(double)), 0) << t << ": " << got << " != " << expected;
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
    TklvJSON doc;
    IklvObjectJSON item = doc.AddPair("u", c.Value);
    doc.AddPair("ull", static_cast<unsigned long long>(c.Value));
    doc.AddPair("v", 0)->SetValue(c.Value);
    EXPECT_EQ(item->JSONType(), TklvJSONtype::klvJSONNumber);
    EXPECT_EQ(doc.Text(), std::string("{\"u\":") + c.Text + ",\"ull\":" + c.Text + ",\"v\":" + c.Text + "}");
    EXPECT_EQ(item->AsString(), c.Text);
    EXPECT_EQ(item->AsDouble(), static_cast<double>(c.Value));
    if (c.Value > uint64_t{INT64_MAX}) EXPECT_THROW(item->AsInt64(), EConvertError);
    else EXPECT_EQ(static_cast<uint64_t>(item->AsInt64()), c.Value);
  }
}

TEST(JSONWrite, EmptyDocuments) {
  TklvJSON doc;
  EXPECT_EQ(doc.Text(), "{}");
  doc.SetIsArray(true);
  EXPECT_EQ(doc.Text(), "[]");
}

TEST(JSONWrite, AddPairKinds) {
  TklvJSON doc;
  doc.AddPair("s", "plain");
  doc.AddPair("lit", "\"already quoted\"");
  doc.AddPair("raw", "[1,2]");
  doc.AddPair("rawobj", "{\"k\":true}");
  doc.AddPair("i", 42);
  doc.AddPair("i64", int64_t{9007199254740993});
  doc.AddPair("u", size_t{7});
  doc.AddPair("d", 0.5);
  doc.AddPair("t", true);
  doc.AddPair("f", false);
  doc.AddPair("n");
  doc.AddObject("o", "{\"a\":1}");
  doc.AddObject("eo");
  doc.AddArray("a", "[1,\"x\"]");
  doc.AddArray("ea");
  EXPECT_EQ(doc.Text(),
            "{\"s\":\"plain\",\"lit\":\"already quoted\",\"raw\":[1,2],\"rawobj\":{\"k\":true},\"i\":42,"
            "\"i64\":9007199254740993,\"u\":7,\"d\":0.5,\"t\":true,\"f\":false,\"n\":null,\"o\":{\"a\":1},"
            "\"eo\":{},\"a\":[1,\"x\"],\"ea\":[]}");
  EXPECT_FALSE(doc.GetNode("raw")->Quoted());
  EXPECT_TRUE(doc.GetNode("lit")->Quoted());
  EXPECT_EQ(doc.GetNode("t")->AsString(), "true");
}

// The same on members added and on members read (whose values are the text read until changed).
TEST(JSONWrite, AddPairOnExistingNameReplacesInPlace) {
  for (const bool aRead : {false, true}) {
    SCOPED_TRACE(aRead ? "read" : "added");
    TklvJSON doc;
    if (aRead) {
      doc.Read("{\"a\":\"x\",\"b\":1,\"c\":true}");
    } else {
      doc.AddPair("a", "x");
      doc.AddPair("b", 1);
      doc.AddPair("c", true);
    }
    IklvObjectJSON kept = doc.GetNode("a");
    EXPECT_EQ(doc.AddPair("a", "y"), kept); // the same item comes back
    EXPECT_EQ(kept->AsString(), "y");
    doc.AddPair("b", "[3]"); // a number member becomes raw JSON
    doc.AddPair("a", 2.5);
    doc.GetNode("c")->SetValue(std::string("false"));
    EXPECT_EQ(doc.Count(), 3);
    EXPECT_EQ(doc.Text(), "{\"a\":2.5,\"b\":[3],\"c\":false}");
    EXPECT_EQ(kept->TextView(), ""); // a number given as a number holds no text
    EXPECT_FALSE(doc.GetNode("c")->AsBoolean());
    doc.AddObject("b", "{\"c\":1}");
    doc.AddPair("a", "text");
    EXPECT_EQ(doc.Text(), "{\"a\":\"text\",\"b\":{\"c\":1},\"c\":false}");
  }
}

TEST(JSONWrite, BuildingArraysOfObjects) {
  TklvJSON doc;
  doc.AddPair("model", "\"gpt\"");
  IklvJSON aMessages = doc.AddArray("messages")->JSONObject();
  // Array elements are added under names of their own, which an array does not write.
  for (int i = 0; i < 2; ++i) {
    IklvJSON message = aMessages->AddObject(std::to_string(i))->JSONObject();
    message->AddPair("role", "user");
    message->AddPair("content", "m" + std::to_string(i));
  }
  aMessages->AddArray("2", "[true]"); // a nested array element is written without its name
  EXPECT_EQ(doc.Text(),
            "{\"model\":\"gpt\",\"messages\":[{\"role\":\"user\",\"content\":\"m0\"},"
            "{\"role\":\"user\",\"content\":\"m1\"},[true]]}");
  // Reading an array item's value marks its nested document as an array.
  EXPECT_FALSE(aMessages->IsArray());
  EXPECT_EQ(doc.GetNode("messages")->AsString().front(), '[');
  EXPECT_TRUE(aMessages->IsArray());
}

TEST(JSONWrite, ItemsThatWriteNothingLeaveNoStrayComma) {
  TklvJSON doc("{\"a\":1,\"b\":2,\"c\":3}");
  doc.GetItem(0)->SetJSONType(TklvJSONtype::klvJSONUndefined);
  EXPECT_EQ(doc.Text(), "{\"b\":2,\"c\":3}");
  doc.GetItem(2)->SetJSONType(TklvJSONtype::klvJSONUndefined);
  EXPECT_EQ(doc.Text(), "{\"b\":2}");
  // A raw value that ends with a comma gets no second comma after it.
  TklvJSON raw;
  raw.AddPair("a", "[1,");
  raw.AddPair("b", 2);
  EXPECT_EQ(raw.Text(), "{\"a\":[1,\"b\":2}");
}

TEST(JSONWrite, EscapeStringsEscapesNamesAndValues) {
  TklvJSON doc;
  doc.SetEscapeStrings(true);
  doc.AddPair("n\xC3\xA9", "a\"/\\\b\t\n\f\r\x01\x7F\xE2\x82\xAC");
  EXPECT_EQ(doc.Text(), "{\"n\\u00E9\":\"a\\\"\\/\\\\\\b\\t\\n\\f\\r\\u0001\x7F\\u20AC\"}");
  doc.AddPair("n\xC3\xA9", 1); // the same member, found by its escaped name
  EXPECT_EQ(doc.Text(), "{\"n\\u00E9\":1}");
}

TEST(JSONWrite, NumbersInGeneralFormat) {
  struct Case {
    double Value;
    const char* Text;
  };
  const Case cases[] = {{1, "1"},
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
  for (const Case& c : cases) {
    TklvJSON doc;
    doc.AddPair("v", c.Value);
    EXPECT_EQ(doc.Text(), std::string("{\"v\":") + c.Text + "}") << c.Text;
  }
}

// The writer's format is printf's %.15G with the exponent's sign "+" and leading zeros dropped.
// Compared on doubles of every magnitude: short and long digit strings, the edges of fixed
// notation, values that round up to the next power of ten, exact ties, subnormals and random
// bit patterns.
TEST(JSONWrite, NumbersMatchPrintfsGeneralFormat) {
  auto expected = [](double aValue) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15G", aValue);
    std::string text = buf;
    const size_t e = text.find('E');
    if (e == std::string::npos) return text;
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent[0] == '-';
    exponent.erase(0, exponent.find_first_not_of("+-0"));
    return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
  };
  std::vector<double> values = {
      0.1, 0.3, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 123456.789, 0.0001, 0.00009999999999999999, 0.000099999999999999995,
      999999999999999.0, 999999999999999.5, 999999999999999.9, 1e15 - 0.25, 9.999999999999999e14, 9.9999999999999995e-5,
      0.99999999999999995, 0.9999999999999999, 99999999999999.99, 1e22, 1e23, 5e-324, 2.2250738585072014e-308,
      2.2250738585072009e-308, 1.7976931348623157e308, -0.0, 4.35, 0.15, 1e-7, 1.5e-7, 1234567890123456789.0,
      // Exact ties at the 15th digit round to even.
      1234567890123.125, 1234567890123.375, 0.000030517578125, 9.5367431640625e-07, 1e-13, 9.99999999999999e-14};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 100000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    double d;
    std::memcpy(&d, &state, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    // Short decimals scaled across the range of fixed notation and beyond.
    values.push_back(static_cast<double>(state >> 44) * std::pow(10.0, static_cast<int>(state % 40) - 20));
  }
  for (double d : values) {
    ASSERT_EQ(FloatToJSON(d), expected(d)) << std::hexfloat << d;
    ASSERT_EQ(FloatToJSON(-d), expected(-d)) << std::hexfloat << -d;
  }
}

namespace {
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};
} // namespace

TEST(JSONWrite, NumbersIgnoreTheLocale) {
  const std::string oldC = std::setlocale(LC_ALL, nullptr);
  const std::locale oldCpp;
  const bool haveGerman = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  if (haveGerman) {
    ASSERT_EQ(*std::localeconv()->decimal_point, ',');
  }
  std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));

  TklvJSON doc;
  doc.AddPair("d", 0.5);
  doc.AddPair("e", 1.5e20);
  const std::string written = doc.Text();
  const double read = TklvJSON("{\"x\":0.25}").GetNode("x")->AsDouble();

  std::locale::global(oldCpp);
  std::setlocale(LC_ALL, oldC.c_str());
  EXPECT_EQ(written, "{\"d\":0.5,\"e\":1.5E20}");
  EXPECT_EQ(read, 0.25);
  if (!haveGerman) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed; checked the C++ locale only";
}

// Handles keep items and nested documents alive on their own.
TEST(JSONOwnership, HandlesOutliveTheirOwners) {
  IklvObjectJSON aItem;
  IklvJSON aNested;
  {
    TklvJSON doc("{\"a\":\"x\",\"o\":{\"b\":[1,2]}}");
    aItem = doc.GetNode("a");
    IklvObjectJSON aO = doc.GetNode("o");
    aNested = aO->JSONObject();
    aO->Clear(); // the item drops its nested document
    EXPECT_EQ(aO->Count(), 0);
    doc.Read("{}"); // the document drops its items
  }
  EXPECT_EQ(aItem->AsString(), "x");
  EXPECT_EQ(aNested->Text(), "{\"b\":[1,2]}");

  // An item moved into another document is shared, not copied.
  TklvJSON other("{\"z\":0}");
  other.SetNode("z", aItem);
  other.SetItem(5, aItem);   // out of range: ignored
  other.SetNode("q", aItem); // unknown name: ignored
  aItem->SetValue(std::string("y"));
  EXPECT_EQ(other.Text(), "{\"a\":\"y\"}");
}

// A built document's items, nested documents and string values share its memory: handles keep
// them after the document is gone, and a value changed in place (by adding the name again, or
// through the handle) reads back as set last, on every road.
TEST(JSONOwnership, BuiltItemsOutliveTheirDocumentAndTakeChanges) {
  IklvObjectJSON aText, aRaw, number;
  IklvJSON nested;
  std::weak_ptr<TklvJSON> watch;
  {
    auto doc = TklvJSON::Create();
    watch = doc;
    doc->SetEscapeStrings(true);
    aText = doc->AddPair("text", "caf\u00e9 \"quoted\", long enough not to fit a string object");
    EXPECT_EQ(aText->TextView(), "caf\\u00E9 \\\"quoted\\\", long enough not to fit a string object");
    aRaw = doc->AddPair("raw", "[1,2]");
    number = doc->AddPair("n", 1);
    nested = doc->AddObject("o")->JSONObject();
    nested->AddPair("s", "");
    nested->AddArray("a")->JSONObject()->AddElement("x");
    doc->AddPair("text", "replaced");
    doc->AddPair("text", "again");
    doc->AddPair("n", "now text");
    EXPECT_EQ(doc->Text(), "{\"text\":\"again\",\"raw\":[1,2],\"n\":\"now text\",\"o\":{\"s\":\"\",\"a\":[\"x\"]}}");
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(aText->AsString(), "again");
  EXPECT_EQ(aText->Value(), TklvJSONValue("again"));
  EXPECT_FALSE(aRaw->Quoted());
  EXPECT_EQ(aRaw->AsString(), "[1,2]");
  EXPECT_EQ(number->JSONType(), TklvJSONtype::klvJSONString);
  EXPECT_EQ(nested->Text(), "{\"s\":\"\",\"a\":[\"x\"]}");
  EXPECT_EQ(nested->GetNode("s")->Value(), TklvJSONValue(""));
  aText->SetValue(std::string("set"));
  EXPECT_EQ(aText->TextView(), "set");
  number->SetValue(12);
  EXPECT_EQ(number->AsString(), "12");
}

// The nested documents of a read keep their built items in the read's memory: one that grows past
// that room, is cleared, grows again and is read anew keeps every item, and its handles outlive
// the document that read it.
TEST(JSONOwnership, NestedDocumentsOfAReadGrowAndClearAfterTheirItemsAreBuilt) {
  IklvJSON inner;
  IklvObjectJSON kept;
  {
    TklvJSON doc(R"({"o":{"x":1,"y":[2,3]},"after":true})");
    inner = doc.GetNode("o")->JSONObject();
    kept = inner->GetItem(1); // builds the two items
    ASSERT_TRUE(kept);
    for (int i = 0; i < 40; ++i) inner->AddPair("k" + std::to_string(i), i);
    EXPECT_EQ(inner->Count(), 42);
    EXPECT_EQ(inner->GetItem(41)->AsInteger(), 39);
    std::string expected = R"({"o":{"x":1,"y":[2,3])";
    for (int i = 0; i < 40; ++i) expected += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    EXPECT_EQ(doc.Text(), expected + R"(},"after":true})");
    inner->Clear();
    inner->AddPair("z", "zed");
    EXPECT_EQ(doc.Text(), R"({"o":{"z":"zed"},"after":true})");
    inner->Read(R"({"r":[1,2,3,4,5,6,7,8,9]})");
    EXPECT_EQ(inner->GetNode("r")->Count(), 9);
  }
  EXPECT_EQ(kept->Name(), "y");
  EXPECT_EQ(kept->AsString(), "[2,3]");
  EXPECT_EQ(inner->Text(), R"({"r":[1,2,3,4,5,6,7,8,9]})");
}

// A deeply nested built document is freed without recursing through its levels, and a handle to
// its deepest document keeps that one usable after the rest is dropped.
TEST(JSONOwnership, DeeplyNestedBuiltDocumentsAreFreedFlat) {
  IklvJSON deepest;
  {
    TklvJSON doc;
    IklvJSON level = doc.AddObject("n")->JSONObject();
    for (int i = 0; i < 200000; ++i) level = level->AddObject("n")->JSONObject();
    deepest = level;
  }
  deepest->AddPair("end", true);
  EXPECT_EQ(deepest->Text(), "{\"end\":true}");
}

namespace {

// Everything an item read gives, one line; a conversion that fails shows as "!".
template <typename TItem> std::string Describe(const TItem& aItem) {
  auto attempt = [](auto aRead) {
    try {
      std::ostringstream s;
      s.precision(17); // every bit of a double
      s << aRead();
      return s.str();
    } catch (const EConvertError&) {
      return std::string("!");
    } catch (const EklvJSONError&) {
      return std::string("!");
    }
  };
  std::string buffer = "earlier contents";
  return std::string(aItem->Name()) + '|' + std::to_string(static_cast<int>(aItem->JSONType())) + '|' +
         std::string(aItem->TextView()) + '|' + aItem->AsString() + '|' + aItem->Value().AsString() + '|' +
         std::to_string(aItem->Count()) + '|' + (aItem->NestedJSON() ? "nested|" : "-|") +
         attempt([&] { return aItem->AsInteger(); }) + '|' + attempt([&] { return aItem->AsInt64(); }) + '|' +
         attempt([&] { return aItem->AsDouble(); }) + '|' + attempt([&] { return aItem->AsBoolean(); }) + '|' +
         attempt([&] { return aItem->DecodedString(buffer); }) + '|' + (aItem->Quoted() ? "q" : "u") +
         (aItem->IsNull() ? "n" : "");
}

// Every item of a document, nested ones included, a line each: as iteration gives them, or
// through handles (aHandles), which build the items.
std::string Walk(const TklvJSON& aDoc, bool aHandles) {
  std::string out;
  for (const auto& item : aDoc) {
    out += aHandles ? Describe(IklvObjectJSON(item)) : Describe(item);
    out += '\n';
    if (auto nested = item->NestedJSON()) out += Walk(*nested, aHandles);
  }
  return out;
}

} // namespace

// Iteration reads the items as recorded until the document builds them; what it reads is what
// the built items give, before and after the build, and what handles give.
TEST(JSONIteration, ReadsRecordedItemsAsTheirHandlesDo) {
  const std::string text =
      "{\"s\":\"a\\tb\",\"i\":42,\"big\":9223372036854775808,\"f\":-1.5e3,\"t\":true,\"F\":false,"
      "\"z\":null,\"w\":\"word\",\"bad\":\"x\\q\",\"n\":\" 12 \",\"o\":{\"k\":[1,{\"x\":2}]},\"a\":[true,\"1\"],\"e\":{},"
      "\"numbers\":[1.5,-0.0,0.1,1e400,1e-400,12345678901234567890,9007199254740993,+5,1E2,-7,0.000001234e-10,3e22,2e23]}";
  const TklvJSON doc(text);
  const std::string recorded = Walk(doc, false);
  EXPECT_EQ(doc.Text(), text);           // reading through iteration changed nothing
  EXPECT_EQ(Walk(doc, true), recorded);  // handles build the items
  EXPECT_EQ(Walk(doc, false), recorded); // iteration over built items
  EXPECT_NE(recorded.find("s|3|a\\tb|a\\tb|a\\tb|0|-|!|!|!|!|a\tb|q\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("n|3| 12 | 12 | 12 |0|-|12|12|12|1| 12 |q\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("bad|3|x\\q|x\\q|x\\q|0|-|!|!|!|!|!|q\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("o|1||{\"k\":[1,{\"x\":2}]}|{\"k\":[1,{\"x\":2}]}|1|nested|!|!|!|!||q\n"), std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("big|4|9223372036854775808|9223372036854775808|9223372036854775808|0|-|!|!|"),
            std::string::npos)
      << recorded;
}

// A value far from its name (blanks after the colon), a long name and a number text of more than
// 63 characters do not fit the compact record of a read item; such items read, convert and write
// as the same items written compactly do, by iteration and by handle.
TEST(JSONIteration, FarValuesAndLongNamesReadAsCompactOnes) {
  const std::string longName(70000, 'n');
  const std::string compact =
      "{\"a\":1.5,\"b\":+2,\"s\":\"x\\ny\",\"p\":\"plain\",\"t\":true,\"z\":null,\"o\":[1,\"e\"],"
      "\"" +
      longName + "\":7,\"" + longName + "x\":\"v\\u00e9\",\"q\":[0.25,\"w\",false],\"lz\":" + std::string(70, '0') +
      "12.5}";
  std::string spaced;
  for (char c : compact) {
    spaced += c;
    if (c == ':' || c == '[' || c == ',') spaced += std::string(300, ' ');
  }
  const TklvJSON want(compact), got(spaced);
  const std::string expected = Walk(want, false);
  EXPECT_NE(expected.find(longName + "|4|7|"), std::string::npos);
  EXPECT_EQ(Walk(got, false), expected);
  EXPECT_EQ(got.Text(), compact);
  EXPECT_EQ(Walk(got, true), expected);
  EXPECT_EQ(got.Text(), compact);
}

// A handle taken during iteration keeps its item alive after the document is gone, and a change
// made through it is what the rest of the loop reads.
TEST(JSONIteration, HandlesTakenWhileIteratingKeepAndChangeTheirItems) {
  IklvObjectJSON kept;
  std::string seen;
  {
    auto doc = TklvJSON::Create("{\"a\":\"x\",\"b\":{\"c\":[1,2]},\"d\":\"y\"}");
    for (const auto& item : *doc) {
      if (item->Name() == "a") {
        kept = item;
        kept->SetValue(std::string("changed"));
      }
      seen += item->AsString() + ';';
    }
  }
  EXPECT_EQ(seen, "changed;{\"c\":[1,2]};y;");
  EXPECT_EQ(kept->AsString(), "changed");

  // An array item's text is an array's, also after its nested document was unmarked, as a built
  // item's is (which marks it again).
  TklvJSON doc("{\"l\":[1,2]}");
  (*doc.begin())->NestedJSON()->SetIsArray(false);
  EXPECT_EQ((*doc.begin())->AsString(), "[1,2]");
  EXPECT_EQ(doc.GetNode("l")->AsString(), "[1,2]");
}

// Items read from one text share their memory; handles to any of them keep it, and moving items
// around inside the document they came from keeps nothing alive for ever (the sanitizer build
// reports such leaks).
TEST(JSONOwnership, ItemsOfOneReadShareTheirMemory) {
  IklvJSON inner;
  IklvObjectJSON deep;
  {
    auto doc = TklvJSON::Create("{\"a\":{\"b\":{\"c\":[1,{\"d\":\"x\"}]}},\"e\":2}");
    inner = doc->GetNode("a")->GetNode("b")->JSONObject(); // nothing below "b" asked for yet
    deep = doc->GetNode("a")->GetNode("b")->GetNode("c");
  }
  EXPECT_EQ(inner->Text(), "{\"c\":[1,{\"d\":\"x\"}]}");
  EXPECT_EQ(deep->GetItem(1)->GetNode("d")->AsString(), "x");

  TklvJSON doc("{\"a\":[1,2],\"o\":{\"b\":true},\"s\":\"t\"}");
  IklvObjectJSON aA = doc.GetNode("a"), aO = doc.GetNode("o"), aS = doc.GetNode("s");
  aO->SetItem(0, aS);                  // an item into a nested document of its read
  aA->SetJSONObject(aO->JSONObject()); // a nested document into another item of its read
  doc.SetItem(2, aA->GetItem(0));      // an item back into the document it was read into
  EXPECT_EQ(doc.Text(), "{\"a\":[\"t\"],\"o\":{\"s\":\"t\"},\"s\":\"t\"}");
  std::string names;
  for (const auto& item : doc) names += item->Name();
  EXPECT_EQ(names, "aos");
}

// A text handed in that lies in the document's own memory: the item's stored text, an item of
// the nested document being replaced, an item of the document being read again. It is taken
// before anything it lies in is dropped (the sanitizer build reports a read after free).
TEST(JSONOwnership, ArgumentsInTheDocumentsOwnMemory) {
  // Long enough not to be kept inside the string object itself.
  const std::string array = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
  const std::string object = "{\"k\":[1,2,3],\"pad\":\"a value long enough\"}";
  struct TCase {
    const char* Name;
    std::function<std::string()> Run;
    std::string Expected;
  };
  const TCase cases[] = {
      {"AddPair with the item's own text",
       [&] {
         TklvJSON doc;
         doc.AddPair("a", array);
         const std::string_view own = doc.GetNode("a")->TextView();
         doc.AddPair("a", own);
         return doc.Text();
       },
       "{\"a\":" + array + "}"},
      {"AddObject with a text from the nested document it replaces",
       [&] {
         TklvJSON doc;
         doc.AddObject("o")->JSONObject()->AddPair("x", object);
         const std::string_view inner = doc.GetNode("o")->GetNode("x")->TextView();
         doc.AddObject("o", inner);
         return doc.Text();
       },
       "{\"o\":" + object + "}"},
      {"AddPair of a new name with another item's text",
       [&] {
         TklvJSON doc;
         doc.AddPair("a", object);
         doc.AddPair("b", doc.GetNode("a")->TextView());
         doc.AddPair("a", "changed");
         return doc.Text();
       },
       "{\"a\":\"changed\",\"b\":" + object + "}"},
      {"Read of a built document's own item",
       [&] {
         TklvJSON doc;
         doc.AddPair("raw", object);
         const std::string_view aRaw = doc.GetNode("raw")->TextView();
         doc.Read(aRaw);
         return doc.Text();
       },
       object},
      {"Read of a parsed document's own item",
       [&] {
         TklvJSON doc("{\"raw\":\"" + array + "\"}");
         const std::string_view aRaw = doc.GetNode("raw")->TextView();
         doc.Read(aRaw);
         return doc.Text();
       },
       array},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Run(), c.Expected) << c.Name;
}

// Items of a read moved under a nested document that another item of the same read gets later
// (made on demand, or added): nothing may hold the read alive for ever through them.
TEST(JSONOwnership, MovingItemsOfAReadUnderNewNestedDocumentsKeepsNoCycle) {
  struct TCase {
    const char* Name;
    std::function<void(TklvJSON&)> Move;
    const char* Expected;
  };
  const TCase cases[] = {
      {"under a scalar item's new nested document",
       [](TklvJSON& doc) {
         IklvJSON nested = doc.GetNode("b")->JSONObject();
         nested->AddPair("m", 0);
         nested->SetNode("m", doc.GetNode("a"));
       },
       "{\"a\":{\"x\":1},\"b\":{\"a\":{\"x\":1}},\"c\":[3]}"},
      {"under an item added to a nested document of the read",
       [](TklvJSON& doc) {
         IklvJSON added = doc.GetNode("c")->JSONObject()->AddObject("1", "{\"m\":0}")->JSONObject();
         added->SetItem(0, doc.GetNode("a"));
       },
       "{\"a\":{\"x\":1},\"b\":2,\"c\":[3,{\"a\":{\"x\":1}}]}"},
      {"under a member of the read replaced by AddObject",
       [](TklvJSON& doc) {
         IklvJSON nested = doc.GetNode("a")->JSONObject()->AddObject("x")->JSONObject();
         nested->AddPair("b", 0);
         nested->SetNode("b", doc.GetNode("b"));
       },
       "{\"a\":{\"x\":{\"b\":2}},\"b\":2,\"c\":[3]}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::weak_ptr<TklvObjectJSON> watch;
    {
      TklvJSON doc("{\"a\":{\"x\":1},\"b\":2,\"c\":[3]}");
      watch = doc.GetNode("a");
      c.Move(doc);
      EXPECT_EQ(doc.Text(), c.Expected);
    }
    EXPECT_TRUE(watch.expired());
  }
}

TEST(JSONItem, NestedDocumentOnDemand) {
  TklvJSON doc("{\"s\":\"x\",\"l\":[]}");
  IklvObjectJSON aS = doc.GetNode("s");
  EXPECT_EQ(aS->Count(), 0);
  EXPECT_EQ(aS->GetNode("none"), nullptr); // asking a scalar for a child makes it an empty object
  EXPECT_EQ(aS->JSONType(), TklvJSONtype::klvJSONObject);
  IklvObjectJSON aL = doc.GetNode("l");
  aL->JSONObject()->AddPair("0", 1);
  EXPECT_EQ(aL->JSONType(), TklvJSONtype::klvJSONList); // an array stays an array
  aL->SetValue(5);                                      // the kind is not changed
  EXPECT_EQ(aL->JSONType(), TklvJSONtype::klvJSONList);
  EXPECT_EQ(doc.Text(), "{\"s\":{},\"l\":[1]}");
}

namespace {

// Every item of aDoc and below, in order, by iteration: name, kind, value, count.
void Dump(const TklvJSON& aDoc, std::string& aOut) {
  aOut += aDoc.IsArray() ? '[' : '{';
  for (const auto& item : aDoc) {
    aOut.append(item->Name()) += ':' + std::to_string(static_cast<int>(item->JSONType())) + ':';
    if (auto nested = item->NestedJSON()) {
      aOut += std::to_string(item->Count());
      Dump(*nested, aOut);
    } else {
      aOut += item->AsString();
    }
    aOut += ';';
  }
  aOut += aDoc.IsArray() ? ']' : '}';
}

} // namespace

// Several threads reading one parsed document at once, each starting with a different member, so
// that they race to build the same items; each must see what a single reader sees.
TEST(JSONThreads, ConstUseFromSeveralThreads) {
  const std::string text =
      "{\"id\":\"r1\",\"n\":3,\"ok\":true,\"none\":null,"
      "\"data\":[{\"i\":0,\"v\":[0.5,1E-5],\"t\":\"a\\\"b\"},{\"i\":1,\"v\":[],\"t\":\"\"},{\"i\":2,\"v\":[7]}],"
      "\"usage\":{\"prompt\":5,\"total\":{\"a\":1,\"b\":[{\"c\":{}}]}}}";
  std::string expected;
  Dump(TklvJSON(text), expected);
  ASSERT_NE(expected.find("t:3:a\\\"b"), std::string::npos);

  constexpr int kThreads = 4;
  for (int aRound = 0; aRound < 50; ++aRound) {
    const TklvJSON doc(text);
    std::latch start(kThreads);
    std::vector<std::string> dumps(kThreads), texts(kThreads), nodes(kThreads);
    std::vector<std::thread> threads;
    for (int aT = 0; aT < kThreads; ++aT) {
      threads.emplace_back([&, aT] {
        auto node = [&] {
          auto aUsage = doc.GetNode("usage");
          auto aTotal = aUsage->NestedJSON()->GetNode("total");
          auto third = doc.GetNode("data")->NestedJSON()->GetItem(2);
          nodes[aT] = std::to_string(doc.Count()) + ',' + doc.GetNode("n")->AsString() + ',' +
                      aUsage->NestedJSON()->GetNode("prompt")->AsString() + ',' + aTotal->AsString() + ',' +
                      std::to_string(third->NestedJSON()->GetNode("v")->Count());
        };
        auto walk = [&] { Dump(doc, dumps[aT]); };
        auto write = [&] { texts[aT] = doc.Text(); };
        start.arrive_and_wait();
        switch ((aT + aRound) % 3) {
        case 0:
          node();
          walk();
          write();
          break;
        case 1:
          walk();
          write();
          node();
          break;
        default:
          write();
          node();
          walk();
          break;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(dumps[t], expected) << "round " << aRound << ", thread " << t;
      EXPECT_EQ(texts[t], text) << "round " << aRound << ", thread " << t;
      EXPECT_EQ(nodes[t], "6,3,5,{\"a\":1,\"b\":[{\"c\":{}}]},1") << "round " << aRound << ", thread " << t;
    }
  }
}

// A string value's escapes are resolved as the document is read; what every road gives (the
// recorded item, the built item, its text as read, the document written back) is what resolving
// the text as read gives, faults included. The cases cross the 16-byte steps of the reader and
// outgrow its first buffer.
TEST(JSONRead, EscapedStringsReadAsTheirTextDecodes) {
  const std::string longText = std::string(300, 'x') + "\\u00e9" + std::string(17, 'y') + "\\n";
  const std::vector<std::string> raw = {
      "caf\\u00e9",
      "\\ud83d\\ude00 face", // a surrogate pair is one character
      "\\uD83D\\uDE00",
      "\\ud83d", // lone, inverted, or followed by another unit
      "\\ude00\\ud83d",
      "\\ud83d\\u0041",
      "\\ud83dx",
      "\\\\\\\"\\/\\b\\f\\r\\n\\t\\R\\N\\T",
      "0123456789abcde\\n0123456789abcdef\\u0041",
      longText,
      longText + longText + "\\ud83d\\ude00",
      "\\u0000",
      "\\x", // malformed: reported when decoded
      "\\U0041",
      "ab\\u12G4cd",
      "ab\\u12\"4 and on", // the quote is part of the \u escape
      "\\u00e9\\q" + longText,
  };
  std::string text = "{";
  for (size_t i = 0; i < raw.size(); ++i) text += (i ? ",\"s" : "\"s") + std::to_string(i) + "\":\"" + raw[i] + "\"";
  text += ",\"a\":[";
  for (size_t i = 0; i < raw.size(); ++i) text += (i ? ",\"" : "\"") + raw[i] + "\"";
  text += "]}";
  auto decode = [](std::string_view aRaw) {
    try {
      return "=" + UnescapeJSONString(aRaw);
    } catch (const EklvJSONError& e) {
      return std::string("!") + e.what();
    }
  };
  auto read = [](auto aItem) {
    std::string buffer = "earlier contents";
    try {
      return "=" + std::string(aItem->DecodedString(buffer));
    } catch (const EklvJSONError& e) {
      return std::string("!") + e.what();
    }
  };
  const TklvJSON doc(text);
  ASSERT_EQ(doc.Count(), static_cast<int>(raw.size()) + 1);
  const auto elements = doc.GetNode("a")->NestedJSON();
  for (int pass = 0; pass < 2; ++pass) { // as recorded, then built (GetItem builds)
    size_t i = 0;
    for (const auto& item : doc) {
      if (i == raw.size()) break;
      EXPECT_EQ(item->TextView(), raw[i]) << i;
      EXPECT_EQ(item->AsString(), raw[i]) << i;
      EXPECT_EQ(read(item), decode(raw[i])) << i;
      ++i;
    }
    i = 0;
    for (const auto& item : *elements) {
      EXPECT_EQ(item->TextView(), raw[i]) << i;
      EXPECT_EQ(read(item), decode(raw[i])) << i;
      ++i;
    }
    for (size_t k = 0; k < raw.size(); ++k) {
      EXPECT_EQ(read(doc.GetItem(static_cast<int>(k))), decode(raw[k])) << k;
      EXPECT_EQ(doc.GetItem(static_cast<int>(k))->Value().AsString(), raw[k]) << k;
      EXPECT_EQ(read(elements->GetItem(static_cast<int>(k))), decode(raw[k])) << k;
    }
  }
  EXPECT_EQ(doc.Text(), text);
  EXPECT_EQ(decode(raw[1]), "=\xF0\x9F\x98\x80 face");
  EXPECT_EQ(decode(raw[5]),
            "=\xEF\xBF\xBD"
            "A");
}

// Numbers at the edges of the double range and of its precision read to the correctly rounded
// double by every road: a member or an array element, recorded or built.
TEST(JSONRead, NumbersReadToTheNearestDoubleByEveryRoad) {
  std::vector<std::string> texts = {"-0",
                                    "0",
                                    "-0.0",
                                    "1e308",
                                    "1.7976931348623157e308",
                                    "5e-324",
                                    "4.9e-324",
                                    "2.2250738585072014e-308",
                                    "0.1",
                                    "-0.1",
                                    "1e22",
                                    "1e23",
                                    "9007199254740993",
                                    "123456789012345678901234567890"};
  // Doubles written with 17 significant digits read back to the same double.
  uint64_t state = 7;
  for (int i = 0; i < 200; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    double d;
    const uint64_t bits = (state >> 2) & 0x7FEFFFFFFFFFFFFFull;
    std::memcpy(&d, &bits, sizeof d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", i % 2 ? -d : d);
    texts.push_back(buf);
  }
  std::string aText = "{";
  for (size_t i = 0; i < texts.size(); ++i) aText += (i ? ",\"n" : "\"n") + std::to_string(i) + "\":" + texts[i];
  aText += ",\"a\":[";
  for (size_t i = 0; i < texts.size(); ++i) aText += (i ? "," : "") + texts[i];
  // Members whose text lies far from their name, or that have no name, read alike.
  aText += "],\"far\":" + std::string(300, ' ') + "-2.5e-3,\"\":\t7}";
  auto bits = [](double aValue) {
    uint64_t b;
    std::memcpy(&b, &aValue, sizeof b);
    return b;
  };
  const TklvJSON doc(aText);
  const auto elements = doc.GetNode("a")->NestedJSON();
  for (int pass = 0; pass < 2; ++pass) { // as recorded, then built
    size_t i = 0;
    for (const auto& item : doc) {
      if (i == texts.size()) break;
      double want = 0;
      std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), want);
      EXPECT_EQ(bits(item->AsDouble()), bits(want)) << texts[i];
      EXPECT_EQ(item->TextView(), texts[i]);
      ++i;
    }
    i = 0;
    for (const auto& item : *elements) {
      double want = 0;
      std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), want);
      EXPECT_EQ(bits(item->AsDouble()), bits(want)) << texts[i];
      EXPECT_EQ(item->TextView(), texts[i]);
      ++i;
    }
    for (size_t k = 0; k < texts.size(); ++k) {
      EXPECT_EQ(bits(doc.GetItem(static_cast<int>(k))->AsDouble()),
                bits(elements->GetItem(static_cast<int>(k))->AsDouble()))
          << texts[k];
    }
    for (const auto& item : doc) {
      if (item->Name() == "far") {
        EXPECT_EQ(item->AsDouble(), -2.5e-3);
      }
      if (item->Name().empty()) {
        EXPECT_EQ(item->AsInteger(), 7);
      }
    }
  }
  EXPECT_EQ(doc.GetNode("far")->TextView(), "-2.5e-3");
  EXPECT_EQ(doc.GetNode("")->TextView(), "7");
  EXPECT_EQ(doc.Text(), aText.substr(0, aText.find(",\"far\"")) + ",\"far\":-2.5e-3,\"\":7}");
}
