// SHA-2 digests and HMACs: OpenSSL-backed classes (IsAvailable tells whether the loaded
// libcrypto offers the digest) and built-in implementations that need no library.
// Digests and MACs are raw bytes in std::string; hex output is lower case.
#pragma once

#include <string>

namespace klv {

// Built-in SHA-256, SHA-384, SHA-512 and their HMACs (RFC 6234, RFC 2104).
std::string BuiltinSHA256(const std::string& data);
std::string BuiltinSHA384(const std::string& data);
std::string BuiltinSHA512(const std::string& data);
std::string BuiltinHMACSHA256(const std::string& key, const std::string& data);
std::string BuiltinHMACSHA384(const std::string& key, const std::string& data);
std::string BuiltinHMACSHA512(const std::string& key, const std::string& data);

// Lower-case hexadecimal form of bytes.
std::string ToHex(const std::string& bytes);

// A digest computed by the loaded OpenSSL library.
class TIdHashSHA2 {
public:
  explicit TIdHashSHA2(std::string algorithm) : FAlgorithm(std::move(algorithm)) {}
  // Loads OpenSSL when needed; true when the digest can be computed through it.
  bool IsAvailable() const;
  // Raise when OpenSSL or the digest is not available.
  std::string HashString(const std::string& data) const;      // raw bytes
  std::string HashStringAsHex(const std::string& data) const; // lower-case hex

private:
  std::string FAlgorithm;
};

class TIdHashSHA256 : public TIdHashSHA2 {
public:
  TIdHashSHA256() : TIdHashSHA2("SHA256") {}
};
class TIdHashSHA384 : public TIdHashSHA2 {
public:
  TIdHashSHA384() : TIdHashSHA2("SHA384") {}
};
class TIdHashSHA512 : public TIdHashSHA2 {
public:
  TIdHashSHA512() : TIdHashSHA2("SHA512") {}
};

// An HMAC computed by the loaded OpenSSL library; set Key, then HashValue.
class TIdHMACSHA2 {
public:
  explicit TIdHMACSHA2(std::string algorithm) : FAlgorithm(std::move(algorithm)) {}
  bool IsAvailable() const;
  std::string Key;
  std::string HashValue(const std::string& data) const; // raw bytes; raises when unavailable

private:
  std::string FAlgorithm;
};

class TIdHMACSHA256 : public TIdHMACSHA2 {
public:
  TIdHMACSHA256() : TIdHMACSHA2("SHA256") {}
};
class TIdHMACSHA384 : public TIdHMACSHA2 {
public:
  TIdHMACSHA384() : TIdHMACSHA2("SHA384") {}
};
class TIdHMACSHA512 : public TIdHMACSHA2 {
public:
  TIdHMACSHA512() : TIdHMACSHA2("SHA512") {}
};

} // namespace klv
