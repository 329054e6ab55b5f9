#include <gtest/gtest.h>

#include <string>

#include "json/klvJSON_Strings.h"

using namespace klv;

namespace {
struct Pair {
  std::string Text;
  std::string Escaped;
};
} // namespace

TEST(JSONStrings, EscapeWorksOnUtf16CodeUnits) {
  const Pair Cases[] = {
      {"a/b\n", "a\\/b\\n"},
      {"\x01", "\\u0001"},
      {"\xC3\xA9", "\\u00E9"},                               // é
      {"\x7F~ ", "\\u007F~ "},                               // 127 is escaped, 126 and 32 kept
      {"\"\\\b\t\f\r\x0B", "\\\"\\\\\\b\\t\\f\\r\\u000B"},
      {"\xE2\x82\xAC", "\\u20AC"},                           // €
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},                // outside the basic plane: a surrogate pair
      {"x\xFFy\xC3", "x\\uFFFDy\\uFFFD"},                    // bytes that are not UTF-8
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},             // an encoded surrogate is not UTF-8
      {std::string("a\0b", 3), "a\\u0000b"},
      {"", ""},
  };
  for (const Pair& C : Cases) EXPECT_EQ(EscapeJSONString(C.Text), C.Escaped) << C.Escaped;
}

TEST(JSONStrings, UnescapeGivesUtf8) {
  const Pair Cases[] = {
      {"\xC3\xA9", "\\u00e9"},
      {"\xC3\xA9", "\\u00E9"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},                // a surrogate pair is one character
      {"\xEF\xBF\xBDx", "\\uD83Dx"},                         // a lone surrogate
      {"\xEF\xBF\xBD\xEF\xBF\xBD", "\\uDE00\\uD83D"},        // inverted pair
      {"\\\"/\b\f", "\\\\\\\"\\/\\b\\f"},
      {"\r\n\t\r\n\t", "\\r\\n\\t\\R\\N\\T"},
      {"plain \xC3\xA9 text", "plain \xC3\xA9 text"},
      {std::string("\0", 1), "\\u0000"},
  };
  // The form that writes over a caller's buffer gives the same, whatever the buffer held.
  std::string Reused = "left over from an earlier, longer string";
  for (const Pair& C : Cases) {
    EXPECT_EQ(UnescapeJSONString(C.Escaped), C.Text) << C.Escaped;
    UnescapeJSONString(C.Escaped, Reused);
    EXPECT_EQ(Reused, C.Text) << C.Escaped;
  }
}

TEST(JSONStrings, UnescapeReversesEscape) {
  const std::string Text = "Tab\t, quote \", path C:\\dir/file, \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \x7F\x01";
  EXPECT_EQ(UnescapeJSONString(EscapeJSONString(Text)), Text);
}

TEST(JSONStrings, UnescapeFaults) {
  struct Case {
    std::string Escaped;
    std::string Message;
  };
  const Case Cases[] = {
      {"\\x", "Invalid code at position 1"},
      {"ab\\", "Unexpected end of string"},
      {"\\", "Unexpected end of string"},
      {"ab\\u12", "Invalid code at position 3"},              // fewer than four characters
      {"a\\u12G4", "Invalid code at position 2"},             // not hexadecimal
      {"\\U0041", "Invalid code at position 1"},              // only a lower-case u
      {"\\B", "Invalid code at position 1"},
      {"\xC3\xA9\\q", "Invalid code at position 2"},          // positions count UTF-16 code units
      {"\xF0\x9F\x98\x80\\q", "Invalid code at position 3"},
      {"\\n\\u0041\\'", "Invalid code at position 9"},
  };
  for (const Case& C : Cases) {
    try {
      UnescapeJSONString(C.Escaped);
      ADD_FAILURE() << "no error for " << C.Escaped;
    } catch (const EklvJSONError& E) {
      EXPECT_EQ(std::string(E.what()), C.Message) << C.Escaped;
    }
  }
}
