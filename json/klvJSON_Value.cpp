// Values: conversions between the kinds a value holds, and the writer's number format.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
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

// Appends a finite double in the general format: 15 significant digits, trailing zeros dropped,
// fixed notation for 1E-4 <= |v| < 1E15, else d.dddE[-]x.
} // namespace

void AppendJSONFloat(std::string& aOut, double aValue) {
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
