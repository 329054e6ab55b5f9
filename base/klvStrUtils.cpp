#include "base/klvStrUtils.h"

#include <algorithm>
#include <cstdint>

#include "base/klvSysUtils.h"

namespace klv {

std::string_view TrimView(std::string_view s, std::string_view blanks) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(LowerASCII(a[i]));
    const auto y = static_cast<unsigned char>(LowerASCII(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string HexEncode(std::string_view bytes, THexCase letterCase) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    const auto v = static_cast<unsigned char>(b);
    out += HexDigit(v >> 4, letterCase);
    out += HexDigit(v & 15, letterCase);
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (IsURLUnreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      const auto v = static_cast<unsigned char>(c);
      out += '%';
      out += HexDigit(v >> 4, THexCase::hcUpper);
      out += HexDigit(v & 15, THexCase::hcUpper);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int high = HexDigitValue(s[i + 1]), low = HexDigitValue(s[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

namespace {

const char* Base64Letters(TBase64Alphabet alphabet) {
  return alphabet == TBase64Alphabet::b64URL ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The value of a Base64 character; -1 for padding, -2 for a blank, -3 for any other character.
int Base64Value(char c, TBase64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  const bool url = alphabet == TBase64Alphabet::b64URL;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  if (c == '=') return -1;
  if (c == '\r' || c == '\n' || c == ' ' || c == '\t') return -2;
  return -3;
}

} // namespace

void Base64Append(std::string& out, std::string_view bytes, TBase64Alphabet alphabet, bool padding) {
  const char* letters = Base64Letters(alphabet);
  const size_t start = out.size();
  const size_t rest = bytes.size() % 3;
  const size_t length = bytes.size() / 3 * 4 + (rest == 0 ? 0 : padding ? 4 : rest + 1);
  out.resize(start + length);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *o++ = letters[v >> 18];
    *o++ = letters[(v >> 12) & 63];
    *o++ = letters[(v >> 6) & 63];
    *o++ = letters[v & 63];
  }
  if (rest == 0) return;
  const uint32_t v = (uint32_t(in[i]) << 16) | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
  *o++ = letters[v >> 18];
  *o++ = letters[(v >> 12) & 63];
  if (rest == 2) *o++ = letters[(v >> 6) & 63];
  else if (padding) *o++ = '=';
  if (padding) *o++ = '=';
}

std::string Base64Encode(std::string_view bytes, TBase64Alphabet alphabet, bool padding) {
  std::string out;
  Base64Append(out, bytes, alphabet, padding);
  return out;
}

std::string Base64Decode(std::string_view text, TBase64Alphabet alphabet) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (const char c : text) {
    const int v = Base64Value(c, alphabet);
    if (v == -2) continue;
    if (v == -1) {
      padding = true;
      continue;
    }
    if (v < 0 || padding) throw EConvertError("Invalid Base64 text");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

} // namespace klv
