#include "http/klvHTTP_SSE.h"

namespace klv {

std::vector<TklvSSEEvent> TklvSSEReader::Feed(std::string_view aChunk) {
  std::vector<TklvSSEEvent> events;
  size_t pos = 0;
  while (pos < aChunk.size()) {
    // CR LF is one line end, also when the chunk was cut between the two.
    if (FAfterCR) {
      FAfterCR = false;
      if (aChunk[pos] == '\n') {
        ++pos;
        continue;
      }
    }
    const size_t end = aChunk.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      FLine.append(aChunk.substr(pos));
      break;
    }
    // A line wholly inside the chunk is read where it stands; the rest of one begun earlier is
    // added to it first.
    if (FLine.empty()) {
      Line(aChunk.substr(pos, end - pos), events);
    } else {
      FLine.append(aChunk.substr(pos, end - pos));
      Line(FLine, events);
      FLine.clear();
    }
    FAfterCR = aChunk[end] == '\r';
    pos = end + 1;
  }
  return events;
}

void TklvSSEReader::Line(std::string_view aLine, std::vector<TklvSSEEvent>& aEvents) {
  if (FFirstLine) {
    FFirstLine = false;
    if (aLine.substr(0, 3) == "\xEF\xBB\xBF") aLine.remove_prefix(3);
  }
  if (aLine.empty()) {
    if (FHasData) aEvents.push_back({FEvent, FData, FId});
    FEvent.clear();
    FData.clear();
    FHasData = false;
    return;
  }
  if (aLine.front() == ':') return;
  const size_t colon = aLine.find(':');
  const std::string_view field = aLine.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : aLine.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    FEvent = value;
  } else if (field == "data") {
    if (FHasData) FData += '\n';
    FData += value;
    FHasData = true;
  } else if (field == "id") {
    // An identifier holding NUL is ignored, as browsers do.
    if (value.find('\0') == std::string_view::npos) FId = value;
  }
}

} // namespace klv
