// Values: conversions between the kinds a value holds, and the writer's number format.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/klvStrUtils.h"
#include "json/klvJSON.h"
#include "json/klvJSON_Convert.h"

namespace klv {

namespace {

const std::string kEmptyString;

const char* KindName(const TklvJSONValue::TData& aData) {
  switch (aData.index()) {
  case 0: return "Empty";
  case 1: return "String";
  case 2: return "Integer";
  case 3: return "Int64";
  case 4: return "Double";
  default: return "Boolean";
  }
}

[[noreturn]] void CannotConvert(const char* aKind, const char* aTarget) {
  throw EConvertError(std::string("Could not convert variant of type (") + aKind + ") into type (" + aTarget + ")");
}

[[noreturn]] void CannotConvert(const TklvJSONValue::TData& aData, const char* aTarget) {
  CannotConvert(KindName(aData), aTarget);
}

int32_t ToInteger(int64_t aValue, const char* aKind) {
  if (aValue < std::numeric_limits<int32_t>::min() || aValue > std::numeric_limits<int32_t>::max())
    CannotConvert(aKind, "Integer");
  return static_cast<int32_t>(aValue);
}

// Whether the decimal number aText (digits, an optional fraction and exponent, no sign), which is
// too small or too large for a double, is below 1 in magnitude, so too small.
bool BelowOne(std::string_view aText) {
  size_t i = 0;
  // The power of ten of the first significant digit, before the exponent.
  int64_t lead = 0;
  bool found = false;
  for (; i < aText.size() && aText[i] >= '0' && aText[i] <= '9'; ++i) {
    if (found) {
      ++lead;
    } else if (aText[i] != '0') {
      found = true;
    }
  }
  if (i < aText.size() && aText[i] == '.') {
    for (++i; i < aText.size() && aText[i] >= '0' && aText[i] <= '9'; ++i) {
      if (!found) {
        --lead;
        found = aText[i] != '0';
      }
    }
  }
  if (!found) return true;
  int64_t exponent = 0;
  if (i < aText.size() && (aText[i] == 'e' || aText[i] == 'E')) {
    ++i;
    const bool negative = i < aText.size() && aText[i] == '-';
    if (i < aText.size() && (aText[i] == '-' || aText[i] == '+')) ++i;
    // Saturates far beyond any double's range.
    for (; i < aText.size() && aText[i] >= '0' && aText[i] <= '9'; ++i)
      exponent = std::min<int64_t>(exponent * 10 + (aText[i] - '0'), int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  return lead + exponent < 0;
}

// ScanExactJSONNumber for a whole text.
bool ExactDecimal(std::string_view aText, double& aValue) {
  return ScanExactJSONNumber(aText.data(), aText.data() + aText.size(), aValue) == aText.data() + aText.size();
}

// A whole text as a double ("+" allowed in front, "." as decimal separator). A number too small
// for a double gives zero of its sign, as strtod does; one too large is refused.
bool TextToDouble(std::string_view aText, double& aValue) {
  std::string_view s = TrimView(aText, " \t");
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  if (ExactDecimal(s, aValue)) return true;
  auto [Ptr, Ec] = std::from_chars(s.data(), s.data() + s.size(), aValue);
  if (Ptr != s.data() + s.size()) return false;
  if (Ec == std::errc::result_out_of_range) {
    const bool negative = s.front() == '-';
    if (!BelowOne(negative ? s.substr(1) : s)) return false;
    aValue = negative ? -0.0 : 0.0;
    return true;
  }
  return Ec == std::errc();
}

// A whole text as a 64-bit integer; the text of a number with a fraction or an exponent is
// rounded to the nearest integer (halves to even).
bool TextToInt64(std::string_view aText, int64_t& aValue) {
  std::string_view s = TrimView(aText, " \t");
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return false;
  }
  if (!digits.empty()) {
    auto [Ptr, Ec] = std::from_chars(digits.data(), digits.data() + digits.size(), aValue);
    if (Ec == std::errc() && Ptr == digits.data() + digits.size()) return true;
  }
  double d;
  if (!TextToDouble(s, d) || !std::isfinite(d)) return false;
  d = std::nearbyint(d);
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  aValue = static_cast<int64_t>(d);
  return true;
}

// Appends the general format's text for the significant digits aDigits (aCount of them, the
// last not 0) of a number whose first digit has the power of ten aExponent.
void AppendGeneralLayout(std::string& aOut, bool aNegative, const char* aDigits, size_t aCount, int aExponent) {
  char out[48];
  char* o = out;
  if (aNegative) *o++ = '-';
  if (aExponent >= -4 && aExponent < 15) {
    if (aExponent < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = -1; i > aExponent; --i) *o++ = '0';
      std::memcpy(o, aDigits, aCount);
      o += aCount;
    } else {
      const size_t whole = static_cast<size_t>(aExponent) + 1;
      if (aCount <= whole) {
        std::memcpy(o, aDigits, aCount);
        o += aCount;
        for (size_t i = aCount; i < whole; ++i) *o++ = '0';
      } else {
        std::memcpy(o, aDigits, whole);
        o += whole;
        *o++ = '.';
        std::memcpy(o, aDigits + whole, aCount - whole);
        o += aCount - whole;
      }
    }
  } else {
    *o++ = aDigits[0];
    if (aCount > 1) {
      *o++ = '.';
      std::memcpy(o, aDigits + 1, aCount - 1);
      o += aCount - 1;
    }
    *o++ = 'E';
    if (aExponent < 0) *o++ = '-';
    o = std::to_chars(o, out + sizeof(out), aExponent < 0 ? -aExponent : aExponent).ptr;
  }
  aOut.append(out, o);
}

#if defined(__SIZEOF_INT128__)
__extension__ using TUint128 = unsigned __int128;

// aValue rounded to 15 significant digits by integer arithmetic, exactly (ties to even, as the
// general conversion rounds), for magnitudes from 1E-13 up to below 1E15 (most numbers written):
// aValue is m * 2^e, so aValue * 10^s is m * 5^s shifted by e + s, an integer of at most 53 + 63
// bits rounded by the bits shifted out. False, appending nothing, for the other values.
bool AppendFixedJSONFloat(std::string& aOut, double aValue) {
  const double magnitude = std::fabs(aValue);
  if (!(magnitude >= 1e-13 && magnitude < 1e15)) return false;
  uint64_t bits;
  std::memcpy(&bits, &magnitude, sizeof bits);
  const int biased = static_cast<int>(bits >> 52);
  const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int binaryExponent = biased - 1075;
  static constexpr uint64_t kPowersOfFive[] = {1,
                                               5,
                                               25,
                                               125,
                                               625,
                                               3125,
                                               15625,
                                               78125,
                                               390625,
                                               1953125,
                                               9765625,
                                               48828125,
                                               244140625,
                                               1220703125,
                                               6103515625,
                                               30517578125,
                                               152587890625,
                                               762939453125,
                                               3814697265625,
                                               19073486328125,
                                               95367431640625,
                                               476837158203125,
                                               2384185791015625,
                                               11920928955078125,
                                               59604644775390625,
                                               298023223876953125,
                                               1490116119384765625,
                                               7450580596923828125};
  constexpr uint64_t kLow = 100000000000000, kHigh = 1000000000000000;
  // The power of ten of the first digit: log10(2) * (the power of two), or one more.
  int exponent = static_cast<int>(std::floor((biased - 1023) * 0.30102999566398120));
  uint64_t rounded = 0;
  for (int attempt = 0;; ++attempt) {
    const int scale = 14 - exponent;
    if (attempt == 3 || scale < 0 || scale >= static_cast<int>(std::size(kPowersOfFive))) return false;
    const TUint128 product = static_cast<TUint128>(mantissa) * kPowersOfFive[scale];
    const int shift = binaryExponent + scale;
    if (shift >= 0) {
      // Only values of 2^53 and more, beyond 15 digits.
      return false;
    }
    const int dropped = -shift;
    if (dropped >= 100) return false;
    const TUint128 quotient = product >> dropped;
    const TUint128 rest = product - (quotient << dropped);
    const TUint128 half = static_cast<TUint128>(1) << (dropped - 1);
    rounded = static_cast<uint64_t>(quotient);
    if (rest > half || (rest == half && (rounded & 1))) ++rounded;
    if (rounded >= kHigh) {
      ++exponent;
    } else if (rounded < kLow) {
      --exponent;
    } else {
      break;
    }
  }
  if (exponent >= 15) return false;
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof(digits), rounded).ptr;
  size_t count = static_cast<size_t>(end - digits);
  while (count > 1 && digits[count - 1] == '0') --count;
  AppendGeneralLayout(aOut, std::signbit(aValue), digits, count, exponent);
  return true;
}
#else
bool AppendFixedJSONFloat(std::string&, double) { return false; }
#endif

} // namespace

// Appends a finite double in the general format: 15 significant digits, trailing zeros dropped,
// fixed notation for 1E-4 <= |v| < 1E15, else d.dddE[-]x.
void AppendJSONFloat(std::string& aOut, double aValue) {
  if (AppendFixedJSONFloat(aOut, aValue)) return;
  char buf[64];
  auto [End, Ec] = std::to_chars(buf, buf + sizeof(buf), aValue, std::chars_format::general, 15);
  (void)Ec;
  char* aE = static_cast<char*>(std::memchr(buf, 'e', static_cast<size_t>(End - buf)));
  if (!aE) {
    aOut.append(buf, End);
    return;
  }
  aOut.append(buf, aE);
  aOut += 'E';
  const char* p = aE + 1;
  if (*p == '-') aOut += '-';
  if (*p == '+' || *p == '-') ++p;
  while (p < End - 1 && *p == '0') ++p;
  aOut.append(p, static_cast<size_t>(End - p));
}

void AppendJSONValueText(std::string& aOut, const TklvJSONValue::TData& aData) {
  switch (aData.index()) {
  case 1: aOut += std::get<1>(aData); break;
  case 2: {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof(buf), std::get<2>(aData));
    aOut.append(buf, r.ptr);
    break;
  }
  case 3: {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), std::get<3>(aData));
    aOut.append(buf, r.ptr);
    break;
  }
  case 4: {
    double d = std::get<4>(aData);
    if (std::isnan(d)) aOut += "NAN";
    else if (std::isinf(d)) aOut += d < 0 ? "-INF" : "INF";
    else AppendJSONFloat(aOut, d);
    break;
  }
  case 5: aOut += std::get<5>(aData) ? "true" : "false"; break;
  default: break;
  }
}

int64_t JSONTextAsInt64(std::string_view aText) {
  int64_t v;
  if (!TextToInt64(aText, v)) CannotConvert("String", "Int64");
  return v;
}

int32_t JSONTextAsInteger(std::string_view aText) { return ToInteger(JSONTextAsInt64(aText), "String"); }

double JSONTextAsDouble(std::string_view aText) {
  double d;
  if (ExactDecimal(aText, d)) return d; // most number texts, without the general checks
  // The other plain number texts (long or far from 1), still without them.
  const auto [Ptr, Ec] = std::from_chars(aText.data(), aText.data() + aText.size(), d);
  if (Ec == std::errc() && Ptr == aText.data() + aText.size()) return d;
  if (!TextToDouble(aText, d)) CannotConvert("String", "Double");
  return d;
}

bool JSONTextAsBoolean(std::string_view aText) {
  const std::string_view aT = TrimView(aText, " \t");
  if (SameText(aT, "true")) return true;
  if (SameText(aT, "false")) return false;
  double d;
  if (!TextToDouble(aT, d)) CannotConvert("String", "Boolean");
  return d != 0;
}

std::string FloatToJSON(double aValue) {
  if (!std::isfinite(aValue)) return "null";
  std::string result;
  AppendJSONFloat(result, aValue);
  return result;
}

const std::string& TklvJSONValue::StringRef() const {
  if (const auto* s = std::get_if<std::string>(&FData)) return *s;
  return kEmptyString;
}

std::string TklvJSONValue::AsString() const {
  if (const auto* s = std::get_if<std::string>(&FData)) return *s;
  std::string result;
  AppendJSONValueText(result, FData);
  return result;
}

int64_t TklvJSONValue::AsInt64() const {
  switch (FData.index()) {
  case 0: return 0;
  case 1: return JSONTextAsInt64(std::get<1>(FData));
  case 2: return std::get<2>(FData);
  case 3: return std::get<3>(FData);
  case 4: {
    double d = std::get<4>(FData);
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) CannotConvert(FData, "Int64");
    return static_cast<int64_t>(std::nearbyint(d));
  }
  default: return std::get<5>(FData) ? 1 : 0;
  }
}

int32_t TklvJSONValue::AsInteger() const { return ToInteger(AsInt64(), KindName(FData)); }

double TklvJSONValue::AsDouble() const {
  switch (FData.index()) {
  case 0: return 0;
  case 1: return JSONTextAsDouble(std::get<1>(FData));
  case 2: return std::get<2>(FData);
  case 3: return static_cast<double>(std::get<3>(FData));
  case 4: return std::get<4>(FData);
  default: return std::get<5>(FData) ? 1 : 0;
  }
}

bool TklvJSONValue::AsBoolean() const {
  switch (FData.index()) {
  case 0: return false;
  case 1: return JSONTextAsBoolean(std::get<1>(FData));
  case 2: return std::get<2>(FData) != 0;
  case 3: return std::get<3>(FData) != 0;
  case 4: return std::get<4>(FData) != 0;
  default: return std::get<5>(FData);
  }
}

} // namespace klv
