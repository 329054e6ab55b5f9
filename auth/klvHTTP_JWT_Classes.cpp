/*
 * Maps JWT algorithms to and from their "alg" texts, wraps unpadded base64url, and writes the
 * header and payload as compact JSON. GetJSONText calls the virtual BuildJSON, which clears the
 * lazily created document and writes the standard members, then appends each stored "name=value"
 * claim, typed by its value. The jwt_detail helpers load OpenSSL, check its entry points once per
 * flag, parse claim integers and compare byte strings.
 */
#include "auth/klvHTTP_JWT_Classes.h"

#include <openssl/crypto.h>

#include <array>
#include <limits>

#include "base/klvStrUtils.h"
#include "net/klvNet_Exceptions.h"
#include "net/klvNet_OpenSSL.h"

namespace klv {

namespace {

// Indexed by TklvHTTP_JWT_Algorithm, so the order must match the enum's; slot 0 is the empty text
// of jwtNone.
constexpr std::array<const char*, 10> kAlgorithmTexts = {"",      "HS256", "HS384", "HS512", "RS256",
                                                         "RS384", "RS512", "ES256", "ES384", "ES512"};

} // namespace

std::string JWTAlgorithmToString(TklvHTTP_JWT_Algorithm aAlgorithm) {
  const auto index = static_cast<size_t>(aAlgorithm);
  return index < kAlgorithmTexts.size() ? kAlgorithmTexts[index] : "";
}

TklvHTTP_JWT_Algorithm StringToJWTAlgorithm(std::string_view aText) {
  // Exact, case-sensitive match from index 1: "hs256" and "" both fall through to jwtNone.
  for (size_t i = 1; i < kAlgorithmTexts.size(); ++i)
    if (aText == kAlgorithmTexts[i]) return static_cast<TklvHTTP_JWT_Algorithm>(i);
  return jwtNone;
}

std::string EncodeBase64URL(std::string_view aBytes) { return Base64Encode(aBytes, TBase64Alphabet::b64URL, false); }

std::string DecodeBase64URL(std::string_view aText) { return Base64Decode(aText, TBase64Alphabet::b64URL); }

// ---------------------------------------------------------------------------------------------

TklvHTTP_JWTBase_JSON::TklvHTTP_JWTBase_JSON() = default;
TklvHTTP_JWTBase_JSON::~TklvHTTP_JWTBase_JSON() = default;

TklvJSON& TklvHTTP_JWTBase_JSON::JSON() {
  if (!FJSON) FJSON = std::make_unique<TklvJSON>();
  return *FJSON;
}

const TStringList& TklvHTTP_JWTBase_JSON::KeyValues() const {
  static const TStringList empty;
  // With no claim ever added, a function-local empty list is returned, so callers need no null
  // check.
  return FKeyValues ? *FKeyValues : empty;
}

void TklvHTTP_JWTBase_JSON::ClearKeyValues() {
  if (FKeyValues) FKeyValues->Clear();
}

void TklvHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue) {
  if (!FKeyValues) FKeyValues = std::make_unique<TStringList>();
  FKeyValues->Add(aKey + "=" + aValue);
}

void TklvHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue) {
  // Stored as the text "true" or "false", which GetJSONText writes back as a JSON boolean, just as
  // the same text passed as a string would be.
  AddKeyValue(aKey, std::string(aValue ? "true" : "false"));
}

void TklvHTTP_JWTBase_JSON::BuildJSON() { JSON().Clear(); }

std::string TklvHTTP_JWTBase_JSON::GetJSONText() {
  BuildJSON();
  TklvJSON& doc = JSON();
  if (FKeyValues) {
    for (const std::string& line : *FKeyValues) {
      // Split at the first '=': a key "a=b" with value "c" is written as name "a" and value "b=c".
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // The writer takes names as they stand: escaped here like the values, a name can never
      // close its string and write members of its own.
      const std::string name = EscapeJSONString(std::string_view(line).substr(0, eq));
      const std::string_view value = std::string_view(line).substr(eq + 1);
      int64_t number = 0;
      // The order of the tests decides the type: "true" is a boolean, "42" or "0x1F" a number,
      // "{...}" or "[...]" raw JSON, and "" or "1.5" a quoted string.
      if (value == "true" || value == "false") doc.AddPair(name, value == "true");
      else if (jwt_detail::TryClaimToInt64(value, number)) doc.AddPair(name, number);
      else if (!value.empty() && (value.front() == '{' || value.front() == '['))
        doc.AddPair(name, value); // an object or array claim, embedded as written
      else doc.AddPair(name, QuoteJSONString(value));
    }
  }
  return doc.Text();
}

// ---------------------------------------------------------------------------------------------

TklvHTTP_JWTHeader::TklvHTTP_JWTHeader() = default;

void TklvHTTP_JWTHeader::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTP_JWTHeader*>(&source)) {
    // Copies only the value struct; this object's custom claims and cached document stay as they
    // were.
    TklvHTTP_JWTHeader_Values::operator=(*s);
    return;
  }
  TklvHTTP_JWTBase_JSON::Assign(source);
}

void TklvHTTP_JWTHeader::BuildJSON() {
  TklvHTTP_JWTBase_JSON::BuildJSON();
  TklvJSON& doc = JSON();
  doc.AddPair("alg", QuoteJSONString(JWTAlgorithmToString(Falg)));
  doc.AddPair("typ", QuoteJSONString(Ftyp));
  if (!Fkid.empty()) doc.AddPair("kid", QuoteJSONString(Fkid));
}

void TklvHTTP_JWTPayload::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTP_JWTPayload*>(&source)) {
    TklvHTTP_JWTPayload_Values::operator=(*s);
    return;
  }
  TklvHTTP_JWTBase_JSON::Assign(source);
}

void TklvHTTP_JWTPayload::BuildJSON() {
  TklvHTTP_JWTBase_JSON::BuildJSON();
  TklvJSON& doc = JSON();
  if (!Fiss.empty()) doc.AddPair("iss", QuoteJSONString(Fiss));
  if (!Fsub.empty()) doc.AddPair("sub", QuoteJSONString(Fsub));
  if (!Faud.empty()) doc.AddPair("aud", QuoteJSONString(Faud));
  if (!Fjti.empty()) doc.AddPair("jti", QuoteJSONString(Fjti));
  // Times of 0 or below, the defaults, leave the claim out.
  if (Fiat > 0) doc.AddPair("iat", Fiat);
  if (Fexp > 0) doc.AddPair("exp", Fexp);
  if (Fnbf > 0) doc.AddPair("nbf", Fnbf);
}

// ---------------------------------------------------------------------------------------------

namespace jwt_detail {

void PrepareOpenSSL() {
  if (!LoadOpenSSLLibrary()) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
}

void RequireOpenSSLMethods(std::atomic<bool>& aChecked, std::initializer_list<const char*> aNames) {
  // Acquire pairs with the release below, so a thread that sees the flag also sees the finished
  // checks; two threads may still both run the checks.
  if (aChecked.load(std::memory_order_acquire)) return;
  // A failure throws before the flag is set, so the next call checks the whole list again.
  for (const char* name : aNames)
    if (!GetOpenSSLProcAddress(name)) throw EklvJWTError(std::string("Method ") + name + " cannot be loaded.");
  aChecked.store(true, std::memory_order_release);
}

bool TryClaimToInt64(std::string_view aText, int64_t& aValue) {
  // Leading spaces are skipped but trailing ones are not, so " 5" parses and "5 " does not.
  size_t i = 0;
  while (i < aText.size() && aText[i] == ' ') ++i;
  bool aNegative = false;
  if (i < aText.size() && (aText[i] == '+' || aText[i] == '-')) aNegative = aText[i++] == '-';
  int base = 10;
  // "$", "x" and "0x" each select base 16 after any sign, so "-0x10" gives -16; a prefix with no
  // digits after it is refused below.
  if (i < aText.size() && aText[i] == '$') {
    base = 16;
    ++i;
  } else if (i < aText.size() && (aText[i] == 'x' || aText[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < aText.size() && aText[i] == '0' && (aText[i + 1] == 'x' || aText[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= aText.size()) return false;
  // Accumulate the magnitude; the negative range reaches one further than the positive one.
  const uint64_t limit =
      aNegative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; i < aText.size(); ++i) {
    const int digit = HexDigitValue(aText[i]);
    if (digit < 0 || digit >= base) return false;
    // Rejects before multiplying: for "9223372036854775808" the last step allows at most
    // (limit-8)/10 = 922337203685477579, and the magnitude there is 922337203685477580, so the
    // positive text fails while the negative one fits.
    if (magnitude > (limit - uint64_t(digit)) / uint64_t(base)) return false;
    magnitude = magnitude * uint64_t(base) + uint64_t(digit);
  }
  // The negation is done in unsigned arithmetic, so no signed value overflows; aValue is written
  // only on success.
  aValue = aNegative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ConstantTimeEquals(std::string_view aLeft, std::string_view aRight) {
  // Lengths are compared openly, so only the length can affect timing; CRYPTO_memcmp then compares
  // every byte.
  if (aLeft.size() != aRight.size()) return false;
  return CRYPTO_memcmp(aLeft.data(), aRight.data(), aLeft.size()) == 0;
}

} // namespace jwt_detail

} // namespace klv
