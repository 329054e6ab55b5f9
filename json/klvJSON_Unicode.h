// UTF-8 decoding and encoding shared by the JSON string helpers and the readers of reply texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace klv {

// Decodes the character at aText[aPos] and advances aPos past it. A byte that does not start a
// valid UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF included) gives
// U+FFFD and advances by one byte.
inline uint32_t DecodeUtf8(std::string_view aText, size_t& aPos) {
  const auto* P = reinterpret_cast<const unsigned char*>(aText.data());
  const size_t Size = aText.size();
  const unsigned char B0 = P[aPos];
  if (B0 < 0x80) {
    ++aPos;
    return B0;
  }
  auto Cont = [&](size_t K) { return aPos + K < Size && (P[aPos + K] & 0xC0) == 0x80; };
  if (B0 >= 0xC2 && B0 <= 0xDF && Cont(1)) {
    uint32_t C = ((B0 & 0x1Fu) << 6) | (P[aPos + 1] & 0x3Fu);
    aPos += 2;
    return C;
  }
  if (B0 >= 0xE0 && B0 <= 0xEF && Cont(1) && Cont(2)) {
    uint32_t C = ((B0 & 0x0Fu) << 12) | ((P[aPos + 1] & 0x3Fu) << 6) | (P[aPos + 2] & 0x3Fu);
    if (C >= 0x800 && (C < 0xD800 || C > 0xDFFF)) {
      aPos += 3;
      return C;
    }
  } else if (B0 >= 0xF0 && B0 <= 0xF4 && Cont(1) && Cont(2) && Cont(3)) {
    uint32_t C = ((B0 & 0x07u) << 18) | ((P[aPos + 1] & 0x3Fu) << 12) | ((P[aPos + 2] & 0x3Fu) << 6) |
                 (P[aPos + 3] & 0x3Fu);
    if (C >= 0x10000 && C <= 0x10FFFF) {
      aPos += 4;
      return C;
    }
  }
  ++aPos;
  return 0xFFFD;
}

// Appends aCodePoint as UTF-8; a surrogate code point (which UTF-8 cannot carry) gives U+FFFD.
inline void AppendUtf8(std::string& aOut, uint32_t aCodePoint) {
  if (aCodePoint < 0x80) {
    aOut += static_cast<char>(aCodePoint);
  } else if (aCodePoint < 0x800) {
    aOut += static_cast<char>(0xC0 | (aCodePoint >> 6));
    aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else if (aCodePoint < 0x10000) {
    if (aCodePoint >= 0xD800 && aCodePoint <= 0xDFFF) aCodePoint = 0xFFFD;
    aOut += static_cast<char>(0xE0 | (aCodePoint >> 12));
    aOut += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (aCodePoint >> 18));
    aOut += static_cast<char>(0x80 | ((aCodePoint >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  }
}

// Writes aCodePoint as UTF-8 at aOut and returns the end; a surrogate code point (which UTF-8
// cannot carry) gives U+FFFD.
inline char* PutUtf8(char* aOut, uint32_t aCodePoint) {
  if (aCodePoint < 0x80) {
    *aOut++ = static_cast<char>(aCodePoint);
  } else if (aCodePoint < 0x800) {
    *aOut++ = static_cast<char>(0xC0 | (aCodePoint >> 6));
    *aOut++ = static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else if (aCodePoint < 0x10000) {
    if (aCodePoint >= 0xD800 && aCodePoint <= 0xDFFF) aCodePoint = 0xFFFD;
    *aOut++ = static_cast<char>(0xE0 | (aCodePoint >> 12));
    *aOut++ = static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    *aOut++ = static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else {
    *aOut++ = static_cast<char>(0xF0 | (aCodePoint >> 18));
    *aOut++ = static_cast<char>(0x80 | ((aCodePoint >> 12) & 0x3F));
    *aOut++ = static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    *aOut++ = static_cast<char>(0x80 | (aCodePoint & 0x3F));
  }
  return aOut;
}

// The value of each byte as a hexadecimal digit, or -1.
inline constexpr auto kJSONHexValues = [] {
  std::array<int32_t, 256> Values{};
  for (int C = 0; C < 256; ++C) {
    if (C >= '0' && C <= '9')
      Values[C] = C - '0';
    else if (C >= 'a' && C <= 'f')
      Values[C] = C - 'a' + 10;
    else if (C >= 'A' && C <= 'F')
      Values[C] = C - 'A' + 10;
    else
      Values[C] = -1;
  }
  return Values;
}();

// The value of the four hexadecimal digits at aFrom (a \\u escape's), or -1 when one is not.
inline int32_t JSONHexUnit(const char* aFrom) {
  const auto* D = reinterpret_cast<const unsigned char*>(aFrom);
  // A digit that is not hexadecimal is -1, which makes the whole value negative.
  const int32_t Unit = (kJSONHexValues[D[0]] * 4096) | (kJSONHexValues[D[1]] * 256) | (kJSONHexValues[D[2]] * 16) |
                       kJSONHexValues[D[3]];
  return Unit < 0 ? -1 : Unit;
}

// The document's internal escaper (used when a document escapes what AddPair is given) and
// EscapeJSONString share this: aKeepDelete keeps code 127 as it is instead of escaping it.
void EscapeJSONText(std::string_view aText, std::string& aOut, bool aKeepDelete);

} // namespace klv
