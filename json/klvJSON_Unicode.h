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
  const auto* p = reinterpret_cast<const unsigned char*>(aText.data());
  const size_t aSize = aText.size();
  const unsigned char b0 = p[aPos];
  if (b0 < 0x80) {
    ++aPos;
    return b0;
  }
  auto cont = [&](size_t k) { return aPos + k < aSize && (p[aPos + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    uint32_t c = ((b0 & 0x1Fu) << 6) | (p[aPos + 1] & 0x3Fu);
    aPos += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    uint32_t c = ((b0 & 0x0Fu) << 12) | ((p[aPos + 1] & 0x3Fu) << 6) | (p[aPos + 2] & 0x3Fu);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      aPos += 3;
      return c;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t c =
        ((b0 & 0x07u) << 18) | ((p[aPos + 1] & 0x3Fu) << 12) | ((p[aPos + 2] & 0x3Fu) << 6) | (p[aPos + 3] & 0x3Fu);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      aPos += 4;
      return c;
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
  std::array<int32_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') values[c] = c - '0';
    else if (c >= 'a' && c <= 'f') values[c] = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') values[c] = c - 'A' + 10;
    else values[c] = -1;
  }
  return values;
}();

// The value of the four hexadecimal digits at aFrom (a \\u escape's), or -1 when one is not.
inline int32_t JSONHexUnit(const char* aFrom) {
  const auto* d = reinterpret_cast<const unsigned char*>(aFrom);
  // A digit that is not hexadecimal is -1, which makes the whole value negative.
  const int32_t unit =
      (kJSONHexValues[d[0]] * 4096) | (kJSONHexValues[d[1]] * 256) | (kJSONHexValues[d[2]] * 16) | kJSONHexValues[d[3]];
  return unit < 0 ? -1 : unit;
}

// The document's internal escaper (used when a document escapes what AddPair is given) and
// EscapeJSONString share this: aKeepDelete keeps code 127 as it is instead of escaping it.
void EscapeJSONText(std::string_view aText, std::string& aOut, bool aKeepDelete);

} // namespace klv
