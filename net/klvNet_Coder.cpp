/*
 * Both classes forward to Base64Encode and Base64Decode from the string utilities.
 */
#include "net/klvNet_Coder.h"

#include "base/klvStrUtils.h"

namespace klv {

std::string TIdEncoderMIME::EncodeString(const std::string& bytes) { return Base64Encode(bytes); }

std::string TIdDecoderMIME::DecodeString(const std::string& text) { return Base64Decode(text); }

// Decodes the whole text before the single write, so if decoding raises, dest is left untouched.
void TIdDecoderMIME::DecodeStream(const std::string& text, TStream& dest) { dest.WriteString(DecodeString(text)); }

} // namespace klv
