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
  BIO* B = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(B, aKey, nullptr, nullptr, 0, nullptr, nullptr);
  char* Data = nullptr;
  const long Len = BIO_get_mem_data(B, &Data);
  std::string Out(Data, static_cast<size_t>(Len));
  BIO_free(B);
  return Out;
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
  static const TKeys K;
  return K;
}

// The claims of a service-account assertion.
void FillClient(klv::TklvHTTPComponentClient_JWT& aClient, klv::TklvHTTP_JWT_Algorithm aAlg) {
  auto& O = aClient.JWTOptions();
  O.Header().Setalg(aAlg);
  O.Header().Setkid("0123456789abcdef");
  O.Payload().Setiss("voice@project.iam.gserviceaccount.com");
  O.Payload().Setsub("voice@project.iam.gserviceaccount.com");
  O.Payload().Setaud("https://oauth2.googleapis.com/token");
  O.Payload().AddKeyValue("scope", "https://www.googleapis.com/auth/cloud-platform");
  O.SetRefreshTokenAfter(3600);
  if (aAlg == klv::jwtRS256) O.Algorithms().RS().PrivateKey().SetText(Keys().RSAPEM);
  else if (aAlg == klv::jwtHS256) O.Algorithms().HS().SetSecret(kSecret);
  else O.Algorithms().ES().PrivateKey().SetText(Keys().ECPEM);
}

// The signing input of a token made by FillClient (the same for every benchmark of a kind).
std::string SigningInput(klv::TklvHTTP_JWT_Algorithm aAlg) {
  klv::TklvHTTPComponentClient_JWT Client;
  FillClient(Client, aAlg);
  const std::string Token = Client.Sign();
  return Token.substr(0, Token.rfind('.'));
}

void Token(benchmark::State& State, klv::TklvHTTP_JWT_Algorithm aAlg) {
  klv::TklvHTTPComponentClient_JWT Client;
  FillClient(Client, aAlg);
  for (auto _ : State) benchmark::DoNotOptimize(Client.Sign());
  State.SetItemsProcessed(State.iterations());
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

void Signer(benchmark::State& State, klv::TklvHTTP_JWT_Algorithm aAlg) {
  const std::string Input = SigningInput(aAlg);
  TSigners Signers;
  for (auto _ : State) benchmark::DoNotOptimize(Signers.Sign(aAlg, Input));
  State.SetItemsProcessed(State.iterations());
}

// The raw signature: EVP_DigestSign of the same input with the key read once (the DER signature
// as OpenSSL gives it), or for HS256 OpenSSL's one-call HMAC.
size_t RawSign(klv::TklvHTTP_JWT_Algorithm aAlg, const std::string& aInput) {
  unsigned char Sig[512];
  if (aAlg == klv::jwtHS256) {
    unsigned int Len = 0;
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(aInput.data()), aInput.size(), Sig, &Len);
    return Len;
  }
  EVP_PKEY* Key = aAlg == klv::jwtRS256 ? Keys().RSA : Keys().EC;
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  size_t Len = sizeof Sig;
  EVP_DigestSignInit(Ctx, nullptr, EVP_sha256(), nullptr, Key);
  EVP_DigestSign(Ctx, Sig, &Len, reinterpret_cast<const unsigned char*>(aInput.data()), aInput.size());
  EVP_MD_CTX_free(Ctx);
  return Len;
}

void RawOpenSSL(benchmark::State& State, klv::TklvHTTP_JWT_Algorithm aAlg) {
  const std::string Input = SigningInput(aAlg);
  for (auto _ : State) benchmark::DoNotOptimize(RawSign(aAlg, Input));
  State.SetItemsProcessed(State.iterations());
}

// libjwt making the same token (header kid, the five claims) from the PEM key.
void LibJWT(benchmark::State& State, klv::TklvHTTP_JWT_Algorithm aAlg) {
  const std::string& PEM = aAlg == klv::jwtRS256 ? Keys().RSAPEM : Keys().ECPEM;
  for (auto _ : State) {
    jwt_t* J = nullptr;
    jwt_new(&J);
    jwt_set_alg(J, aAlg == klv::jwtRS256 ? JWT_ALG_RS256 : JWT_ALG_ES256,
                reinterpret_cast<const unsigned char*>(PEM.data()), static_cast<int>(PEM.size()));
    jwt_add_header(J, "kid", "0123456789abcdef");
    jwt_add_grant(J, "iss", "voice@project.iam.gserviceaccount.com");
    jwt_add_grant(J, "sub", "voice@project.iam.gserviceaccount.com");
    jwt_add_grant(J, "aud", "https://oauth2.googleapis.com/token");
    const long Now = static_cast<long>(time(nullptr));
    jwt_add_grant_int(J, "iat", Now);
    jwt_add_grant_int(J, "exp", Now + 3600);
    jwt_add_grant(J, "scope", "https://www.googleapis.com/auth/cloud-platform");
    char* Out = jwt_encode_str(J);
    benchmark::DoNotOptimize(Out);
    free(Out);
    jwt_free(J);
  }
  State.SetItemsProcessed(State.iterations());
}

double ThreadCPU() {
  timespec T;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

// The overhead in one loop: each iteration makes a token with the JWT client, signs with the
// bare signer and signs raw with OpenSSL, in turn, and times each on the thread's CPU clock, so
// that a busy machine weighs on all three alike. Counters: microseconds per operation and the
// overheads in percent of the raw signature.
void Paired(benchmark::State& State, klv::TklvHTTP_JWT_Algorithm aAlg) {
  klv::TklvHTTPComponentClient_JWT Client;
  FillClient(Client, aAlg);
  const std::string Input = SigningInput(aAlg);
  TSigners Signers;
  double TokenTime = 0, SignerTime = 0, RawTime = 0;
  for (auto _ : State) {
    double T0 = ThreadCPU();
    benchmark::DoNotOptimize(Client.Sign());
    double T1 = ThreadCPU();
    benchmark::DoNotOptimize(Signers.Sign(aAlg, Input));
    double T2 = ThreadCPU();
    benchmark::DoNotOptimize(RawSign(aAlg, Input));
    double T3 = ThreadCPU();
    TokenTime += T1 - T0;
    SignerTime += T2 - T1;
    RawTime += T3 - T2;
  }
  const double N = static_cast<double>(State.iterations());
  State.counters["token_us"] = TokenTime / N * 1e6;
  State.counters["signer_us"] = SignerTime / N * 1e6;
  State.counters["raw_us"] = RawTime / N * 1e6;
  State.counters["token_overhead_pct"] = (TokenTime / RawTime - 1) * 100;
  State.counters["signer_overhead_pct"] = (SignerTime / RawTime - 1) * 100;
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
