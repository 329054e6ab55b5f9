// Text helpers shared by every part of the library: trimming, ASCII letter case, hex digits,
// percent-encoding and Base64. They work on bytes; "letters" are the ASCII letters only, so the
// results never depend on the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace klv {

// ---- blanks --------------------------------------------------------------------------------

// The characters isspace knows in the C locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// S without the characters of Blanks at either end.
std::string_view TrimView(std::string_view s, std::string_view blanks = kWhiteSpace);
inline std::string Trim(std::string_view s, std::string_view blanks = kWhiteSpace) {
  return std::string(TrimView(s, blanks));
}

// ---- letter case ---------------------------------------------------------------------------

constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);

// Compares as the lower-case forms of A and B compare byte by byte (unsigned): below 0, 0 or
// above 0.
int CompareText(std::string_view a, std::string_view b);
inline bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }
inline bool LessText(std::string_view a, std::string_view b) { return CompareText(a, b) < 0; }
// Whether S begins with Prefix, letter case aside.
inline bool StartsText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// ---- hex -----------------------------------------------------------------------------------

enum class THexCase { hcLower, hcUpper };

// The hex digit of V (0..15).
constexpr char HexDigit(unsigned v, THexCase letterCase = THexCase::hcLower) {
  return (letterCase == THexCase::hcLower ? "0123456789abcdef" : "0123456789ABCDEF")[v & 15];
}
// The value of a hex digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Two digits per byte, high half first.
std::string HexEncode(std::string_view bytes, THexCase letterCase = THexCase::hcLower);

// ---- percent-encoding ----------------------------------------------------------------------

// Whether C is unreserved in a URL (RFC 3986: A-Z a-z 0-9 "-" "." "_" "~").
constexpr bool IsURLUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
// Every byte that is neither unreserved nor one of Keep becomes "%XX" (upper-case digits);
// with SpaceAsPlus a blank becomes "+" instead (the form of application/x-www-form-urlencoded).
std::string PercentEncode(std::string_view s, std::string_view keep = {}, bool spaceAsPlus = false);
// "%XX" (digits of either case) becomes its byte, and "+" a blank when PlusAsSpace; everything
// else, a "%" without two hex digits included, stays as it is.
std::string PercentDecode(std::string_view s, bool plusAsSpace = false);

// ---- text from outside -------------------------------------------------------------------

// Text as it may be shown on a terminal, written to a log line or a file, or drawn: everything a
// terminal or a reader would take as a control is removed. That is C0 but tab, DEL, C1
// (U+0080..U+009F), the Unicode line and paragraph separators (U+2028, U+2029), and whole escape
// sequences: CSI (ESC "[" or U+009B, up to its final byte),
// the control strings OSC, DCS, SOS, PM and APC (up to BEL or ST, or to the end of the text when
// they are not ended), and the two-character escapes (ESC with its intermediates and final byte).
// With KeepLineBreaks, LF and CR stay and the other line breaks (NEL, U+2028, U+2029) become LF.
// Bytes that are not valid UTF-8 become U+FFFD; all other text stays as it is.
std::string ScrubControlCharacters(const std::string& text, bool keepLineBreaks = false);

// ---- Base64 --------------------------------------------------------------------------------

// b64Standard: RFC 4648 section 4 ("+" and "/"); b64URL: section 5 ("-" and "_").
enum class TBase64Alphabet { b64Standard, b64URL };

// Four characters per three bytes; with Padding the last group is filled up with "=".
std::string Base64Encode(std::string_view bytes, TBase64Alphabet alphabet = TBase64Alphabet::b64Standard,
                         bool padding = true);
// Base64Encode appended to Out (one allocation, for callers that build a text piece by piece).
void Base64Append(std::string& out, std::string_view bytes, TBase64Alphabet alphabet = TBase64Alphabet::b64Standard,
                  bool padding = true);
// The bytes of Base64 text. Blanks and line breaks (space, tab, CR, LF) are skipped; "=" padding
// may be there or not; the URL alphabet takes "+" and "/" as well. Other characters, and data
// after padding, raise EConvertError "Invalid Base64 text"; bits of an incomplete last byte are
// dropped.
std::string Base64Decode(std::string_view text, TBase64Alphabet alphabet = TBase64Alphabet::b64Standard);

} // namespace klv
