// Test support: a certificate authority and a server certificate for 127.0.0.1 made at test
// time, and an HTTPS server on 127.0.0.1 that records every request and answers with a reply
// the test chooses.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace klvtest {

// A fresh folder under the system's temporary folder, removed with the object.
class TTempDir {
public:
  TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "klvtest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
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

// A test CA (ca.pem) and a server certificate for IP 127.0.0.1 and "localhost" signed by it
// (server.pem, server.key), written into a temporary folder.
class TTestCA {
public:
  TTestCA() {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    X509* ca = MakeCert(caKey, "klv test CA", nullptr, caKey, true);
    X509* server = MakeCert(serverKey, "127.0.0.1", ca, caKey, false);
    WriteCert(CAFile(), ca);
    WriteCert(CertFile(), server);
    FILE* f = std::fopen(KeyFile().c_str(), "wb");
    PEM_write_PrivateKey(f, serverKey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(serverKey);
  }
  std::string CAFile() const { return FDir.File("ca.pem"); }
  std::string CertFile() const { return FDir.File("server.pem"); }
  std::string KeyFile() const { return FDir.File("server.key"); }

private:
  static void AddExt(X509* aCert, X509* aIssuer, int aNid, const char* aValue) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue);
    X509_add_ext(aCert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static X509* MakeCert(EVP_PKEY* aKey, const char* aCN, X509* aIssuer, EVP_PKEY* aIssuerKey, bool aIsCA) {
    static long serial = 1;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, aKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(aCN), -1, -1, 0);
    X509_set_issuer_name(cert, aIssuer ? X509_get_subject_name(aIssuer) : name);
    X509* issuer = aIssuer ? aIssuer : cert;
    if (aIsCA) {
      AddExt(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      AddExt(cert, issuer, NID_basic_constraints, "CA:FALSE");
      AddExt(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      AddExt(cert, issuer, NID_ext_key_usage, "serverAuth");
    }
    AddExt(cert, issuer, NID_subject_key_identifier, "hash");
    X509_sign(cert, aIssuerKey, EVP_sha256());
    return cert;
  }
  static void WriteCert(const std::string& aFile, X509* aCert) {
    FILE* f = std::fopen(aFile.c_str(), "wb");
    PEM_write_X509(f, aCert);
    std::fclose(f);
  }

  TTempDir FDir;
};

// One part of a multipart/form-data body as the server received it.
struct TPart {
  std::string Name, Filename, ContentType, Data;
};

// One request as the server received it.
struct TRequest {
  std::string Method;
  std::string Target;  // the request target as sent (not decoded)
  httplib::Headers Headers;
  std::string Body;    // the body, for requests that are not multipart
  bool Multipart = false;
  std::vector<TPart> Parts;

  std::string Header(const std::string& aName) const {
    auto it = Headers.find(aName);
    return it == Headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& aName) const { return Headers.count(aName) != 0; }
};

// The reply the server gives.
struct TReply {
  int Status = 200;
  std::string Body = "{}";
  std::string ContentType = "application/json";
};

// An HTTPS server on 127.0.0.1 (an ephemeral port) with a certificate of TTestCA. Every request
// of any method is recorded; the reply is the one set with SetReply (or the answer of a
// handler set with SetHandler).
class THTTPSServer {
public:
  explicit THTTPSServer(const TTestCA& aCA)
      : FServer(aCA.CertFile().c_str(), aCA.KeyFile().c_str()) {
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      TRequest r;
      r.Method = req.method;
      r.Target = req.target;
      r.Headers = req.headers;
      r.Body = req.body;
      Answer(r, res);
    };
    auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
      TRequest r;
      r.Method = req.method;
      r.Target = req.target;
      r.Headers = req.headers;
      if (req.is_multipart_form_data()) {
        r.Multipart = true;
        reader(
            [&](const httplib::MultipartFormData& part) {
              r.Parts.push_back({part.name, part.filename, part.content_type, {}});
              return true;
            },
            [&](const char* data, size_t size) {
              r.Parts.back().Data.append(data, size);
              return true;
            });
      } else {
        reader([&](const char* data, size_t size) {
          r.Body.append(data, size);
          return true;
        });
      }
      Answer(r, res);
    };
    FServer.Get(".*", plain);
    FServer.Delete(".*", plain);
    FServer.Post(".*", withBody);
    FServer.Put(".*", withBody);
    FServer.Patch(".*", withBody);
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    while (!FServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~THTTPSServer() {
    FServer.stop();
    FThread.join();
  }

  int Port() const { return FPort; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }

  void SetReply(TReply aReply) {
    std::lock_guard<std::mutex> lock(FLock);
    FReply = std::move(aReply);
  }
  void SetReply(int aStatus, std::string aBody, std::string aContentType = "application/json") {
    SetReply(TReply{aStatus, std::move(aBody), std::move(aContentType)});
  }
  std::vector<TRequest> Requests() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
  }
  TRequest Last() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests.empty() ? TRequest() : FRequests.back();
  }

private:
  void Answer(TRequest& aRequest, httplib::Response& aResponse) {
    std::lock_guard<std::mutex> lock(FLock);
    FRequests.push_back(aRequest);
    aResponse.status = FReply.Status;
    aResponse.set_content(FReply.Body, FReply.ContentType.c_str());
  }

  httplib::SSLServer FServer;
  int FPort = 0;
  std::thread FThread;
  mutable std::mutex FLock;
  TReply FReply;
  std::vector<TRequest> FRequests;
};

} // namespace klvtest
