// Conversions between JSON values and text, shared by the value type, the items iteration
// yields and the writer. Internal to json/.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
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
      uint64_t word;
      std::memcpy(&word, aFrom, 8);
      // Each byte becomes its value minus '0'; the high bit of a byte of the mask is set where
      // that is not 0 to 9 (no carry crosses bytes: the low seven bits add to at most 0xF5).
      const uint64_t offsets = word ^ 0x3030303030303030ull;
      const uint64_t notDigits =
          (((offsets & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | offsets) & 0x8080808080808080ull;
      if (notDigits) return aFrom + std::countr_zero(notDigits) / 8;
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
      uint64_t word;
      std::memcpy(&word, aFrom, 8);
      word -= 0x3030303030303030ull;
      // Pairs, then fours, then all eight digits: the first character is the most significant.
      word = (word * 10) + (word >> 8);
      word = (((word & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
              (((word >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
             32;
      aValue = aValue * 100000000 + static_cast<uint32_t>(word);
      aFrom += 8;
    }
  }
  for (; aFrom < aTo; ++aFrom) aValue = aValue * 10 + static_cast<unsigned>(*aFrom - '0');
  return aValue;
}

// Reads the number at aFrom (before aEnd) when it has the plain decimal form of most numbers (an
// optional '-', digits, an optional fraction and exponent) and its value is exact to compute: at
// most 19 significant digits that a double holds exactly (up to 2^53) and a power of ten a double
// holds exactly (up to 1E22). The result is then one correctly rounded multiplication or division
// of two exact doubles, so it is the correctly rounded value of the text, the same as the general
// conversion gives. Returns the end of the number, or null for every other text (which goes to
// the general conversion). The number ends where its digits do; what follows is not looked at.
// Always inline: the parser converts the numbers of arrays with it as it reads them, and a call
// would send each result through memory just after its division.
[[gnu::always_inline]] inline const char* ScanExactJSONNumber(const char* aFrom, const char* aEnd, double& aValue) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = aFrom;
  const char* const end = aEnd;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  // The digits go into one integer; leading zeros do not count, and a text of more than 19
  // digits that count is refused.
  auto isDigit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
  const char* const integerStart = p;
  while (p < end && *p == '0') ++p;
  const char* significantStart = p;
  p = SkipJSONDigits(p, end);
  if (p == integerStart) return nullptr;
  ptrdiff_t significant = p - significantStart;
  if (significant > 19) return nullptr;
  uint64_t digits = AppendJSONDigits(0, significantStart, p);
  int exponent = 0;
  if (p < end && *p == '.') {
    const char* const fractionStart = ++p;
    if (significant == 0)
      while (p < end && *p == '0') ++p;
    significantStart = p;
    p = SkipJSONDigits(p, end);
    if (p == fractionStart) return nullptr;
    significant += p - significantStart;
    if (significant > 19) return nullptr;
    digits = AppendJSONDigits(digits, significantStart, p);
    // Bounded, as fractions of many zeros are far beyond the quick form anyway.
    exponent = -static_cast<int>(std::min<ptrdiff_t>(p - fractionStart, 100000));
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negativeExponent = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const char* const exponentStart = p;
    int written = 0;
    for (; p < end && isDigit(*p); ++p) {
      if (p - exponentStart >= 4) return nullptr;
      written = written * 10 + (*p - '0');
    }
    if (p == exponentStart) return nullptr;
    exponent += negativeExponent ? -written : written;
  }
  if (digits == 0) {
    aValue = negative ? -0.0 : 0.0;
    return p;
  }
  if (digits > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return nullptr;
  const double value = static_cast<double>(digits);
  aValue = exponent < 0 ? value / kPowers[-exponent] : value * kPowers[exponent];
  if (negative) aValue = -aValue;
  return p;
}

} // namespace klv
