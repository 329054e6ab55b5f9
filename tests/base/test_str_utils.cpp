#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/klvFileUtils.h"
#include "base/klvStrUtils.h"
#include "base/klvSysUtils.h"

using namespace klv;

namespace {

TEST(StrUtils, TrimTakesTheBlanksItIsGiven) {
  struct TCase {
    std::string In;
    std::string_view Blanks;
    std::string Out;
  } cases[] = {
      {"  a b \t", kWhiteSpace, "a b"},
      {"\r\n\v\fx\f", kWhiteSpace, "x"},
      {" \t ", kWhiteSpace, ""},
      {"", kWhiteSpace, ""},
      {"\r a \n", " \t", "\r a \n"}, // a caller that trims only blanks and tabs keeps line ends
      {" \ta\r\n", " \t\r\n", "a"},
      {std::string("\0a\0", 3), kWhiteSpace, std::string("\0a\0", 3)}, // NUL is no blank
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.In, c.Blanks), c.Out) << '"' << c.In << '"';
}

TEST(StrUtils, LetterCaseIsASCIIOnly) {
  EXPECT_EQ(LowerCase("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
  EXPECT_EQ(UpperCase("https \xC3\xA4"), "HTTPS \xC3\xA4");
  struct TCase {
    std::string_view A, B;
    int Order;
  } cases[] = {
      {"Accept", "aCCEPT", 0},
      {"a", "B", -1},
      {"B", "a", 1},
      {"ab", "AB c", -1},
      {"", "", 0},
      {"[", "a", -1},               // "[" sorts before the lower-case letters, as AWS wants
      {"\xC3\x84", "\xC3\xA4", -1}, // bytes beyond ASCII compare as they are
  };
  for (const auto& c : cases) {
    const int got = CompareText(c.A, c.B);
    EXPECT_EQ((got > 0) - (got < 0), c.Order) << c.A << " / " << c.B;
    EXPECT_EQ(SameText(c.A, c.B), c.Order == 0) << c.A << " / " << c.B;
    EXPECT_EQ(LessText(c.A, c.B), c.Order < 0) << c.A << " / " << c.B;
  }
  EXPECT_TRUE(StartsText("Authorization: Bearer x", "authorization"));
  EXPECT_FALSE(StartsText("Auth", "authorization"));
}

TEST(StrUtils, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4), THexCase::hcUpper), "000FA5FF");
  EXPECT_EQ(HexEncode(""), "");
  struct TCase {
    char C;
    int Value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'g', -1},
               {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.C), c.Value) << c.C;
}

TEST(StrUtils, PercentEncodingVariants) {
  struct TCase {
    std::string In;
    std::string_view Keep;
    bool SpaceAsPlus;
    std::string Out;
  } cases[] = {
      {"aZ09-._~", "", false, "aZ09-._~"},
      {"a b/c?d=e&f+g", "", false, "a%20b%2Fc%3Fd%3De%26f%2Bg"},
      {"a b/c?d=e&f+g", "", true, "a+b%2Fc%3Fd%3De%26f%2Bg"}, // a form value
      {"/a b/:@", "/:@", false, "/a%20b/:@"},                 // a path keeps its separators
      {std::string("\xC3\xA4\0", 3), "", false, "%C3%A4%00"}, // bytes, upper-case digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.In, c.Keep, c.SpaceAsPlus), c.Out) << c.In;
    EXPECT_EQ(PercentDecode(c.Out, c.SpaceAsPlus), c.In) << c.Out;
  }
  // A "%" without two hex digits stays; "+" is a blank only when asked.
  EXPECT_EQ(PercentDecode("100%+%4g%2"), "100%+%4g%2");
  EXPECT_EQ(PercentDecode("a+b%2b", true), "a b+");
  EXPECT_EQ(PercentDecode("%e4%C3"), "\xE4\xC3");
}

TEST(StrUtils, Base64AlphabetAndPadding) {
  struct TCase {
    std::string Bytes;
    TBase64Alphabet Alphabet;
    bool Padding;
    std::string Text;
  } cases[] = {
      {"", TBase64Alphabet::b64Standard, true, ""},
      {"f", TBase64Alphabet::b64Standard, true, "Zg=="},
      {"fo", TBase64Alphabet::b64Standard, true, "Zm8="},
      {"foo", TBase64Alphabet::b64Standard, true, "Zm9v"},
      {"foob", TBase64Alphabet::b64Standard, false, "Zm9vYg"},
      {"\xfb\xff\xbf", TBase64Alphabet::b64Standard, true, "+/+/"},
      {"\xfb\xff\xbf", TBase64Alphabet::b64URL, false, "-_-_"},
      {"\xfb\xff", TBase64Alphabet::b64URL, false, "-_8"},
      {"\xfb\xff", TBase64Alphabet::b64URL, true, "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.Bytes, c.Alphabet, c.Padding), c.Text) << c.Text;
    EXPECT_EQ(Base64Decode(c.Text, c.Alphabet), c.Bytes) << c.Text;
  }
  // Blanks and line breaks are skipped; padding is optional; the URL alphabet reads both forms.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\t Zg"), "foobarf");
  EXPECT_EQ(Base64Decode("+/-_", TBase64Alphabet::b64URL), "\xfb\xff\xbf");
  for (const char* bad : {"Zm9v-", "Zm_9", "Zg==Zg", "Zm9v!", "Zm\x80v"})
    EXPECT_THROW(Base64Decode(bad), EConvertError) << bad;
}

// What a terminal, a log or a reader would take as a control goes, whole sequences at once; the
// rest of the text, tab and any valid UTF-8 included, stays.
TEST(StrUtils, ScrubControlCharactersLeavesOnlyText) {
  struct TCase {
    std::string In;
    std::string Out;           // line breaks removed
    std::string OutWithBreaks; // line breaks kept
  } cases[] = {
      {"caf\xC3\xA9 \xE2\x80\x99ok\xE2\x80\x99\t\xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x80\x99ok\xE2\x80\x99\t\xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x80\x99ok\xE2\x80\x99\t\xF0\x9F\x98\x80"},
      {std::string("a\r\nb\nc\0d\x7f"
                   "e\x01",
                   11),
       "abcde", "a\r\nb\ncde"},
      {"x\x1b[2Jy\x1b[38;5;1mz\x1b[?25l.", "xyz.", "xyz."},                               // CSI with parameters
      {"[\x1b]0;owned\x07]\x1b]8;;http://e\x1b\\link\x1b]8;;\x1b\\", "[]link", "[]link"}, // OSC to BEL or ST
      {"a\x1bPdcs\x1b\\b\x1b_apc\xC2\x9C"
       "c",
       "abc", "abc"}, // DCS, APC, ST as C1
      {"a\x1b"
       "7b\x1b(Bc\x1b=d",
       "abcd", "abcd"},                  // two-character escapes
      {"a\x1b]0;no end", "a", "a"},      // unended: to the end
      {"a\x1b\x1b[1mb\x1b", "ab", "ab"}, // lone ESCs
      {"nel\xC2\x85"
       "c1\xC2\x9B"
       "31mz\xC2\x9D"
       "0;t\x07ls\xE2\x80\xA8ps\xE2\x80\xA9.",
       "nelc1zlsps.", "nel\nc1zls\nps\n."},
      {"\xC2\xA0\xC2\xA0|\xE2\x80\xA7|\xE2\x80\xAA", "\xC2\xA0\xC2\xA0|\xE2\x80\xA7|\xE2\x80\xAA",
       "\xC2\xA0\xC2\xA0|\xE2\x80\xA7|\xE2\x80\xAA"}, // neighbours kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubControlCharacters(c.In), c.Out) << c.In;
    EXPECT_EQ(ScrubControlCharacters(c.In, true), c.OutWithBreaks) << c.In;
  }
  // Each byte of what is not UTF-8 (a stray C1 byte, an overlong form, a surrogate, a value past
  // U+10FFFF, a sequence cut short) becomes one U+FFFD.
  std::string replaced =
      "a\xEF\xBF\xBD"
      "b";
  for (int k = 0; k < 11; ++k) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(ScrubControlCharacters("a\x9b"
                                   "b\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xE2\x80"),
            replaced);
}

class AtomicWrite : public ::testing::Test {
protected:
  void SetUp() override {
    char templ[] = "/tmp/klv-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    FDir = templ;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names in the folder: no temporary file may be left behind.
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(FDir)) ++n;
    return n;
  }

  std::string FDir;
};

TEST_F(AtomicWrite, ModeReplaceAndKeep) {
  const std::string name = FDir + "/settings.ini";
  struct TCase {
    std::string Data;
    TAtomicWriteOptions Options;
    std::string Expected;
    unsigned Mode;
  } cases[] = {
      {"first", {0600, true, true}, "first", 0600},
      {"second", {0644, false, true}, "second", 0644}, // replaced, with the mode asked for
      {"third", {0600, true, false}, "second", 0644},  // kept: the first writer wins
      {std::string(300000, 'x'), {0600, true, true}, std::string(300000, 'x'), 0600},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(WriteFileAtomically(name, c.Data, c.Options), 0);
    EXPECT_EQ(Read(name), c.Expected);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.Mode);
    EXPECT_EQ(Entries(), 1u);
  }
}

TEST_F(AtomicWrite, FailureLeavesTheOldFileAndNoTemporary) {
  // A missing folder fails at once.
  EXPECT_EQ(WriteFileAtomically(FDir + "/missing/a.txt", "x"), ENOENT);
  // A name that is a folder cannot be replaced by a file: the rename fails, nothing is left.
  std::filesystem::create_directory(FDir + "/taken");
  EXPECT_EQ(WriteFileAtomically(FDir + "/taken", "x"), EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(FDir + "/taken"));
  EXPECT_EQ(Entries(), 1u);
}

} // namespace
