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

namespace {

// The length of the valid UTF-8 sequence at S[I] (2..4), or 0 when the bytes there are none:
// a stray continuation byte, an overlong form, a surrogate, a value beyond U+10FFFF or a
// sequence cut short.
size_t UTF8SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  unsigned low = 0x80; // the bounds of the second byte, narrower where a form would be overlong or out of range
  unsigned high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
  }
  return len;
}

// Past a CSI's parameter, intermediate and final bytes, starting at I (after "ESC [" or U+009B).
size_t SkipControlSequence(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7E) ++i;
  return i;
}

// Past a control string's body and its end (BEL, "ESC \" or U+009C), starting at I; CAN and SUB
// abandon it as terminals do, and any other ESC ends it and starts a sequence of its own.
size_t SkipControlString(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x07 || c == 0x18 || c == 0x1A) return i + 1;
    if (c == 0x1B) return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : i;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9C) return i + 2;
  }
  return i;
}

// Past an escape sequence whose ESC stood before I.
size_t SkipEscapeSequence(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == '[') return SkipControlSequence(s, i + 1);
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') return SkipControlString(s, i + 1);
  if (c >= 0x20 && c <= 0x2F) { // intermediates, then the final byte
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    return i < s.size() && s[i] >= 0x30 && s[i] <= 0x7E ? i + 1 : i;
  }
  if (c >= 0x30 && c <= 0x7E) return i + 1;
  return i; // a lone ESC: what follows is text (or a control) of its own
}

// Past the C1 control Code whose two bytes ended before I, with what it introduces.
size_t SkipC1Control(std::string_view s, size_t i, unsigned char code) {
  if (code == 0x9B) return SkipControlSequence(s, i);
  if (code == 0x9D || code == 0x90 || code == 0x98 || code == 0x9E || code == 0x9F) return SkipControlString(s, i);
  return i;
}

} // namespace

std::string ScrubControlCharacters(const std::string& text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  const std::string_view s = text;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\t' || (keepLineBreaks && (c == '\n' || c == '\r'))) {
      out += s[i++];
    } else if (c == 0x1B) {
      i = SkipEscapeSequence(s, i + 1);
    } else if (c < 0x80) { // the other C0 controls and DEL
      ++i;
    } else if (const size_t len = UTF8SequenceLength(s, i); len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) { // C1
      if (keepLineBreaks && s[i + 1] == '\x85') out += '\n';                // NEL
      i = SkipC1Control(s, i + 2, static_cast<unsigned char>(s[i + 1]));
    } else if (c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) { // U+2028, U+2029
      if (keepLineBreaks) out += '\n';
      i += 3;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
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
