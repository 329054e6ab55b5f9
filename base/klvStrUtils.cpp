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

std::string Base64Encode(std::string_view Bytes, TBase64Alphabet Alphabet, bool Padding) {
  const char* Letters = Base64Letters(Alphabet);
  std::string Out;
  Out.reserve((Bytes.size() + 2) / 3 * 4);
  const auto Byte = [&](size_t I) { return I < Bytes.size() ? static_cast<uint32_t>(static_cast<uint8_t>(Bytes[I])) : 0u; };
  for (size_t I = 0; I < Bytes.size(); I += 3) {
    const uint32_t V = Byte(I) << 16 | Byte(I + 1) << 8 | Byte(I + 2);
    const size_t Left = Bytes.size() - I; // 1, 2 or 3 and more
    Out += Letters[V >> 18];
    Out += Letters[(V >> 12) & 63];
    if (Left > 1) Out += Letters[(V >> 6) & 63];
    else if (Padding) Out += '=';
    if (Left > 2) Out += Letters[V & 63];
    else if (Padding) Out += '=';
  }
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
