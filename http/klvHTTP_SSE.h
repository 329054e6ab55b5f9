// Reading a Server-Sent Events stream (text/event-stream) into its events.
//
// The stream is fed in chunks as they arrive, cut anywhere (inside a line, between CR and LF,
// inside a UTF-8 sequence); the reader keeps the unfinished line and event between chunks.
// Lines end with CRLF, LF or CR. A line starting with ':' is a comment. "event:" names the event,
// each "data:" line adds one line to its data (joined with LF), "id:" sets the last event
// identifier, which carries over to later events; other fields ("retry:" included) are ignored.
// One space after the colon is not part of the value. An empty line completes the event; an event
// without any data line is dropped, and so is an event the stream ends in the middle of. A UTF-8
// byte order mark at the very start of the stream is skipped. Bytes are kept as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace klv {

struct TklvSSEEvent {
  std::string Event; // the "event:" name; empty when the event has none
  std::string Data;  // the "data:" lines joined with LF
  std::string Id;    // the last "id:" of the stream so far
};

class TklvSSEReader {
public:
  // Reads aChunk and returns the events it completes, in order.
  std::vector<TklvSSEEvent> Feed(std::string_view aChunk);
  // Forgets everything read so far, for a new stream.
  void Reset() { *this = TklvSSEReader(); }

private:
  void Line(std::string_view aLine, std::vector<TklvSSEEvent>& aEvents);

  std::string FLine;      // the line read so far
  bool FAfterCR = false;  // the last byte was a CR: an LF right after it ends no further line
  bool FFirstLine = true; // the byte order mark is looked for on the first line only
  std::string FEvent, FData, FId;
  bool FHasData = false;
};

} // namespace klv
