#include "auth/klvHTTP_JWT_Classes.h"

#include <openssl/crypto.h>

#include <array>
#include <limits>

#include "base/klvStrUtils.h"
#include "net/klvNet_Exceptions.h"
#include "net/klvNet_OpenSSL.h"

namespace klv {

namespace {

constexpr std::array<const char*, 10> kAlgorithmTexts = {
    "", "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};

// A finished JSON string literal for AddPair: quoted here, so the writer neither quotes it again
// nor takes text that begins with '{' or '[' as raw JSON.
std::string QuotedJSONString(std::string_view aText) {
  std::string Out;
  Out.reserve(aText.size() + 2);
  Out += '"';
  Out += EscapeJSONString(aText);
  Out += '"';
  return Out;
}

} // namespace

std::string JWTAlgorithmToString(TklvHTTP_JWT_Algorithm aAlgorithm) {
  const auto Index = static_cast<size_t>(aAlgorithm);
  return Index < kAlgorithmTexts.size() ? kAlgorithmTexts[Index] : "";
}

TklvHTTP_JWT_Algorithm StringToJWTAlgorithm(std::string_view aText) {
  for (size_t I = 1; I < kAlgorithmTexts.size(); ++I)
    if (aText == kAlgorithmTexts[I]) return static_cast<TklvHTTP_JWT_Algorithm>(I);
  return jwtNone;
}

std::string EncodeBase64URL(std::string_view aBytes) {
  return Base64Encode(aBytes, TBase64Alphabet::b64URL, false);
}

std::string DecodeBase64URL(std::string_view aText) { return Base64Decode(aText, TBase64Alphabet::b64URL); }

// ---------------------------------------------------------------------------------------------

TklvHTTP_JWTBase_JSON::TklvHTTP_JWTBase_JSON() = default;
TklvHTTP_JWTBase_JSON::~TklvHTTP_JWTBase_JSON() = default;

TklvJSON& TklvHTTP_JWTBase_JSON::JSON() {
  if (!FJSON) FJSON = std::make_unique<TklvJSON>();
  return *FJSON;
}

const TStringList& TklvHTTP_JWTBase_JSON::KeyValues() const {
  static const TStringList Empty;
  return FKeyValues ? *FKeyValues : Empty;
}

void TklvHTTP_JWTBase_JSON::ClearKeyValues() {
  if (FKeyValues) FKeyValues->Clear();
}

void TklvHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue) {
  if (!FKeyValues) FKeyValues = std::make_unique<TStringList>();
  FKeyValues->Add(aKey + "=" + aValue);
}

void TklvHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue) {
  AddKeyValue(aKey, std::string(aValue ? "true" : "false"));
}

void TklvHTTP_JWTBase_JSON::BuildJSON() { JSON().Clear(); }

std::string TklvHTTP_JWTBase_JSON::GetJSONText() {
  BuildJSON();
  TklvJSON& Doc = JSON();
  if (FKeyValues) {
    for (const std::string& Line : *FKeyValues) {
      const size_t Eq = Line.find('=');
      if (Eq == std::string::npos) continue;
      // The writer takes names as they stand: escaped here like the values, a name can never
      // close its string and write members of its own.
      const std::string Name = EscapeJSONString(std::string_view(Line).substr(0, Eq));
      const std::string_view Value = std::string_view(Line).substr(Eq + 1);
      int64_t Number = 0;
      if (Value == "true" || Value == "false")
        Doc.AddPair(Name, Value == "true");
      else if (jwt_detail::TryClaimToInt64(Value, Number))
        Doc.AddPair(Name, Number);
      else if (!Value.empty() && (Value.front() == '{' || Value.front() == '['))
        Doc.AddPair(Name, Value); // an object or array claim, embedded as written
      else
        Doc.AddPair(Name, QuotedJSONString(Value));
    }
  }
  return Doc.Text();
}

// ---------------------------------------------------------------------------------------------

TklvHTTP_JWTHeader::TklvHTTP_JWTHeader() = default;

void TklvHTTP_JWTHeader::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTP_JWTHeader*>(&Source)) {
    TklvHTTP_JWTHeader_Values::operator=(*S);
    return;
  }
  TklvHTTP_JWTBase_JSON::Assign(Source);
}

void TklvHTTP_JWTHeader::BuildJSON() {
  TklvHTTP_JWTBase_JSON::BuildJSON();
  TklvJSON& Doc = JSON();
  Doc.AddPair("alg", QuotedJSONString(JWTAlgorithmToString(Falg)));
  Doc.AddPair("typ", QuotedJSONString(Ftyp));
  if (!Fkid.empty()) Doc.AddPair("kid", QuotedJSONString(Fkid));
}

void TklvHTTP_JWTPayload::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTP_JWTPayload*>(&Source)) {
    TklvHTTP_JWTPayload_Values::operator=(*S);
    return;
  }
  TklvHTTP_JWTBase_JSON::Assign(Source);
}

void TklvHTTP_JWTPayload::BuildJSON() {
  TklvHTTP_JWTBase_JSON::BuildJSON();
  TklvJSON& Doc = JSON();
  if (!Fiss.empty()) Doc.AddPair("iss", QuotedJSONString(Fiss));
  if (!Fsub.empty()) Doc.AddPair("sub", QuotedJSONString(Fsub));
  if (!Faud.empty()) Doc.AddPair("aud", QuotedJSONString(Faud));
  if (!Fjti.empty()) Doc.AddPair("jti", QuotedJSONString(Fjti));
  if (Fiat > 0) Doc.AddPair("iat", Fiat);
  if (Fexp > 0) Doc.AddPair("exp", Fexp);
  if (Fnbf > 0) Doc.AddPair("nbf", Fnbf);
}

// ---------------------------------------------------------------------------------------------

namespace jwt_detail {

void PrepareOpenSSL() {
  if (!LoadOpenSSLLibrary()) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
}

void RequireOpenSSLMethods(std::atomic<bool>& aChecked, std::initializer_list<const char*> aNames) {
  if (aChecked.load(std::memory_order_acquire)) return;
  for (const char* Name : aNames)
    if (!GetOpenSSLProcAddress(Name)) throw EklvJWTError(std::string("Method ") + Name + " cannot be loaded.");
  aChecked.store(true, std::memory_order_release);
}

bool TryClaimToInt64(std::string_view aText, int64_t& aValue) {
  size_t I = 0;
  while (I < aText.size() && aText[I] == ' ') ++I;
  bool Negative = false;
  if (I < aText.size() && (aText[I] == '+' || aText[I] == '-')) Negative = aText[I++] == '-';
  int Base = 10;
  if (I < aText.size() && aText[I] == '$') {
    Base = 16;
    ++I;
  } else if (I < aText.size() && (aText[I] == 'x' || aText[I] == 'X')) {
    Base = 16;
    ++I;
  } else if (I + 1 < aText.size() && aText[I] == '0' && (aText[I + 1] == 'x' || aText[I + 1] == 'X')) {
    Base = 16;
    I += 2;
  }
  if (I >= aText.size()) return false;
  // Accumulate the magnitude; the negative range reaches one further than the positive one.
  const uint64_t Limit = Negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t Magnitude = 0;
  for (; I < aText.size(); ++I) {
    const int Digit = HexDigitValue(aText[I]);
    if (Digit < 0 || Digit >= Base) return false;
    if (Magnitude > (Limit - uint64_t(Digit)) / uint64_t(Base)) return false;
    Magnitude = Magnitude * uint64_t(Base) + uint64_t(Digit);
  }
  aValue = Negative ? static_cast<int64_t>(0 - Magnitude) : static_cast<int64_t>(Magnitude);
  return true;
}

bool ConstantTimeEquals(std::string_view aLeft, std::string_view aRight) {
  if (aLeft.size() != aRight.size()) return false;
  return CRYPTO_memcmp(aLeft.data(), aRight.data(), aLeft.size()) == 0;
}

} // namespace jwt_detail

} // namespace klv
