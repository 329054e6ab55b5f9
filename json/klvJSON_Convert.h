// Conversions between JSON values and text, shared by the value type, the items iteration
// yields and the writer. Internal to json/.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/klvJSON.h"

namespace klv {

// A stored text converted as a text value converts (see TklvJSONValue); raises EConvertError
// when the text is not a number's (or, for the boolean, "true"/"false" in any letter case).
int64_t JSONTextAsInt64(std::string_view aText);
int32_t JSONTextAsInteger(std::string_view aText);
double JSONTextAsDouble(std::string_view aText);
bool JSONTextAsBoolean(std::string_view aText);

// Reads the number at aFrom (before aEnd) when it has the plain decimal form of most numbers (an
// optional '-', digits, an optional fraction and exponent) and its value is exact to compute: at
// most 19 significant digits that a double holds exactly (up to 2^53) and a power of ten a double
// holds exactly (up to 1E22). The result is then one correctly rounded multiplication or division
// of two exact doubles, so it is the correctly rounded value of the text, the same as the general
// conversion gives. Returns the end of the number, or null for every other text (which goes to
// the general conversion). The number ends where its digits do; what follows is not looked at.
const char* ScanExactJSONNumber(const char* aFrom, const char* aEnd, double& aValue);

// Appends a finite double in the writer's format (see FloatToJSON).
void AppendJSONFloat(std::string& aOut, double aValue);
// Appends a value as text: the text itself, a number in the writer's format (NAN, INF, -INF for
// the doubles JSON cannot express), true/false.
void AppendJSONValueText(std::string& aOut, const TklvJSONValue::TData& aData);

// Decimal digits eight at a time, as one 64-bit word (on little-endian machines; elsewhere a byte
// at a time).

// The end of the run of decimal digits that starts at aFrom, before aEnd.
inline const char* SkipJSONDigits(const char* aFrom, const char* aEnd) {
  if constexpr (std::endian::native == std::endian::little) {
    while (aEnd - aFrom >= 8) {
      uint64_t Word;
      std::memcpy(&Word, aFrom, 8);
      // Each byte becomes its value minus '0'; the high bit of a byte of the mask is set where
      // that is not 0 to 9 (no carry crosses bytes: the low seven bits add to at most 0xF5).
      const uint64_t Offsets = Word ^ 0x3030303030303030ull;
      const uint64_t NotDigits =
          (((Offsets & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | Offsets) & 0x8080808080808080ull;
      if (NotDigits) return aFrom + std::countr_zero(NotDigits) / 8;
      aFrom += 8;
    }
  }
  while (aFrom < aEnd && static_cast<unsigned char>(*aFrom - '0') < 10) ++aFrom;
  return aFrom;
}

// Appends the run of digits [aFrom, aTo) to aValue (aValue * 10^n + the digits); the caller
// bounds the count so that the result fits.
inline uint64_t AppendJSONDigits(uint64_t aValue, const char* aFrom, const char* aTo) {
  if constexpr (std::endian::native == std::endian::little) {
    while (aTo - aFrom >= 8) {
      uint64_t Word;
      std::memcpy(&Word, aFrom, 8);
      Word -= 0x3030303030303030ull;
      // Pairs, then fours, then all eight digits: the first character is the most significant.
      Word = (Word * 10) + (Word >> 8);
      Word = (((Word & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
              (((Word >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
             32;
      aValue = aValue * 100000000 + static_cast<uint32_t>(Word);
      aFrom += 8;
    }
  }
  for (; aFrom < aTo; ++aFrom) aValue = aValue * 10 + static_cast<unsigned>(*aFrom - '0');
  return aValue;
}

} // namespace klv
