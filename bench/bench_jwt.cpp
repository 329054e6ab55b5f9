// JWT signing speed: RS256, ES256 and HS256 tokens per second of the JWT client component
// (header and payload JSON, base64url, signature) and of the bare signers, against raw OpenSSL
// signing of the same signing input with a key read once (for HS256, OpenSSL's one-call HMAC),
// and against libjwt making the same token. Keys are made at start (RSA 2048, P-256; a 32-byte
// secret).
#include <benchmark/benchmark.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "auth/klvHTTP_JWT_Client.h"
#include "auth/klvHTTP_JWT_ES.h"
#include "auth/klvHTTP_JWT_HMAC.h"
#include "auth/klvHTTP_JWT_RSA.h"

namespace {

std::string PrivatePEM(EVP_PKEY* aKey) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, aKey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(b);
  return out;
}

struct TKeys {
  EVP_PKEY* RSA = EVP_RSA_gen(2048);
  EVP_PKEY* EC = EVP_EC_gen("P-256");
  std::string RSAPEM = PrivatePEM(RSA), ECPEM = PrivatePEM(EC);
  ~TKeys() {
    EVP_PKEY_free(RSA);
    EVP_PKEY_free(EC);
  }
};

const std::string kSecret = "0123456789abcdef0123456789abcdef";

const TKeys& Keys() {
  static const TKeys k;
  return k;
}

// The claims of a service-account assertion.
void FillClient(klv::TklvHTTPComponentClient_JWT& aClient, klv::TklvHTTP_JWT_Algorithm aAlg) {
  auto& o = aClient.JWTOptions();
  o.Header().Setalg(aAlg);
  o.Header().Setkid("0123456789abcdef");
  o.Payload().Setiss("voice@project.iam.gserviceaccount.com");
  o.Payload().Setsub("voice@project.iam.gserviceaccount.com");
  o.Payload().Setaud("https://oauth2.googleapis.com/token");
  o.Payload().AddKeyValue("scope", "https://www.googleapis.com/auth/cloud-platform");
  o.SetRefreshTokenAfter(3600);
  if (aAlg == klv::jwtRS256) o.Algorithms().RS().PrivateKey().SetText(Keys().RSAPEM);
  else if (aAlg == klv::jwtHS256) o.Algorithms().HS().SetSecret(kSecret);
  else o.Algorithms().ES().PrivateKey().SetText(Keys().ECPEM);
}

// The signing input of a token made by FillClient (the same for every benchmark of a kind).
std::string SigningInput(klv::TklvHTTP_JWT_Algorithm aAlg) {
  klv::TklvHTTPComponentClient_JWT client;
  FillClient(client, aAlg);
  const std::string token = client.Sign();
  return token.substr(0, token.rfind('.'));
}

void Token(benchmark::State& state, klv::TklvHTTP_JWT_Algorithm aAlg) {
  klv::TklvHTTPComponentClient_JWT client;
  FillClient(client, aAlg);
  for (auto _ : state) benchmark::DoNotOptimize(client.Sign());
  state.SetItemsProcessed(state.iterations());
}

// The bare signers: one signature of the signing input.
struct TSigners {
  klv::TklvHTTP_JWT_RSA RSA;
  klv::TklvHTTP_JWT_ES ES;
  klv::TklvHTTP_JWT_HMAC HMAC;
  std::string Sign(klv::TklvHTTP_JWT_Algorithm aAlg, const std::string& aInput) {
    if (aAlg == klv::jwtRS256) return RSA.SignRSA256(aInput, Keys().RSAPEM);
    if (aAlg == klv::jwtHS256) return HMAC.SignHMAC256(aInput, kSecret);
    return ES.SignES256(aInput, Keys().ECPEM);
  }
};

void Signer(benchmark::State& state, klv::TklvHTTP_JWT_Algorithm aAlg) {
  const std::string input = SigningInput(aAlg);
  TSigners signers;
  for (auto _ : state) benchmark::DoNotOptimize(signers.Sign(aAlg, input));
  state.SetItemsProcessed(state.iterations());
}

// The raw signature: EVP_DigestSign of the same input with the key read once (the DER signature
// as OpenSSL gives it), or for HS256 OpenSSL's one-call HMAC.
size_t RawSign(klv::TklvHTTP_JWT_Algorithm aAlg, const std::string& aInput) {
  unsigned char sig[512];
  if (aAlg == klv::jwtHS256) {
    unsigned int len = 0;
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(aInput.data()), aInput.size(), sig, &len);
    return len;
  }
  EVP_PKEY* key = aAlg == klv::jwtRS256 ? Keys().RSA : Keys().EC;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(aInput.data()), aInput.size());
  EVP_MD_CTX_free(ctx);
  return len;
}

void RawOpenSSL(benchmark::State& state, klv::TklvHTTP_JWT_Algorithm aAlg) {
  const std::string input = SigningInput(aAlg);
  for (auto _ : state) benchmark::DoNotOptimize(RawSign(aAlg, input));
  state.SetItemsProcessed(state.iterations());
}

// libjwt making the same token (header kid, the five claims) from the PEM key.
void LibJWT(benchmark::State& state, klv::TklvHTTP_JWT_Algorithm aAlg) {
  const std::string& pem = aAlg == klv::jwtRS256 ? Keys().RSAPEM : Keys().ECPEM;
  for (auto _ : state) {
    jwt_t* j = nullptr;
    jwt_new(&j);
    jwt_set_alg(j, aAlg == klv::jwtRS256 ? JWT_ALG_RS256 : JWT_ALG_ES256,
                reinterpret_cast<const unsigned char*>(pem.data()), static_cast<int>(pem.size()));
    jwt_add_header(j, "kid", "0123456789abcdef");
    jwt_add_grant(j, "iss", "voice@project.iam.gserviceaccount.com");
    jwt_add_grant(j, "sub", "voice@project.iam.gserviceaccount.com");
    jwt_add_grant(j, "aud", "https://oauth2.googleapis.com/token");
    const long now = static_cast<long>(time(nullptr));
    jwt_add_grant_int(j, "iat", now);
    jwt_add_grant_int(j, "exp", now + 3600);
    jwt_add_grant(j, "scope", "https://www.googleapis.com/auth/cloud-platform");
    char* out = jwt_encode_str(j);
    benchmark::DoNotOptimize(out);
    free(out);
    jwt_free(j);
  }
  state.SetItemsProcessed(state.iterations());
}

double ThreadCPU() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The overhead in one loop: each iteration makes a token with the JWT client, signs with the
// bare signer and signs raw with OpenSSL, in turn, and times each on the thread's CPU clock, so
// that a busy machine weighs on all three alike. Counters: microseconds per operation and the
// overheads in percent of the raw signature.
void Paired(benchmark::State& state, klv::TklvHTTP_JWT_Algorithm aAlg) {
  klv::TklvHTTPComponentClient_JWT client;
  FillClient(client, aAlg);
  const std::string input = SigningInput(aAlg);
  TSigners signers;
  double tokenTime = 0, signerTime = 0, rawTime = 0;
  for (auto _ : state) {
    double t0 = ThreadCPU();
    benchmark::DoNotOptimize(client.Sign());
    double t1 = ThreadCPU();
    benchmark::DoNotOptimize(signers.Sign(aAlg, input));
    double t2 = ThreadCPU();
    benchmark::DoNotOptimize(RawSign(aAlg, input));
    double t3 = ThreadCPU();
    tokenTime += t1 - t0;
    signerTime += t2 - t1;
    rawTime += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["token_us"] = tokenTime / n * 1e6;
  state.counters["signer_us"] = signerTime / n * 1e6;
  state.counters["raw_us"] = rawTime / n * 1e6;
  state.counters["token_overhead_pct"] = (tokenTime / rawTime - 1) * 100;
  state.counters["signer_overhead_pct"] = (signerTime / rawTime - 1) * 100;
}

} // namespace

BENCHMARK_CAPTURE(Paired, RS256, klv::jwtRS256);
BENCHMARK_CAPTURE(Paired, ES256, klv::jwtES256);
BENCHMARK_CAPTURE(Paired, HS256, klv::jwtHS256);
BENCHMARK_CAPTURE(Token, RS256_klv_token, klv::jwtRS256);
BENCHMARK_CAPTURE(Signer, RS256_klv_signer, klv::jwtRS256);
BENCHMARK_CAPTURE(RawOpenSSL, RS256_openssl_raw, klv::jwtRS256);
BENCHMARK_CAPTURE(LibJWT, RS256_libjwt_token, klv::jwtRS256);
BENCHMARK_CAPTURE(Token, ES256_klv_token, klv::jwtES256);
BENCHMARK_CAPTURE(Signer, ES256_klv_signer, klv::jwtES256);
BENCHMARK_CAPTURE(RawOpenSSL, ES256_openssl_raw, klv::jwtES256);
BENCHMARK_CAPTURE(LibJWT, ES256_libjwt_token, klv::jwtES256);
BENCHMARK_CAPTURE(Token, HS256_klv_token, klv::jwtHS256);
BENCHMARK_CAPTURE(Signer, HS256_klv_signer, klv::jwtHS256);
BENCHMARK_CAPTURE(RawOpenSSL, HS256_openssl_raw, klv::jwtHS256);

BENCHMARK_MAIN();
