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

TEST(JSONStrings, EscapeAndQuoteWorkOnUtf16CodeUnits) {
  const Pair cases[] = {
      {"a/b\n", "a\\/b\\n"},
      {"\x01", "\\u0001"},
      {"\xC3\xA9", "\\u00E9"}, // é
      {"\x7F~ ", "\\u007F~ "}, // 127 is escaped, 126 and 32 kept
      {"\"\\\b\t\f\r\x0B", "\\\"\\\\\\b\\t\\f\\r\\u000B"},
      {"\xE2\x82\xAC", "\\u20AC"},               // €
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},    // outside the basic plane: a surrogate pair
      {"x\xFFy\xC3", "x\\uFFFDy\\uFFFD"},        // bytes that are not UTF-8
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"}, // an encoded surrogate is not UTF-8
      {std::string("a\0b", 3), "a\\u0000b"},
      {"", ""},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(EscapeJSONString(c.Text), c.Escaped) << c.Escaped;
    EXPECT_EQ(QuoteJSONString(c.Text), "\"" + std::string(c.Escaped) + "\"") << c.Escaped;
  }

  // Text that grows up to six times when escaped, in runs shorter and longer than 16 bytes.
  std::string text, escaped;
  for (int i = 0; i < 200; ++i) {
    text +=
        "\x01"
        "0123456789abcdefgh\xF0\x9F\x98\x80";
    escaped += "\\u00010123456789abcdefgh\\uD83D\\uDE00";
  }
  for (int i = 0; i < 300; ++i) {
    text += '\x1F';
    escaped += "\\u001F";
  }
  EXPECT_EQ(EscapeJSONString(text), escaped);
  EXPECT_EQ(QuoteJSONString(text), "\"" + escaped + "\"");
}

TEST(JSONStrings, UnescapeGivesUtf8) {
  const Pair cases[] = {
      {"\xC3\xA9", "\\u00e9"},
      {"\xC3\xA9", "\\u00E9"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},         // a surrogate pair is one character
      {"\xEF\xBF\xBDx", "\\uD83Dx"},                  // a lone surrogate
      {"\xEF\xBF\xBD\xEF\xBF\xBD", "\\uDE00\\uD83D"}, // inverted pair
      {"\\\"/\b\f", "\\\\\\\"\\/\\b\\f"},
      {"\r\n\t\r\n\t", "\\r\\n\\t\\R\\N\\T"},
      {"plain \xC3\xA9 text", "plain \xC3\xA9 text"},
      {std::string("\0", 1), "\\u0000"},
  };
  // The form that writes over a caller's buffer gives the same, whatever the buffer held.
  std::string reused = "left over from an earlier, longer string";
  for (const Pair& c : cases) {
    EXPECT_EQ(UnescapeJSONString(c.Escaped), c.Text) << c.Escaped;
    UnescapeJSONString(c.Escaped, reused);
    EXPECT_EQ(reused, c.Text) << c.Escaped;
  }
}

TEST(JSONStrings, UnescapeReversesEscape) {
  const std::string text = "Tab\t, quote \", path C:\\dir/file, \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \x7F\x01";
  EXPECT_EQ(UnescapeJSONString(EscapeJSONString(text)), text);
}

TEST(JSONStrings, UnescapeFaults) {
  struct Case {
    std::string Escaped;
    std::string Message;
  };
  const Case cases[] = {
      {"\\x", "Invalid code at position 1"},
      {"ab\\", "Unexpected end of string"},
      {"\\", "Unexpected end of string"},
      {"ab\\u12", "Invalid code at position 3"},  // fewer than four characters
      {"a\\u12G4", "Invalid code at position 2"}, // not hexadecimal
      {"\\U0041", "Invalid code at position 1"},  // only a lower-case u
      {"\\B", "Invalid code at position 1"},
      {"\xC3\xA9\\q", "Invalid code at position 2"}, // positions count UTF-16 code units
      {"\xF0\x9F\x98\x80\\q", "Invalid code at position 3"},
      {"\\n\\u0041\\'", "Invalid code at position 9"},
  };
  for (const Case& c : cases) {
    try {
      UnescapeJSONString(c.Escaped);
      ADD_FAILURE() << "no error for " << c.Escaped;
    } catch (const EklvJSONError& e) {
      EXPECT_EQ(std::string(e.what()), c.Message) << c.Escaped;
    }
  }
}
