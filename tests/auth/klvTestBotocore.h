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
  auto Node = aDoc.GetNode(aName);
  return Node ? klv::UnescapeJSONString(Node->AsString()) : std::string();
}

inline TBotoResult BotocoreSign(const TBotoRequest& aRequest) {
  auto Q = [](const std::string& S) { return "\"" + klv::EscapeJSONString(S) + "\""; };
  std::string In = "{\"method\":" + Q(aRequest.Method) + ",\"url\":" + Q(aRequest.URL) + ",\"headers\":[";
  for (size_t I = 0; I < aRequest.Headers.size(); ++I)
    In += (I ? ",[" : "[") + Q(aRequest.Headers[I].first) + "," + Q(aRequest.Headers[I].second) + "]";
  In += "],\"body_hex\":" + Q(klv::ToHex(aRequest.Body)) + ",\"timestamp\":" + Q(aRequest.Timestamp) +
        ",\"access\":" + Q(aRequest.AccessKey) + ",\"secret\":" + Q(aRequest.SecretKey) +
        ",\"region\":" + Q(aRequest.Region) + ",\"service\":" + Q(aRequest.Service) +
        ",\"raw_query\":" + (aRequest.RawQuery ? "true" : "false") + "}";
  TTempDir Dir;
  WriteFile(Dir.File("in.json"), In);
  // The script lives beside this header; CTest names the source tree in KLV_SOURCE_DIR.
  std::string Source;
  if (const char* Env = std::getenv("KLV_SOURCE_DIR"); Env && *Env) Source = std::string(Env) + "/tests/auth";
#ifdef KLV_AUTH_TEST_DIR
  if (Source.empty()) Source = KLV_AUTH_TEST_DIR;
#endif
  const std::string Command = "/usr/bin/python3 '" + Source + "/sigv4_botocore.py' < '" + Dir.File("in.json") + "'";
  std::FILE* P = popen(Command.c_str(), "r");
  if (!P) throw std::runtime_error("cannot run python3");
  std::string Out;
  char Buffer[4096];
  while (size_t N = std::fread(Buffer, 1, sizeof Buffer, P)) Out.append(Buffer, N);
  if (pclose(P) != 0) throw std::runtime_error("botocore signer failed: " + Out);
  klv::TklvJSON Doc(Out);
  return {BotoString(Doc, "authorization"), BotoString(Doc, "canonical_request"),
          BotoString(Doc, "string_to_sign"), BotoString(Doc, "signature")};
}

// The Authorization value AWS would expect for a request as a server received it: the headers
// that its Authorization line names as signed, with the values received, and the body received.
inline std::string BotocoreAuthorizationFor(const TRequest& aRequest, const std::string& aAccessKey,
                                            const std::string& aSecretKey, const std::string& aRegion,
                                            const std::string& aService) {
  const std::string Received = aRequest.Header("Authorization");
  const auto Start = Received.find("SignedHeaders=");
  if (Start == std::string::npos) return std::string();
  const auto End = Received.find(',', Start);
  std::string Names = Received.substr(Start + 14, End == std::string::npos ? std::string::npos : End - Start - 14);
  TBotoRequest R;
  R.Method = aRequest.Method;
  R.URL = "https://" + aRequest.Header("Host") + aRequest.Target;
  R.Body = aRequest.Body;
  R.Timestamp = aRequest.Header("x-amz-date");
  R.AccessKey = aAccessKey;
  R.SecretKey = aSecretKey;
  R.Region = aRegion;
  R.Service = aService;
  size_t Pos = 0;
  while (Pos <= Names.size()) {
    const auto Semi = Names.find(';', Pos);
    const std::string Name = Names.substr(Pos, Semi == std::string::npos ? std::string::npos : Semi - Pos);
    R.Headers.emplace_back(Name, aRequest.Header(Name));
    if (Semi == std::string::npos) break;
    Pos = Semi + 1;
  }
  return BotocoreSign(R).Authorization;
}

} // namespace klvtest
