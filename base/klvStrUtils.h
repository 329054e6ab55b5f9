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
std::string_view TrimView(std::string_view S, std::string_view Blanks = kWhiteSpace);
inline std::string Trim(std::string_view S, std::string_view Blanks = kWhiteSpace) {
  return std::string(TrimView(S, Blanks));
}

// ---- letter case ---------------------------------------------------------------------------

constexpr char LowerASCII(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }
constexpr char UpperASCII(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C; }
std::string LowerCase(std::string_view S);
std::string UpperCase(std::string_view S);

// Compares as the lower-case forms of A and B compare byte by byte (unsigned): below 0, 0 or
// above 0.
int CompareText(std::string_view A, std::string_view B);
inline bool SameText(std::string_view A, std::string_view B) {
  return A.size() == B.size() && CompareText(A, B) == 0;
}
inline bool LessText(std::string_view A, std::string_view B) { return CompareText(A, B) < 0; }
// Whether S begins with Prefix, letter case aside.
inline bool StartsText(std::string_view S, std::string_view Prefix) {
  return S.size() >= Prefix.size() && SameText(S.substr(0, Prefix.size()), Prefix);
}

// ---- hex -----------------------------------------------------------------------------------

enum class THexCase { hcLower, hcUpper };

// The hex digit of V (0..15).
constexpr char HexDigit(unsigned V, THexCase Case = THexCase::hcLower) {
  return (Case == THexCase::hcLower ? "0123456789abcdef" : "0123456789ABCDEF")[V & 15];
}
// The value of a hex digit of either case; -1 for any other character.
constexpr int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}
// Two digits per byte, high half first.
std::string HexEncode(std::string_view Bytes, THexCase Case = THexCase::hcLower);

// ---- percent-encoding ----------------------------------------------------------------------

// Whether C is unreserved in a URL (RFC 3986: A-Z a-z 0-9 "-" "." "_" "~").
constexpr bool IsURLUnreserved(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
         C == '_' || C == '~';
}
// Every byte that is neither unreserved nor one of Keep becomes "%XX" (upper-case digits);
// with SpaceAsPlus a blank becomes "+" instead (the form of application/x-www-form-urlencoded).
std::string PercentEncode(std::string_view S, std::string_view Keep = {}, bool SpaceAsPlus = false);
// "%XX" (digits of either case) becomes its byte, and "+" a blank when PlusAsSpace; everything
// else, a "%" without two hex digits included, stays as it is.
std::string PercentDecode(std::string_view S, bool PlusAsSpace = false);

// ---- Base64 --------------------------------------------------------------------------------

// b64Standard: RFC 4648 section 4 ("+" and "/"); b64URL: section 5 ("-" and "_").
enum class TBase64Alphabet { b64Standard, b64URL };

// Four characters per three bytes; with Padding the last group is filled up with "=".
std::string Base64Encode(std::string_view Bytes, TBase64Alphabet Alphabet = TBase64Alphabet::b64Standard,
                         bool Padding = true);
// Base64Encode appended to Out (one allocation, for callers that build a text piece by piece).
void Base64Append(std::string& Out, std::string_view Bytes, TBase64Alphabet Alphabet = TBase64Alphabet::b64Standard,
                  bool Padding = true);
// The bytes of Base64 text. Blanks and line breaks (space, tab, CR, LF) are skipped; "=" padding
// may be there or not; the URL alphabet takes "+" and "/" as well. Other characters, and data
// after padding, raise EConvertError "Invalid Base64 text"; bits of an incomplete last byte are
// dropped.
std::string Base64Decode(std::string_view Text, TBase64Alphabet Alphabet = TBase64Alphabet::b64Standard);

} // namespace klv
