// Escaping and unescaping JSON string contents: escaping gives ASCII that unescapes to the same
// text (bytes that are not UTF-8 taken as U+FFFD), and unescaping any bytes either succeeds or
// raises one of its two errors.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/klvJSON_Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

  const std::string Escaped = klv::EscapeJSONString(Text);
  for (unsigned char C : Escaped)
    if (C < 32 || C > 126) std::abort();
  const std::string Back = klv::UnescapeJSONString(Escaped);
  // Back is Text with invalid bytes replaced, so it escapes to the same text.
  if (klv::EscapeJSONString(Back) != Escaped) std::abort();
  if (Back.find("\xEF\xBF\xBD") == std::string::npos && Back != Text) std::abort();

  try {
    const std::string Unescaped = klv::UnescapeJSONString(Text);
    if (Unescaped.size() > Text.size()) std::abort();
  } catch (const klv::EklvJSONError& E) {
    const std::string_view Message = E.what();
    if (Message != "Unexpected end of string" && Message.rfind("Invalid code at position ", 0) != 0) std::abort();
  }
  return 0;
}
