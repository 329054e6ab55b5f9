// The Server-Sent Events reader: every stream of the table gives the same events however it is
// cut into chunks.
#include <gtest/gtest.h>

#include "http/klvHTTP_SSE.h"

using namespace klv;

namespace {

using TEvents = std::vector<TklvSSEEvent>;

std::string Show(const TEvents& aEvents) {
  std::string out;
  for (const auto& e : aEvents) out += "[" + e.Event + "|" + e.Data + "|" + e.Id + "]";
  return out;
}

TEvents FeedAll(TklvSSEReader& aReader, std::initializer_list<std::string_view> aChunks) {
  TEvents events;
  for (const auto chunk : aChunks)
    for (auto& e : aReader.Feed(chunk)) events.push_back(std::move(e));
  return events;
}

struct TCase {
  const char* Name;
  std::string Stream;
  TEvents Expected;
};

const TCase GCases[] = {
    {"LF, names, multi-line data",
     "event: transcript.text.delta\ndata: {\"delta\":\"Ho\"}\n\n"
     "event: transcript.text.done\ndata: line one\ndata:line two\ndata\n\n",
     {{"transcript.text.delta", "{\"delta\":\"Ho\"}", ""}, {"transcript.text.done", "line one\nline two\n", ""}}},
    {"CRLF", "data: a\r\nevent: e\r\n\r\ndata: b\r\n\r\n", {{"e", "a", ""}, {"", "b", ""}}},
    // CR alone ends a line; CR CR LF is two line ends, the second a blank line.
    {"CR and CR CR LF",
     "data: \xC3\xA9t\xC3\xA9\rdata: x\r\r\ndata: y\r\r",
     {{"", "\xC3\xA9t\xC3\xA9\nx", ""}, {"", "y", ""}}},
    {"comments, other fields, events without data",
     ": keep-alive\nretry: 3000\nfoo: bar\nevent: ping\n\n\n"
     "data:  two spaces\n: between\nid: 7\n\ndata: later\n\n",
     {{"", " two spaces", "7"}, {"", "later", "7"}}},
    {"byte order mark, then an unfinished event",
     "\xEF\xBB\xBF"
     "data: first\n\ndata: never completed\n",
     {{"", "first", ""}}},
    {"a colon in the value, an empty data line", "data: {\"a\":1}\ndata:\n\n", {{"", "{\"a\":1}\n", ""}}},
};

TEST(SSEReader, EventsDoNotDependOnWhereTheStreamIsCut) {
  for (const auto& c : GCases) {
    SCOPED_TRACE(c.Name);
    const std::string_view s = c.Stream;
    TklvSSEReader whole;
    ASSERT_EQ(Show(c.Expected), Show(whole.Feed(s)));
    // Cut at every pair of places (an empty piece included), and byte by byte.
    for (size_t i = 0; i <= s.size(); ++i)
      for (size_t j = i; j <= s.size(); ++j) {
        TklvSSEReader reader;
        const TEvents got = FeedAll(reader, {s.substr(0, i), s.substr(i, j - i), s.substr(j)});
        ASSERT_EQ(Show(c.Expected), Show(got)) << "cut at " << i << " and " << j;
      }
    TklvSSEReader bytes;
    TEvents got;
    for (const char ch : s)
      for (auto& e : bytes.Feed(std::string_view(&ch, 1))) got.push_back(std::move(e));
    EXPECT_EQ(Show(c.Expected), Show(got));
  }
}

TEST(SSEReader, ResetForgetsTheUnfinishedEventAndTheIdentifier) {
  TklvSSEReader reader;
  EXPECT_TRUE(reader.Feed("id: 1\ndata: half").empty());
  reader.Reset();
  EXPECT_EQ("[|b|]", Show(reader.Feed("data: b\n\n")));
  // The byte order mark counts at the start of the new stream only.
  reader.Reset();
  EXPECT_EQ("[|c|]", Show(reader.Feed("\xEF\xBB\xBF"
                                      "data: c\n\n")));
  EXPECT_EQ(
      "[|\xEF\xBB\xBF"
      "d|]",
      Show(reader.Feed("data: \xEF\xBB\xBF"
                       "d\n\n")));
}

} // namespace
