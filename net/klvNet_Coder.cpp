#include "net/klvNet_Coder.h"

#include "base/klvStrUtils.h"

namespace klv {

std::string TIdEncoderMIME::EncodeString(const std::string& Bytes) { return Base64Encode(Bytes); }

std::string TIdDecoderMIME::DecodeString(const std::string& Text) { return Base64Decode(Text); }

void TIdDecoderMIME::DecodeStream(const std::string& Text, TStream& Dest) {
  Dest.WriteString(DecodeString(Text));
}

} // namespace klv
