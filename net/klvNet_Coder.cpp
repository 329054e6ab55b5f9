#include "net/klvNet_Coder.h"

namespace klv {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string TIdEncoderMIME::EncodeString(const std::string& Bytes) {
  std::string Out;
  Out.reserve((Bytes.size() + 2) / 3 * 4);
  size_t I = 0;
  for (; I + 2 < Bytes.size(); I += 3) {
    const uint32_t V = (uint8_t(Bytes[I]) << 16) | (uint8_t(Bytes[I + 1]) << 8) | uint8_t(Bytes[I + 2]);
    Out += kAlphabet[V >> 18];
    Out += kAlphabet[(V >> 12) & 63];
    Out += kAlphabet[(V >> 6) & 63];
    Out += kAlphabet[V & 63];
  }
  if (I + 1 == Bytes.size()) {
    const uint32_t V = uint8_t(Bytes[I]) << 16;
    Out += kAlphabet[V >> 18];
    Out += kAlphabet[(V >> 12) & 63];
    Out += "==";
  } else if (I + 2 == Bytes.size()) {
    const uint32_t V = (uint8_t(Bytes[I]) << 16) | (uint8_t(Bytes[I + 1]) << 8);
    Out += kAlphabet[V >> 18];
    Out += kAlphabet[(V >> 12) & 63];
    Out += kAlphabet[(V >> 6) & 63];
    Out += '=';
  }
  return Out;
}

std::string TIdDecoderMIME::DecodeString(const std::string& Text) {
  std::string Out;
  uint32_t Acc = 0;
  int Bits = 0;
  bool Padding = false;
  for (char C : Text) {
    int V;
    if (C >= 'A' && C <= 'Z') V = C - 'A';
    else if (C >= 'a' && C <= 'z') V = C - 'a' + 26;
    else if (C >= '0' && C <= '9') V = C - '0' + 52;
    else if (C == '+') V = 62;
    else if (C == '/') V = 63;
    else if (C == '=') { Padding = true; continue; }
    else if (C == '\r' || C == '\n' || C == ' ' || C == '\t') continue;
    else throw EConvertError("Invalid Base64 text");
    if (Padding) throw EConvertError("Invalid Base64 text");
    Acc = (Acc << 6) | static_cast<uint32_t>(V);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out += static_cast<char>((Acc >> Bits) & 0xFF);
    }
  }
  return Out;
}

void TIdDecoderMIME::DecodeStream(const std::string& Text, TStream& Dest) {
  Dest.WriteString(DecodeString(Text));
}

} // namespace klv
