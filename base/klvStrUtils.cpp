#include "base/klvStrUtils.h"

#include <algorithm>
#include <cstdint>

#include "base/klvSysUtils.h"

namespace klv {

std::string_view TrimView(std::string_view S, std::string_view Blanks) {
  const auto First = S.find_first_not_of(Blanks);
  if (First == std::string_view::npos) return {};
  return S.substr(First, S.find_last_not_of(Blanks) - First + 1);
}

std::string LowerCase(std::string_view S) {
  std::string Out(S);
  for (char& C : Out) C = LowerASCII(C);
  return Out;
}

std::string UpperCase(std::string_view S) {
  std::string Out(S);
  for (char& C : Out) C = UpperASCII(C);
  return Out;
}

int CompareText(std::string_view A, std::string_view B) {
  const size_t N = std::min(A.size(), B.size());
  for (size_t I = 0; I < N; ++I) {
    const auto X = static_cast<unsigned char>(LowerASCII(A[I]));
    const auto Y = static_cast<unsigned char>(LowerASCII(B[I]));
    if (X != Y) return X < Y ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

std::string HexEncode(std::string_view Bytes, THexCase Case) {
  std::string Out;
  Out.reserve(Bytes.size() * 2);
  for (const char B : Bytes) {
    const auto V = static_cast<unsigned char>(B);
    Out += HexDigit(V >> 4, Case);
    Out += HexDigit(V & 15, Case);
  }
  return Out;
}

std::string PercentEncode(std::string_view S, std::string_view Keep, bool SpaceAsPlus) {
  std::string Out;
  Out.reserve(S.size());
  for (const char C : S) {
    if (IsURLUnreserved(C) || Keep.find(C) != std::string_view::npos) {
      Out += C;
    } else if (C == ' ' && SpaceAsPlus) {
      Out += '+';
    } else {
      const auto V = static_cast<unsigned char>(C);
      Out += '%';
      Out += HexDigit(V >> 4, THexCase::hcUpper);
      Out += HexDigit(V & 15, THexCase::hcUpper);
    }
  }
  return Out;
}

std::string PercentDecode(std::string_view S, bool PlusAsSpace) {
  std::string Out;
  Out.reserve(S.size());
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '%' && I + 2 < S.size()) {
      const int High = HexDigitValue(S[I + 1]), Low = HexDigitValue(S[I + 2]);
      if (High >= 0 && Low >= 0) {
        Out += static_cast<char>(High * 16 + Low);
        I += 2;
        continue;
      }
    }
    Out += (PlusAsSpace && S[I] == '+') ? ' ' : S[I];
  }
  return Out;
}

namespace {

const char* Base64Letters(TBase64Alphabet Alphabet) {
  return Alphabet == TBase64Alphabet::b64URL ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The value of a Base64 character; -1 for padding, -2 for a blank, -3 for any other character.
int Base64Value(char C, TBase64Alphabet Alphabet) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  const bool URL = Alphabet == TBase64Alphabet::b64URL;
  if (URL && C == '-') return 62;
  if (URL && C == '_') return 63;
  if (C == '=') return -1;
  if (C == '\r' || C == '\n' || C == ' ' || C == '\t') return -2;
  return -3;
}

} // namespace

void Base64Append(std::string& Out, std::string_view Bytes, TBase64Alphabet Alphabet, bool Padding) {
  const char* Letters = Base64Letters(Alphabet);
  const size_t Start = Out.size();
  const size_t Rest = Bytes.size() % 3;
  const size_t Length = Bytes.size() / 3 * 4 + (Rest == 0 ? 0 : Padding ? 4 : Rest + 1);
  Out.resize(Start + Length);
  const auto* In = reinterpret_cast<const unsigned char*>(Bytes.data());
  char* O = Out.data() + Start;
  size_t I = 0;
  for (; I + 2 < Bytes.size(); I += 3) {
    const uint32_t V = (uint32_t(In[I]) << 16) | (uint32_t(In[I + 1]) << 8) | In[I + 2];
    *O++ = Letters[V >> 18];
    *O++ = Letters[(V >> 12) & 63];
    *O++ = Letters[(V >> 6) & 63];
    *O++ = Letters[V & 63];
  }
  if (Rest == 0) return;
  const uint32_t V = (uint32_t(In[I]) << 16) | (Rest == 2 ? uint32_t(In[I + 1]) << 8 : 0);
  *O++ = Letters[V >> 18];
  *O++ = Letters[(V >> 12) & 63];
  if (Rest == 2) *O++ = Letters[(V >> 6) & 63];
  else if (Padding) *O++ = '=';
  if (Padding) *O++ = '=';
}

std::string Base64Encode(std::string_view Bytes, TBase64Alphabet Alphabet, bool Padding) {
  std::string Out;
  Base64Append(Out, Bytes, Alphabet, Padding);
  return Out;
}

std::string Base64Decode(std::string_view Text, TBase64Alphabet Alphabet) {
  std::string Out;
  Out.reserve(Text.size() / 4 * 3);
  uint32_t Acc = 0;
  int Bits = 0;
  bool Padding = false;
  for (const char C : Text) {
    const int V = Base64Value(C, Alphabet);
    if (V == -2) continue;
    if (V == -1) {
      Padding = true;
      continue;
    }
    if (V < 0 || Padding) throw EConvertError("Invalid Base64 text");
    Acc = (Acc << 6) | static_cast<uint32_t>(V);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out += static_cast<char>((Acc >> Bits) & 0xFF);
    }
  }
  return Out;
}

} // namespace klv
