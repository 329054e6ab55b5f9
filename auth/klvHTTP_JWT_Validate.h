// Checking a received JSON Web Token as a whole. The signers' Validate calls check a signature
// only; a peer that accepts tokens also needs the header's algorithm to be the one it expects
// (else a token could choose how it is checked) and the token to be within its lifetime.
//
//   if (ValidateJWT(token, jwtES256, publicKeyPEM) != jwtValid) refuse();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "auth/klvHTTP_JWT_Classes.h"

namespace klv {

enum TklvHTTP_JWT_Verdict {
  jwtValid,
  jwtMalformed,      // not header.payload.signature of base64url JSON objects, or exp/nbf not numbers
  jwtWrongAlgorithm, // the header's alg is not the algorithm expected (or is missing)
  jwtBadSignature,   // the signature does not verify under the key
  jwtExpired,        // now is at or past exp, allowing for the leeway
  jwtNotYetValid     // now is before nbf, allowing for the leeway
};

// Checks aToken (compact form) for a peer that expects aAlgorithm and holds aKey: the secret for
// HS, the PEM public key for RS and ES. In this order: the form; the header's "alg", which must
// be exactly aAlgorithm's text; the signature; then "exp" and "nbf" when the payload has them
// (NumericDate seconds), each allowed aLeewaySeconds of clock difference (a negative leeway
// counts as 0). Returns the first check that fails, or jwtValid. Raises EklvJWTError for
// aAlgorithm jwtNone (an unsigned token is never valid) and what the signer's Validate raises
// for a key that does not fit the algorithm.
TklvHTTP_JWT_Verdict ValidateJWT(const std::string& aToken, TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aKey,
                                 int64_t aLeewaySeconds = 60,
                                 std::chrono::system_clock::time_point aNow = std::chrono::system_clock::now());

} // namespace klv
