// Base64 (RFC 4648, standard alphabet with padding) encoders and decoders.
#pragma once

#include <string>

#include "net/klvNet_Streams.h"

namespace klv {

class TIdEncoderMIME {
public:
  static std::string EncodeString(const std::string& bytes);
};

class TIdDecoderMIME {
public:
  // Decodes Base64 text; line breaks and blanks are skipped, other invalid characters raise
  // EConvertError "Invalid Base64 text".
  static std::string DecodeString(const std::string& text);
  // Decodes Text and writes the bytes into Dest.
  static void DecodeStream(const std::string& text, TStream& dest);
};

} // namespace klv
