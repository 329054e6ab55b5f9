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

void AWSSignPOST(benchmark::State& State) {
  klv::TklvHTTP_Amazon_AWS_Signature_V4 Signer;
  auto& O = Signer.SignatureV4Options();
  O.SetAccessKey("AKIDEXAMPLE");
  O.SetSecretKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  O.SetRegion("us-east-1");
  O.SetService("polly");
  for (auto _ : State) {
    Signer.SignPOST(kURL, kBody);
    benchmark::DoNotOptimize(Signer.Signature());
  }
  State.SetItemsProcessed(State.iterations());
}

void HMACChain(benchmark::State& State) {
  klv::TklvHTTP_Amazon_AWS_Signature Hasher;
  // Inputs of the sizes a Polly signing hashes.
  klv::TklvHTTP_Amazon_AWS_Signature_V4 Signer;
  Signer.SignatureV4Options().SetSecretKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  Signer.SignatureV4Options().SetRegion("us-east-1");
  Signer.SignatureV4Options().SetService("polly");
  Signer.SignPOST(kURL, kBody);
  const std::string Canonical = Signer.CanonicalRequest();
  const std::string StringToSign = Signer.StringToSign();
  const std::string Secret = "AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const int HMACs = static_cast<int>(State.range(0));
  for (auto _ : State) {
    benchmark::DoNotOptimize(Hasher.GetSHA256(kBody));
    benchmark::DoNotOptimize(Hasher.GetSHA256(Canonical));
    std::string Key = Hasher.GetHMACSHA256("20230615", Secret);
    Key = Hasher.GetHMACSHA256("us-east-1", Key);
    Key = Hasher.GetHMACSHA256("polly", Key);
    Key = Hasher.GetHMACSHA256("aws4_request", Key);
    for (int I = 4; I < HMACs; ++I) Key = Hasher.GetHMACSHA256(StringToSign, Key);
    benchmark::DoNotOptimize(Key);
  }
  State.SetItemsProcessed(State.iterations());
}

void SignatureHashWork(benchmark::State& State) {
  klv::TklvHTTP_Amazon_AWS_Signature Hasher;
  klv::TklvHTTP_Amazon_AWS_Signature_V4 Signer;
  Signer.SignatureV4Options().SetSecretKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  Signer.SignatureV4Options().SetRegion("us-east-1");
  Signer.SignatureV4Options().SetService("polly");
  Signer.SignPOST(kURL, kBody);
  const std::string Canonical = Signer.CanonicalRequest();
  const std::string StringToSign = Signer.StringToSign();
  const std::string Key(32, 'k');
  for (auto _ : State) {
    benchmark::DoNotOptimize(Hasher.GetSHA256(kBody));
    benchmark::DoNotOptimize(Hasher.GetSHA256(Canonical));
    benchmark::DoNotOptimize(Hasher.GetHMACSHA256(StringToSign, Key));
  }
  State.SetItemsProcessed(State.iterations());
}

void AWSSign_aws4(benchmark::State& State) {
  const std::string Dir = KLV_BENCH_NODE_DIR;
  if (!std::filesystem::exists(Dir + "/node_modules/aws4")) {
    const std::string Install = "npm install --no-save --no-audit --no-fund --prefix '" + Dir + "' aws4@1.13.2 >/dev/null 2>&1";
    if (std::system(Install.c_str()) != 0) {
      State.SkipWithError("npm install aws4 failed");
      return;
    }
  }
  double Ns = 0;
  for (auto _ : State) {
    const std::string Command = "cd '" + Dir + "' && node '" KLV_BENCH_SOURCE_DIR "/node/aws4_sign.mjs' 100000";
    std::FILE* P = popen(Command.c_str(), "r");
    char Line[64] = {};
    if (!P || !std::fgets(Line, sizeof Line, P)) State.SkipWithError("node failed");
    if (P && pclose(P) != 0) State.SkipWithError("node failed");
    Ns = std::atof(Line);
  }
  State.counters["aws4_ns"] = Ns;
}

} // namespace

BENCHMARK(AWSSignPOST);
BENCHMARK(HMACChain)->Arg(5)->Arg(6);
BENCHMARK(SignatureHashWork);
BENCHMARK(AWSSign_aws4)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
