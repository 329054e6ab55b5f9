// Test support: temporary folders, whole-file reads and writes, and the certificates of the
// TLS tests (a certificate authority, a server certificate for 127.0.0.1 and "localhost", a
// client certificate with a password-protected key), made with the OpenSSL library at test time.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace klvtest {

// A fresh folder under the system's temporary folder, removed with its contents.
class TTempDir {
public:
  TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "klvtest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // Peers started as child processes may drop to another user and still write their logs here.
    chmod(pattern.c_str(), 0755);
    FPath = pattern;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& aName) const { return FPath + "/" + aName; }

private:
  std::string FPath;
};

inline std::string ReadFile(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& aName, const std::string& aBytes) {
  std::ofstream(aName, std::ios::binary) << aBytes;
}

// The files of a test certificate authority (CACert), a server certificate signed by it for IP
// 127.0.0.1 and DNS "localhost" (ServerCert, ServerKey) and a client certificate signed by it
// (ClientCert, ClientKey; the key encrypted with ClientKeyPassword). All keys are P-256.
struct TTestPKI {
  TTempDir Dir;
  std::string CACert = Dir.File("ca.pem");
  std::string ServerCert = Dir.File("server.pem");
  std::string ServerKey = Dir.File("server.key");
  std::string ClientCert = Dir.File("client.pem");
  std::string ClientKey = Dir.File("client.key");
  std::string ClientKeyPassword = "client-pass";

  TTestPKI() {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    EVP_PKEY* clientKey = EVP_EC_gen("P-256");
    if (!caKey || !serverKey || !clientKey) throw std::runtime_error("key generation failed");
    X509* ca = MakeCert(caKey, "klv test CA", nullptr, caKey, TKind::CA);
    X509* server = MakeCert(serverKey, "127.0.0.1", ca, caKey, TKind::Server);
    X509* client = MakeCert(clientKey, "klv test client", ca, caKey, TKind::Client);
    WriteCert(CACert, ca);
    WriteCert(ServerCert, server);
    WriteCert(ClientCert, client);
    WriteKey(ServerKey, serverKey, {});
    WriteKey(ClientKey, clientKey, ClientKeyPassword);
    for (X509* cert : {ca, server, client}) X509_free(cert);
    for (EVP_PKEY* key : {caKey, serverKey, clientKey}) EVP_PKEY_free(key);
  }

private:
  enum class TKind { CA, Server, Client };

  static void AddExt(X509* aCert, X509* aIssuer, int aNid, const char* aValue) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue);
    X509_add_ext(aCert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static X509* MakeCert(EVP_PKEY* aKey, const char* aCN, X509* aIssuer, EVP_PKEY* aIssuerKey, TKind aKind) {
    static long serial = 1;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    X509_set_pubkey(cert, aKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(aCN), -1, -1, 0);
    X509_set_issuer_name(cert, aIssuer ? X509_get_subject_name(aIssuer) : name);
    X509* issuer = aIssuer ? aIssuer : cert;
    switch (aKind) {
    case TKind::CA:
      AddExt(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case TKind::Server:
      AddExt(cert, issuer, NID_basic_constraints, "CA:FALSE");
      AddExt(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      AddExt(cert, issuer, NID_ext_key_usage, "serverAuth");
      break;
    case TKind::Client:
      AddExt(cert, issuer, NID_basic_constraints, "CA:FALSE");
      AddExt(cert, issuer, NID_ext_key_usage, "clientAuth");
      break;
    }
    AddExt(cert, issuer, NID_subject_key_identifier, "hash");
    X509_sign(cert, aIssuerKey, EVP_sha256());
    return cert;
  }
  static void WriteCert(const std::string& aFile, X509* aCert) {
    FILE* f = std::fopen(aFile.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + aFile);
    PEM_write_X509(f, aCert);
    std::fclose(f);
  }
  static void WriteKey(const std::string& aFile, EVP_PKEY* aKey, const std::string& aPassword) {
    FILE* f = std::fopen(aFile.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + aFile);
    if (aPassword.empty()) PEM_write_PrivateKey(f, aKey, nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_PKCS8PrivateKey(f, aKey, EVP_aes_256_cbc(), aPassword.c_str(), static_cast<int>(aPassword.size()),
                                nullptr, nullptr);
    std::fclose(f);
  }
};

// The certificates of the test program, made on first use.
inline const TTestPKI& PKI() {
  static const TTestPKI pki;
  return pki;
}

} // namespace klvtest
