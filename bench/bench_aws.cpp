// AWS Signature Version 4: signatures per second of the signer against the cost of the hash
// work alone that a signature needs, measured in the same run with the same primitives:
//  - AWSSignPOST: a Polly request (URL, a typical JSON body) signed by the signer;
//  - HMACChain/5: two SHA-256 (payload, canonical request) and five HMAC-SHA256 (the key chain
//    and the signature), on inputs of the real sizes, without building any text;
//  - HMACChain/6: the same with one HMAC more;
//  - SignatureHashWork: two SHA-256 and one HMAC-SHA256, what a signature needs once the
//    signing key of its day, region and service is known;
//  - AWSSign_aws4: the npm package aws4 signing the same request (it keeps derived keys too), run
//    by node in a child process; installed into the build's bench folder on first use. Reports
//    its mean nanoseconds per signature as aws4_ns.
// The ratios of interest are AWSSignPOST's time over HMACChain's, over SignatureHashWork's and
// over aws4's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "auth/klvHTTP_Amazon_AWS_Signature.h"
#include "net/klvNet_Hash.h"

namespace {

const std::string kURL = "https://polly.us-east-1.amazonaws.com/v1/speech";
const std::string kBody =
    "{\"Text\":\"The quick brown fox jumps over the lazy dog.\",\"VoiceId\":\"Joanna\",\"Engine\":\"neural\","
    "\"OutputFormat\":\"mp3\",\"TextType\":\"text\"}";

void AWSSignPOST(benchmark::State& state) {
  klv::TklvHTTP_Amazon_AWS_Signature_V4 signer;
  auto& o = signer.SignatureV4Options();
  o.SetAccessKey("AKIDEXAMPLE");
  o.SetSecretKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  o.SetRegion("us-east-1");
  o.SetService("polly");
  for (auto _ : state) {
    signer.SignPOST(kURL, kBody);
    benchmark::DoNotOptimize(signer.Signature());
  }
  state.SetItemsProcessed(state.iterations());
}

void HMACChain(benchmark::State& state) {
  klv::TklvHTTP_Amazon_AWS_Signature hasher;
  // Inputs of the sizes a Polly signing hashes.
  klv::TklvHTTP_Amazon_AWS_Signature_V4 signer;
  signer.SignatureV4Options().SetSecretKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  signer.SignatureV4Options().SetRegion("us-east-1");
  signer.SignatureV4Options().SetService("polly");
  signer.SignPOST(kURL, kBody);
  const std::string canonical = signer.CanonicalRequest();
  const std::string stringToSign = signer.StringToSign();
  const std::string secret = "AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const int hmaCs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hasher.GetSHA256(kBody));
    benchmark::DoNotOptimize(hasher.GetSHA256(canonical));
    std::string key = hasher.GetHMACSHA256("20230615", secret);
    key = hasher.GetHMACSHA256("us-east-1", key);
    key = hasher.GetHMACSHA256("polly", key);
    key = hasher.GetHMACSHA256("aws4_request", key);
    for (int i = 4; i < hmaCs; ++i) key = hasher.GetHMACSHA256(stringToSign, key);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}

void SignatureHashWork(benchmark::State& state) {
  klv::TklvHTTP_Amazon_AWS_Signature hasher;
  klv::TklvHTTP_Amazon_AWS_Signature_V4 signer;
  signer.SignatureV4Options().SetSecretKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  signer.SignatureV4Options().SetRegion("us-east-1");
  signer.SignatureV4Options().SetService("polly");
  signer.SignPOST(kURL, kBody);
  const std::string canonical = signer.CanonicalRequest();
  const std::string stringToSign = signer.StringToSign();
  const std::string key(32, 'k');
  for (auto _ : state) {
    benchmark::DoNotOptimize(hasher.GetSHA256(kBody));
    benchmark::DoNotOptimize(hasher.GetSHA256(canonical));
    benchmark::DoNotOptimize(hasher.GetHMACSHA256(stringToSign, key));
  }
  state.SetItemsProcessed(state.iterations());
}

void AWSSign_aws4(benchmark::State& state) {
  const std::string dir = KLV_BENCH_NODE_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/aws4")) {
    const std::string aInstall =
        "npm install --no-save --no-audit --no-fund --prefix '" + dir + "' aws4@1.13.2 >/dev/null 2>&1";
    if (std::system(aInstall.c_str()) != 0) {
      state.SkipWithError("npm install aws4 failed");
      return;
    }
  }
  double ns = 0;
  for (auto _ : state) {
    const std::string command = "cd '" + dir + "' && node '" KLV_BENCH_SOURCE_DIR "/node/aws4_sign.mjs' 100000";
    std::FILE* p = popen(command.c_str(), "r");
    char line[64] = {};
    if (!p || !std::fgets(line, sizeof line, p)) state.SkipWithError("node failed");
    if (p && pclose(p) != 0) state.SkipWithError("node failed");
    ns = std::atof(line);
  }
  state.counters["aws4_ns"] = ns;
}

} // namespace

BENCHMARK(AWSSignPOST);
BENCHMARK(HMACChain)->Arg(5)->Arg(6);
BENCHMARK(SignatureHashWork);
BENCHMARK(AWSSign_aws4)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
