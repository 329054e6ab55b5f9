// Converting the contents of JSON strings: escaping text for a JSON string literal and resolving
// the escape sequences of one. Text is UTF-8; escapes count UTF-16 code units, so a character
// outside the basic plane is written as two \u escapes and two such escapes read back as one.
#pragma once

#include <string>
#include <string_view>

#include "base/klvSysUtils.h"

namespace klv {

// Raised by UnescapeJSONString on a malformed escape sequence.
class EklvJSONError : public Exception {
public:
  using Exception::Exception;
};

// The contents of a JSON string literal (without the quotes) for aText: backspace, tab, line
// feed, form feed and carriage return become \b \t \n \f \r; '"', '/' and '\' are preceded by a
// backslash; every other UTF-16 code unit below 32 or above 126 becomes \u and four upper-case
// hexadecimal digits. The result is plain ASCII. Bytes that are not valid UTF-8 are taken as
// U+FFFD. Example: "a/b\n" gives a\/b\n.
std::string EscapeJSONString(std::string_view aText);

// The finished JSON string literal for aText: EscapeJSONString's text between double quotes, made
// in one pass. AddPair takes it as a string value as it stands: the writer does not quote it
// again, and text that begins with '{' or '[' stays a string rather than raw JSON. Example:
// say "hi" gives "say \"hi\"" with the outer quotes.
std::string QuoteJSONString(std::string_view aText);

// The text of a JSON string literal's contents (without the quotes), as UTF-8: resolves \\ \" \/
// \b \f, \r \n \t (the letter in either case) and \uXXXX (a surrogate pair written as two escapes
// gives one character; a lone surrogate gives U+FFFD). Other bytes are copied unchanged.
// Raises EklvJSONError "Unexpected end of string" when the text ends with a lone backslash, and
// "Invalid code at position N" (N the 1-based position of the backslash, counted in UTF-16 code
// units) for any other malformed escape.
std::string UnescapeJSONString(std::string_view aText);
// The same, written over aOut (its memory is reused): a reader that decodes many strings in turn
// keeps one buffer. aText must not lie in aOut. On an error aOut holds the text decoded so far.
void UnescapeJSONString(std::string_view aText, std::string& aOut);

} // namespace klv
