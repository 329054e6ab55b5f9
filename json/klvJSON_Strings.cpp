#include "json/klvJSON_Strings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/klvStrUtils.h"
#include "json/klvJSON_Unicode.h"

namespace klv {

namespace {

// Writes \u and the four upper-case hexadecimal digits of aUnit at aOut; returns the end.
char* PutUnitEscape(char* aOut, uint32_t aUnit) {
  constexpr auto upper = THexCase::hcUpper;
  aOut[0] = '\\';
  aOut[1] = 'u';
  aOut[2] = HexDigit(aUnit >> 12, upper);
  aOut[3] = HexDigit(aUnit >> 8, upper);
  aOut[4] = HexDigit(aUnit >> 4, upper);
  aOut[5] = HexDigit(aUnit, upper);
  return aOut + 6;
}

// Length of the UTF-16 form of aText (invalid bytes count as one unit each, as U+FFFD would).
size_t Utf16Length(std::string_view aText) {
  size_t units = 0;
  for (size_t i = 0; i < aText.size();) {
    uint32_t codePoint = DecodeUtf8(aText, i);
    units += codePoint > 0xFFFF ? 2 : 1;
  }
  return units;
}

} // namespace

void EscapeJSONText(std::string_view aText, std::string& aOut, bool aKeepDelete) {
  // Written through a pointer into aOut, sized for the usual few escapes and grown when a run
  // and the escape after it (at most 12 bytes: a surrogate pair) do not fit; cut to length at the
  // end.
  const size_t base = aOut.size();
  aOut.resize(base + aText.size() + aText.size() / 8 + 16);
  char* o = aOut.data() + base;
  auto room = [&](size_t aNeed) {
    const size_t used = static_cast<size_t>(o - aOut.data());
    if (aOut.size() - used >= aNeed) return;
    aOut.resize(std::max(aOut.size() * 2, used + aNeed));
    o = aOut.data() + used;
  };
  auto put2 = [&](char aLetter) {
    o[0] = '\\';
    o[1] = aLetter;
    o += 2;
  };
  size_t i = 0;
  while (i < aText.size()) {
    // Copy the run of characters that need no escape in one go, found 16 bytes at a time where
    // it is long.
    size_t start = i;
#if defined(__SSE2__)
    while (aText.size() - i >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aText.data() + i));
      // Below 32 or above 126: with the sign flipped, signed compares see the bytes as unsigned.
      const __m128i flipped = _mm_xor_si128(chunk, _mm_set1_epi8(static_cast<char>(0x80)));
      const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(flipped, _mm_set1_epi8(static_cast<char>(32 ^ 0x80))),
                                           _mm_cmpgt_epi8(flipped, _mm_set1_epi8(static_cast<char>(126 ^ 0x80))));
      const __m128i special = _mm_or_si128(
          _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
          _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('/')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(outside, special)));
      if (mask) {
        i += static_cast<unsigned>(__builtin_ctz(mask));
        break;
      }
      i += 16;
    }
#endif
    while (i < aText.size()) {
      unsigned char c = static_cast<unsigned char>(aText[i]);
      if (c < 32 || c > 126 || c == '"' || c == '/' || c == '\\') break;
      ++i;
    }
    room(i - start + 12);
    std::memcpy(o, aText.data() + start, i - start);
    o += i - start;
    if (i >= aText.size()) break;
    unsigned char c = static_cast<unsigned char>(aText[i]);
    switch (c) {
    case 8: put2('b'); break;
    case 9: put2('t'); break;
    case 10: put2('n'); break;
    case 12: put2('f'); break;
    case 13: put2('r'); break;
    case '"': put2('"'); break;
    case '/': put2('/'); break;
    case '\\': put2('\\'); break;
    case 127:
      if (aKeepDelete) *o++ = static_cast<char>(127);
      else o = PutUnitEscape(o, 127);
      break;
    default: {
      uint32_t codePoint = DecodeUtf8(aText, i);
      if (codePoint > 0xFFFF) {
        codePoint -= 0x10000;
        o = PutUnitEscape(o, 0xD800 + (codePoint >> 10));
        o = PutUnitEscape(o, 0xDC00 + (codePoint & 0x3FF));
      } else {
        o = PutUnitEscape(o, codePoint);
      }
      continue;
    }
    }
    ++i;
  }
  aOut.resize(static_cast<size_t>(o - aOut.data()));
}

std::string EscapeJSONString(std::string_view aText) {
  std::string result;
  EscapeJSONText(aText, result, false);
  return result;
}

std::string QuoteJSONString(std::string_view aText) {
  std::string result(1, '"');
  EscapeJSONText(aText, result, false);
  result += '"';
  return result;
}

std::string UnescapeJSONString(std::string_view aText) {
  std::string result;
  UnescapeJSONString(aText, result);
  return result;
}

void UnescapeJSONString(std::string_view aText, std::string& aOut) {
  // The decoded text is never longer than the escaped one (every escape shrinks), so it is
  // written straight into aOut, sized once, and cut to length at the end. Runs without a
  // backslash are copied 16 bytes at a time: a chunk is stored whole and the output advanced by
  // its plain part, which never writes past the end (the output never gets ahead of the input).
  aOut.resize(aText.size());
  char* const start = aOut.data();
  char* out = start;
  const char* const text = aText.data();
  const size_t aSize = aText.size();
  size_t i = 0;
  auto invalid = [&](size_t aPos) {
    aOut.resize(static_cast<size_t>(out - start));
    return EklvJSONError("Invalid code at position " + std::to_string(Utf16Length(aText.substr(0, aPos)) + 1));
  };
  // Reads the four hexadecimal digits of a \u escape whose backslash is at aPos; -1 if malformed.
  auto readUnit = [&](size_t aPos) -> int32_t {
    if (aPos + 6 > aSize) return -1;
    const int32_t unit = JSONHexUnit(text + aPos + 2);
    return unit;
  };
  while (i < aSize) {
#if defined(__SSE2__)
    const __m128i backslashes = _mm_set1_epi8('\\');
    while (aSize - i >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, backslashes)));
      if (mask) {
        const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
        out += plain;
        i += plain;
        break;
      }
      out += 16;
      i += 16;
    }
#endif
    if (i >= aSize) break;
    if (text[i] != '\\') {
      const void* backslash = std::memchr(text + i, '\\', aSize - i);
      const size_t next = backslash ? static_cast<size_t>(static_cast<const char*>(backslash) - text) : aSize;
      std::memcpy(out, text + i, next - i);
      out += next - i;
      i = next;
      if (i >= aSize) break;
    }
    if (i + 1 >= aSize) {
      aOut.resize(static_cast<size_t>(out - start));
      throw EklvJSONError("Unexpected end of string");
    }
    switch (text[i + 1]) {
    case '\\': *out++ = '\\'; break;
    case '"': *out++ = '"'; break;
    case '/': *out++ = '/'; break;
    case 'b': *out++ = '\b'; break;
    case 'f': *out++ = '\f'; break;
    case 'r':
    case 'R': *out++ = '\r'; break;
    case 'n':
    case 'N': *out++ = '\n'; break;
    case 't':
    case 'T': *out++ = '\t'; break;
    case 'u': {
      int32_t unit = readUnit(i);
      if (unit < 0) throw invalid(i);
      i += 6;
      uint32_t codePoint = static_cast<uint32_t>(unit);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < aSize && text[i] == '\\' && text[i + 1] == 'u') {
        // A high surrogate followed by a low one is one character.
        int32_t low = readUnit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          codePoint = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          i += 6;
        }
      }
      out = PutUtf8(out, codePoint);
      continue;
    }
    default: throw invalid(i);
    }
    i += 2;
  }
  aOut.resize(static_cast<size_t>(out - start));
}

} // namespace klv
