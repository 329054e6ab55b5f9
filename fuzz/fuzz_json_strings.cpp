// Escaping and unescaping JSON string contents: escaping gives ASCII that unescapes to the same
// text (bytes that are not UTF-8 taken as U+FFFD), and unescaping any bytes either succeeds or
// raises one of its two errors.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/klvJSON_Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view aText(reinterpret_cast<const char*>(data), size);

  const std::string escaped = klv::EscapeJSONString(aText);
  for (unsigned char c : escaped)
    if (c < 32 || c > 126) std::abort();
  const std::string back = klv::UnescapeJSONString(escaped);
  // Back is Text with invalid bytes replaced, so it escapes to the same text.
  if (klv::EscapeJSONString(back) != escaped) std::abort();
  if (back.find("\xEF\xBF\xBD") == std::string::npos && back != aText) std::abort();

  try {
    const std::string unescaped = klv::UnescapeJSONString(aText);
    if (unescaped.size() > aText.size()) std::abort();
  } catch (const klv::EklvJSONError& e) {
    const std::string_view message = e.what();
    if (message != "Unexpected end of string" && message.rfind("Invalid code at position ", 0) != 0) std::abort();
  }
  return 0;
}
