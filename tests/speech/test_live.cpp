// Live translation cuts the text that streams in into finished sentences.
#include <gtest/gtest.h>

#include "speech/klvAI_OpenAI_LiveTranslator.h"

using namespace klv;

// A sentence end is taken only once something follows it, even just whitespace: "Hello there."
// stays whole, while "Done.  \n" gives "Done." and leaves an empty rest, because the trailing
// whitespace is dropped with it.
TEST(LiveTranslator, FinishedSentencesAreTakenOnceSomethingFollowsThem) {
  const struct {
    const char* Text;
    const char* Done;
    const char* Rest;
  } cases[] = {
      {"Hello there", "", "Hello there"},
      {"Hello there.", "", "Hello there."}, // the next delta may still be "5 km"
      {"Hello there. How", "Hello there.", "How"},
      {"One! Two? Three. Fo", "One! Two? Three.", "Fo"},
      {"He said \"stop.\" Then", "He said \"stop.\"", "Then"},
      {"Version 2.5 is out", "", "Version 2.5 is out"},
      {"Wait\xE2\x80\xA6 then", "Wait\xE2\x80\xA6", "then"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE6\x88\x91", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE6\x88\x91"},
      {"Done.  \n", "Done.", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.Text;
    // The call cuts the finished part out of text in place, so the Rest check has to come after
    // it.
    EXPECT_EQ(TakeFinishedSentences(text), c.Done) << c.Text;
    EXPECT_EQ(text, c.Rest) << c.Text;
  }
}
