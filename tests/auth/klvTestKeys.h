// Test support for the signing tests: keys made with the openssl command in a temporary folder,
// in every form the signers read, and the key of the examples of RFC 7515 appendix A.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/klvTestPKI.h"

namespace klvtest {

// Lines ending in CR LF instead of LF.
inline std::string WithCRLF(const std::string& aText) {
  std::string out;
  for (char c : aText) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Runs a shell command line made by the test itself (fixed names in a temporary folder).
inline void RunCommand(const std::string& aCommand) {
  if (std::system((aCommand + " 2>/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + aCommand);
}

// One key pair: the private key in the traditional and the PKCS #8 form, the public key as
// SubjectPublicKeyInfo and, for RSA, as PKCS #1.
struct TKeyPair {
  std::string Traditional, PKCS8, SPKI, PKCS1;
};

// RSA 2048 and the three NIST curves, made once per test program.
struct TTestKeys {
  TTempDir Dir;
  TKeyPair RSA, P256, P384, P521;

  TTestKeys() {
    RSA = Make("rsa", "openssl genrsa -traditional -out %s 2048", "rsa");
    P256 = Make("p256", "openssl ecparam -name prime256v1 -genkey -noout -out %s", "ec");
    P384 = Make("p384", "openssl ecparam -name secp384r1 -genkey -noout -out %s", "ec");
    P521 = Make("p521", "openssl ecparam -name secp521r1 -genkey -noout -out %s", "ec");
  }

private:
  TKeyPair Make(const std::string& aName, std::string aGenerate, const std::string& aKind) {
    const std::string trad = Dir.File(aName + ".pem");
    aGenerate.replace(aGenerate.find("%s"), 2, trad);
    RunCommand(aGenerate);
    RunCommand("openssl pkcs8 -topk8 -nocrypt -in " + trad + " -out " + Dir.File(aName + "-p8.pem"));
    RunCommand("openssl " + aKind + " -in " + trad + " -pubout -out " + Dir.File(aName + "-pub.pem"));
    TKeyPair k{ReadFile(trad), ReadFile(Dir.File(aName + "-p8.pem")), ReadFile(Dir.File(aName + "-pub.pem")), {}};
    if (aKind == "rsa") {
      RunCommand("openssl rsa -in " + trad + " -RSAPublicKey_out -out " + Dir.File(aName + "-pkcs1.pem"));
      k.PKCS1 = ReadFile(Dir.File(aName + "-pkcs1.pem"));
    }
    return k;
  }
};

inline const TTestKeys& Keys() {
  static const TTestKeys k;
  return k;
}

// RFC 7515 appendix A.2: the RSA key of the RS256 example, as a traditional PEM key.
inline const char* kRFC7515RSAKey =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd/wWJcyQoTbji9k0\n"
    "l8W26mPddxHmfHQp+Vaw+4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL+yRT+SFd2lZS+pC\n"
    "gNMsD1W/YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb/7OMg0LOL+bSf63kpaSHSX\n"
    "ndS5z5rexMdbBYUsLA9e+KXBdQOS+UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uD\n"
    "Zlxvb3qCo5ZwKh9kG4LT6/I5IhlJH7aGhyxXFvUK+DWNmoudF8NAco9/h9iaGNj8\n"
    "q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQIDAQABAoIBABKucaRpzQorw35S\n"
    "bEUAVx8dYXUdZOlJcHtiWQ+dC6V8ljxAHj/PLyzTveyI5QO/xkObCyjIL303l2cf\n"
    "UhPu2MFaJdjVzqACXuOrLot/eSFvxjvqVidTtAZExqFRJ9mylUVAoLvhowVWmC1O\n"
    "n95fZCXxTUtxNEG1Xcc7m0rtzJKs45J+N/V9DP1edYH6USyPSWGp6wuA+KgHRnKK\n"
    "Vf9GRx80JQY7nVNkL17eHoTWEwga+lwi0FEoW9Y7lDtWXYmKBWhUE+U8PGxlJf8f\n"
    "40493HDw1WRQ/aSLoS4QTp3rn7gYgeHEvfJdkkf0UMhlknlo53M09EFPdadQ4TlU\n"
    "bjqKc50CgYEA4BzEEOtIpmVdVEZNCqS7baC4crd0pqnRH/5IB3jw3bcxGn6QLvnE\n"
    "tfdUdiYrqBdss1l58BQ3KhooKeQTa9AB0Hw/Py5PJdTJNPY8cQn7ouZ2KKDcmnPG\n"
    "BY5t7yLc1QlQ5xHdwW1VhvKn+nXqhJTBgIPgtldC+KDV5z+y2XDwGUcCgYEAuQPE\n"
    "fgmVtjL0Uyyx88GZFF1fOunH3+7cepKmtH4pxhtCoHqpWmT8YAmZxaewHgHAjLYs\n"
    "p1ZSe7zFYHj7C6ul7TjeLQeZD/YwD66t62wDmpe/HlB+TnBA+njbglfIsRLtXlnD\n"
    "zQkv5dTltRJ11BKBBypeeF6689rjcJIDEz9RWdcCgYAHAp9XcCSrn8wVkMVkKdb7\n"
    "DOX4IKjzdahm+ctDAJN4O/y7OW5FKebvUjdAIt2GuoTZ71iTG+7F0F+lP88jtjP4\n"
    "U4qe7VHoewl4MKOfXZKTe+YCS1XbNvfgwJ3Ltyl1OH9hWvu2yza7q+d5PCsDzqtm\n"
    "27kxuvULVeya+TEdAB1ijQKBgQCH/3r6YrVH/uCWGy6bzV1nGNOdjKc9tmkfOJmN\n"
    "54dxdixdpozCQ6U4OxZrsj3FcOhHBsqAHvX2uuYjagqvo3cOj1TRqNocX40omfCC\n"
    "Mx3bD1yPPf/6TI2XECva/ggqEY2mYzmIiA5LVVmc5nrybr+lssFKneeyxN2Wq93S\n"
    "0iJMdQKBgCGHewxzoa1r8ZMD0LETNrToK423K377UCYqXfg5XMclbrjPbEC3YI1Z\n"
    "NqMtuhdBJqUnBi6tjKMF+34Xf0CUN8ncuXGO2CAYvO8PdyCixHX52ybaDjy1FtCE\n"
    "6yUXjoKNXKvUm7MWGsAYH6f4IegOetN5NvmUMFStCSkh7ixZLkN1\n"
    "-----END RSA PRIVATE KEY-----\n";

// RFC 7515 appendix A.3: the public key of the ES256 example (x and y of the JWK).
inline const char* kRFC7515ECPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf83OJ3D2xF1Bg8vub9tLe1gHMzV7\n"
    "6e8Tus9uPHvRVEXH8UTNG72bfocs3+257rn0s2ldbqkLJK2KRiMohYjlrQ==\n"
    "-----END PUBLIC KEY-----\n";

} // namespace klvtest
