#include "json/klvJSON_Strings.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/klvStrUtils.h"
#include "json/klvJSON_Unicode.h"

namespace klv {

namespace {

void AppendUnitEscape(std::string& aOut, uint32_t aUnit) {
  constexpr auto Upper = THexCase::hcUpper;
  char Buf[6] = {'\\', 'u', HexDigit(aUnit >> 12, Upper), HexDigit(aUnit >> 8, Upper), HexDigit(aUnit >> 4, Upper),
                 HexDigit(aUnit, Upper)};
  aOut.append(Buf, 6);
}

// Length of the UTF-16 form of aText (invalid bytes count as one unit each, as U+FFFD would).
size_t Utf16Length(std::string_view aText) {
  size_t Units = 0;
  for (size_t I = 0; I < aText.size();) {
    uint32_t CodePoint = DecodeUtf8(aText, I);
    Units += CodePoint > 0xFFFF ? 2 : 1;
  }
  return Units;
}

} // namespace

void EscapeJSONText(std::string_view aText, std::string& aOut, bool aKeepDelete) {
  aOut.reserve(aOut.size() + aText.size() + aText.size() / 8 + 8);
  size_t I = 0;
  while (I < aText.size()) {
    // Copy the run of characters that need no escape in one go, found 16 bytes at a time where
    // it is long.
    size_t Start = I;
#if defined(__SSE2__)
    while (aText.size() - I >= 16) {
      const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aText.data() + I));
      // Below 32 or above 126: with the sign flipped, signed compares see the bytes as unsigned.
      const __m128i Flipped = _mm_xor_si128(Chunk, _mm_set1_epi8(static_cast<char>(0x80)));
      const __m128i Outside = _mm_or_si128(_mm_cmplt_epi8(Flipped, _mm_set1_epi8(static_cast<char>(32 ^ 0x80))),
                                           _mm_cmpgt_epi8(Flipped, _mm_set1_epi8(static_cast<char>(126 ^ 0x80))));
      const __m128i Special = _mm_or_si128(_mm_cmpeq_epi8(Chunk, _mm_set1_epi8('"')),
                                           _mm_or_si128(_mm_cmpeq_epi8(Chunk, _mm_set1_epi8('/')),
                                                        _mm_cmpeq_epi8(Chunk, _mm_set1_epi8('\\'))));
      const unsigned Mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(Outside, Special)));
      if (Mask) {
        I += static_cast<unsigned>(__builtin_ctz(Mask));
        break;
      }
      I += 16;
    }
#endif
    while (I < aText.size()) {
      unsigned char C = static_cast<unsigned char>(aText[I]);
      if (C < 32 || C > 126 || C == '"' || C == '/' || C == '\\') break;
      ++I;
    }
    aOut.append(aText.data() + Start, I - Start);
    if (I >= aText.size()) break;
    unsigned char C = static_cast<unsigned char>(aText[I]);
    switch (C) {
    case 8: aOut += "\\b"; ++I; continue;
    case 9: aOut += "\\t"; ++I; continue;
    case 10: aOut += "\\n"; ++I; continue;
    case 12: aOut += "\\f"; ++I; continue;
    case 13: aOut += "\\r"; ++I; continue;
    case '"': aOut += "\\\""; ++I; continue;
    case '/': aOut += "\\/"; ++I; continue;
    case '\\': aOut += "\\\\"; ++I; continue;
    case 127:
      ++I;
      if (aKeepDelete)
        aOut += static_cast<char>(127);
      else
        AppendUnitEscape(aOut, 127);
      continue;
    default: break;
    }
    uint32_t CodePoint = DecodeUtf8(aText, I);
    if (CodePoint > 0xFFFF) {
      CodePoint -= 0x10000;
      AppendUnitEscape(aOut, 0xD800 + (CodePoint >> 10));
      AppendUnitEscape(aOut, 0xDC00 + (CodePoint & 0x3FF));
    } else {
      AppendUnitEscape(aOut, CodePoint);
    }
  }
}

std::string EscapeJSONString(std::string_view aText) {
  std::string Result;
  EscapeJSONText(aText, Result, false);
  return Result;
}

std::string UnescapeJSONString(std::string_view aText) {
  std::string Result;
  UnescapeJSONString(aText, Result);
  return Result;
}

void UnescapeJSONString(std::string_view aText, std::string& aOut) {
  // The decoded text is never longer than the escaped one (every escape shrinks), so it is
  // written straight into aOut, sized once, and cut to length at the end. Runs without a
  // backslash are copied 16 bytes at a time: a chunk is stored whole and the output advanced by
  // its plain part, which never writes past the end (the output never gets ahead of the input).
  aOut.resize(aText.size());
  char* const Start = aOut.data();
  char* Out = Start;
  const char* const Text = aText.data();
  const size_t Size = aText.size();
  size_t I = 0;
  auto Invalid = [&](size_t aPos) {
    aOut.resize(static_cast<size_t>(Out - Start));
    return EklvJSONError("Invalid code at position " + std::to_string(Utf16Length(aText.substr(0, aPos)) + 1));
  };
  // Reads the four hexadecimal digits of a \u escape whose backslash is at aPos; -1 if malformed.
  auto ReadUnit = [&](size_t aPos) -> int32_t {
    if (aPos + 6 > Size) return -1;
    const int32_t Unit = JSONHexUnit(Text + aPos + 2);
    return Unit;
  };
  while (I < Size) {
#if defined(__SSE2__)
    const __m128i Backslashes = _mm_set1_epi8('\\');
    while (Size - I >= 16) {
      const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + I));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), Chunk);
      const unsigned Mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Chunk, Backslashes)));
      if (Mask) {
        const unsigned Plain = static_cast<unsigned>(__builtin_ctz(Mask));
        Out += Plain;
        I += Plain;
        break;
      }
      Out += 16;
      I += 16;
    }
#endif
    if (I >= Size) break;
    if (Text[I] != '\\') {
      const void* Backslash = std::memchr(Text + I, '\\', Size - I);
      const size_t Next = Backslash ? static_cast<size_t>(static_cast<const char*>(Backslash) - Text) : Size;
      std::memcpy(Out, Text + I, Next - I);
      Out += Next - I;
      I = Next;
      if (I >= Size) break;
    }
    if (I + 1 >= Size) {
      aOut.resize(static_cast<size_t>(Out - Start));
      throw EklvJSONError("Unexpected end of string");
    }
    switch (Text[I + 1]) {
    case '\\': *Out++ = '\\'; break;
    case '"': *Out++ = '"'; break;
    case '/': *Out++ = '/'; break;
    case 'b': *Out++ = '\b'; break;
    case 'f': *Out++ = '\f'; break;
    case 'r': case 'R': *Out++ = '\r'; break;
    case 'n': case 'N': *Out++ = '\n'; break;
    case 't': case 'T': *Out++ = '\t'; break;
    case 'u': {
      int32_t Unit = ReadUnit(I);
      if (Unit < 0) throw Invalid(I);
      I += 6;
      uint32_t CodePoint = static_cast<uint32_t>(Unit);
      if (Unit >= 0xD800 && Unit <= 0xDBFF && I + 1 < Size && Text[I] == '\\' && Text[I + 1] == 'u') {
        // A high surrogate followed by a low one is one character.
        int32_t Low = ReadUnit(I);
        if (Low >= 0xDC00 && Low <= 0xDFFF) {
          CodePoint = 0x10000 + ((static_cast<uint32_t>(Unit) - 0xD800) << 10) + (static_cast<uint32_t>(Low) - 0xDC00);
          I += 6;
        }
      }
      Out = PutUtf8(Out, CodePoint);
      continue;
    }
    default: throw Invalid(I);
    }
    I += 2;
  }
  aOut.resize(static_cast<size_t>(Out - Start));
}

} // namespace klv
