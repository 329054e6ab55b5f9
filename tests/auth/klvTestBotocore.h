// Test support: signs a request with botocore (Debian's python3-botocore) through the small
// script sigv4_botocore.py, as a reference independent of our signer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json/klvJSON.h"
#include "net/klvNet_Hash.h"
#include "tests/support/klvTestHTTPS.h"
#include "tests/support/klvTestPKI.h"

namespace klvtest {

struct TBotoRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers; // the headers to sign
  std::string Body;
  std::string Timestamp; // "yyyymmddThhmmssZ"
  std::string AccessKey, SecretKey, Region, Service;
  bool RawQuery = false; // sign the query as written instead of sorting it
};

struct TBotoResult {
  std::string Authorization, CanonicalRequest, StringToSign, Signature;
};

inline std::string BotoString(const klv::TklvJSON& aDoc, const char* aName) {
  auto node = aDoc.GetNode(aName);
  return node ? klv::UnescapeJSONString(node->AsString()) : std::string();
}

inline TBotoResult BotocoreSign(const TBotoRequest& aRequest) {
  auto q = [](const std::string& s) { return "\"" + klv::EscapeJSONString(s) + "\""; };
  std::string aIn = "{\"method\":" + q(aRequest.Method) + ",\"url\":" + q(aRequest.URL) + ",\"headers\":[";
  for (size_t i = 0; i < aRequest.Headers.size(); ++i)
    aIn += (i ? ",[" : "[") + q(aRequest.Headers[i].first) + "," + q(aRequest.Headers[i].second) + "]";
  aIn += "],\"body_hex\":" + q(klv::ToHex(aRequest.Body)) + ",\"timestamp\":" + q(aRequest.Timestamp) +
         ",\"access\":" + q(aRequest.AccessKey) + ",\"secret\":" + q(aRequest.SecretKey) +
         ",\"region\":" + q(aRequest.Region) + ",\"service\":" + q(aRequest.Service) +
         ",\"raw_query\":" + (aRequest.RawQuery ? "true" : "false") + "}";
  TTempDir dir;
  WriteFile(dir.File("in.json"), aIn);
  // The script lives beside this header; CTest names the source tree in KLV_SOURCE_DIR.
  std::string source;
  if (const char* env = std::getenv("KLV_SOURCE_DIR"); env && *env) source = std::string(env) + "/tests/auth";
#ifdef KLV_AUTH_TEST_DIR
  if (source.empty()) source = KLV_AUTH_TEST_DIR;
#endif
  const std::string command = "/usr/bin/python3 '" + source + "/sigv4_botocore.py' < '" + dir.File("in.json") + "'";
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run python3");
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  if (pclose(p) != 0) throw std::runtime_error("botocore signer failed: " + out);
  klv::TklvJSON doc(out);
  return {BotoString(doc, "authorization"), BotoString(doc, "canonical_request"), BotoString(doc, "string_to_sign"),
          BotoString(doc, "signature")};
}

// The Authorization value AWS would expect for a request as a server received it: the headers
// that its Authorization line names as signed, with the values received, and the body received.
inline std::string BotocoreAuthorizationFor(const TRequest& aRequest, const std::string& aAccessKey,
                                            const std::string& aSecretKey, const std::string& aRegion,
                                            const std::string& aService) {
  const std::string received = aRequest.Header("Authorization");
  const auto start = received.find("SignedHeaders=");
  if (start == std::string::npos) return std::string();
  const auto end = received.find(',', start);
  std::string names = received.substr(start + 14, end == std::string::npos ? std::string::npos : end - start - 14);
  TBotoRequest r;
  r.Method = aRequest.Method;
  r.URL = "https://" + aRequest.Header("Host") + aRequest.Target;
  r.Body = aRequest.Body;
  r.Timestamp = aRequest.Header("x-amz-date");
  r.AccessKey = aAccessKey;
  r.SecretKey = aSecretKey;
  r.Region = aRegion;
  r.Service = aService;
  size_t pos = 0;
  while (pos <= names.size()) {
    const auto semi = names.find(';', pos);
    const std::string name = names.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    r.Headers.emplace_back(name, aRequest.Header(name));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return BotocoreSign(r).Authorization;
}

} // namespace klvtest
