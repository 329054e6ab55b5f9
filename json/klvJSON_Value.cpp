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
  size_t I = 0;
  // The power of ten of the first significant digit, before the exponent.
  int64_t Lead = 0;
  bool Found = false;
  for (; I < aText.size() && aText[I] >= '0' && aText[I] <= '9'; ++I) {
    if (Found) {
      ++Lead;
    } else if (aText[I] != '0') {
      Found = true;
    }
  }
  if (I < aText.size() && aText[I] == '.') {
    for (++I; I < aText.size() && aText[I] >= '0' && aText[I] <= '9'; ++I) {
      if (!Found) {
        --Lead;
        Found = aText[I] != '0';
      }
    }
  }
  if (!Found) return true;
  int64_t Exponent = 0;
  if (I < aText.size() && (aText[I] == 'e' || aText[I] == 'E')) {
    ++I;
    const bool Negative = I < aText.size() && aText[I] == '-';
    if (I < aText.size() && (aText[I] == '-' || aText[I] == '+')) ++I;
    // Saturates far beyond any double's range.
    for (; I < aText.size() && aText[I] >= '0' && aText[I] <= '9'; ++I)
      Exponent = std::min<int64_t>(Exponent * 10 + (aText[I] - '0'), int64_t{1} << 40);
    if (Negative) Exponent = -Exponent;
  }
  return Lead + Exponent < 0;
}

// ScanExactJSONNumber for a whole text.
bool ExactDecimal(std::string_view aText, double& aValue) {
  return ScanExactJSONNumber(aText.data(), aText.data() + aText.size(), aValue) == aText.data() + aText.size();
}

// A whole text as a double ("+" allowed in front, "." as decimal separator). A number too small
// for a double gives zero of its sign, as strtod does; one too large is refused.
bool TextToDouble(std::string_view aText, double& aValue) {
  std::string_view S = TrimView(aText, " \t");
  if (!S.empty() && S.front() == '+') {
    S.remove_prefix(1);
    if (!S.empty() && S.front() == '-') return false;
  }
  if (S.empty()) return false;
  if (ExactDecimal(S, aValue)) return true;
  auto [Ptr, Ec] = std::from_chars(S.data(), S.data() + S.size(), aValue);
  if (Ptr != S.data() + S.size()) return false;
  if (Ec == std::errc::result_out_of_range) {
    const bool Negative = S.front() == '-';
    if (!BelowOne(Negative ? S.substr(1) : S)) return false;
    aValue = Negative ? -0.0 : 0.0;
    return true;
  }
  return Ec == std::errc();
}

// A whole text as a 64-bit integer; the text of a number with a fraction or an exponent is
// rounded to the nearest integer (halves to even).
bool TextToInt64(std::string_view aText, int64_t& aValue) {
  std::string_view S = TrimView(aText, " \t");
  std::string_view Digits = S;
  if (!Digits.empty() && Digits.front() == '+') {
    Digits.remove_prefix(1);
    if (!Digits.empty() && Digits.front() == '-') return false;
  }
  if (!Digits.empty()) {
    auto [Ptr, Ec] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), aValue);
    if (Ec == std::errc() && Ptr == Digits.data() + Digits.size()) return true;
  }
  double D;
  if (!TextToDouble(S, D) || !std::isfinite(D)) return false;
  D = std::nearbyint(D);
  if (D < -9223372036854775808.0 || D >= 9223372036854775808.0) return false;
  aValue = static_cast<int64_t>(D);
  return true;
}

// Appends a finite double in the general format: 15 significant digits, trailing zeros dropped,
// fixed notation for 1E-4 <= |v| < 1E15, else d.dddE[-]x.
} // namespace

void AppendJSONFloat(std::string& aOut, double aValue) {
  char Buf[64];
  auto [End, Ec] = std::to_chars(Buf, Buf + sizeof(Buf), aValue, std::chars_format::general, 15);
  (void)Ec;
  char* E = static_cast<char*>(std::memchr(Buf, 'e', static_cast<size_t>(End - Buf)));
  if (!E) {
    aOut.append(Buf, End);
    return;
  }
  aOut.append(Buf, E);
  aOut += 'E';
  const char* P = E + 1;
  if (*P == '-') aOut += '-';
  if (*P == '+' || *P == '-') ++P;
  while (P < End - 1 && *P == '0') ++P;
  aOut.append(P, static_cast<size_t>(End - P));
}

void AppendJSONValueText(std::string& aOut, const TklvJSONValue::TData& aData) {
  switch (aData.index()) {
  case 1: aOut += std::get<1>(aData); break;
  case 2: {
    char Buf[16];
    auto R = std::to_chars(Buf, Buf + sizeof(Buf), std::get<2>(aData));
    aOut.append(Buf, R.ptr);
    break;
  }
  case 3: {
    char Buf[24];
    auto R = std::to_chars(Buf, Buf + sizeof(Buf), std::get<3>(aData));
    aOut.append(Buf, R.ptr);
    break;
  }
  case 4: {
    double D = std::get<4>(aData);
    if (std::isnan(D))
      aOut += "NAN";
    else if (std::isinf(D))
      aOut += D < 0 ? "-INF" : "INF";
    else
      AppendJSONFloat(aOut, D);
    break;
  }
  case 5: aOut += std::get<5>(aData) ? "true" : "false"; break;
  default: break;
  }
}


int64_t JSONTextAsInt64(std::string_view aText) {
  int64_t V;
  if (!TextToInt64(aText, V)) CannotConvert("String", "Int64");
  return V;
}

int32_t JSONTextAsInteger(std::string_view aText) { return ToInteger(JSONTextAsInt64(aText), "String"); }

double JSONTextAsDouble(std::string_view aText) {
  double D;
  if (ExactDecimal(aText, D)) return D;  // most number texts, without the general checks
  // The other plain number texts (long or far from 1), still without them.
  const auto [Ptr, Ec] = std::from_chars(aText.data(), aText.data() + aText.size(), D);
  if (Ec == std::errc() && Ptr == aText.data() + aText.size()) return D;
  if (!TextToDouble(aText, D)) CannotConvert("String", "Double");
  return D;
}

bool JSONTextAsBoolean(std::string_view aText) {
  const std::string_view T = TrimView(aText, " \t");
  if (SameText(T, "true")) return true;
  if (SameText(T, "false")) return false;
  double D;
  if (!TextToDouble(T, D)) CannotConvert("String", "Boolean");
  return D != 0;
}

std::string FloatToJSON(double aValue) {
  if (!std::isfinite(aValue)) return "null";
  std::string Result;
  AppendJSONFloat(Result, aValue);
  return Result;
}

const std::string& TklvJSONValue::StringRef() const {
  if (const auto* S = std::get_if<std::string>(&FData)) return *S;
  return kEmptyString;
}

std::string TklvJSONValue::AsString() const {
  if (const auto* S = std::get_if<std::string>(&FData)) return *S;
  std::string Result;
  AppendJSONValueText(Result, FData);
  return Result;
}

int64_t TklvJSONValue::AsInt64() const {
  switch (FData.index()) {
  case 0: return 0;
  case 1: return JSONTextAsInt64(std::get<1>(FData));
  case 2: return std::get<2>(FData);
  case 3: return std::get<3>(FData);
  case 4: {
    double D = std::get<4>(FData);
    if (!std::isfinite(D) || D < -9223372036854775808.0 || D >= 9223372036854775808.0) CannotConvert(FData, "Int64");
    return static_cast<int64_t>(std::nearbyint(D));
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
