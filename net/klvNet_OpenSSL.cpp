#include "net/klvNet_OpenSSL.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "net/klvNet_Exceptions.h"

namespace klv {

namespace {

struct TGenerationNames {
  TOpenSSLAPIVersion Version;
  const char* Crypto;
  const char* SSL;
};

constexpr TGenerationNames kGenerations[] = {
    {TOpenSSLAPIVersion::v3_0, "libcrypto.so.3", "libssl.so.3"},
    {TOpenSSLAPIVersion::v1_1, "libcrypto.so.1.1", "libssl.so.1.1"},
    {TOpenSSLAPIVersion::v1_0, "libcrypto.so.1.0.0", "libssl.so.1.0.0"},
};

using TEVP_get_digestbyname = const void* (*)(const char*);
using TEVP_Digest = int (*)(const void*, size_t, unsigned char*, unsigned int*, const void*, void*);
using THMAC = unsigned char* (*)(const void*, const void*, int, const unsigned char*, size_t,
                                 unsigned char*, unsigned int*);

struct TBinding {
  std::mutex Lock;
  TOpenSSLAPIVersion APIVersion = TOpenSSLAPIVersion::v1_0;
  std::string Folder;
  TOpenSSLSymLinks SymLinks = TOpenSSLSymLinks::Default;
  void* Crypto = nullptr;
  void* SSL = nullptr;
  bool Loaded = false;
  TOpenSSLAPIVersion LoadedVersion = TOpenSSLAPIVersion::v3_0;
  std::string CryptoName, SSLName;
  std::vector<std::string> Failures;
  TEVP_get_digestbyname GetDigestByName = nullptr;
  TEVP_Digest Digest = nullptr;
  THMAC Hmac = nullptr;
};

TBinding& Binding() {
  static TBinding B;
  return B;
}

// Candidate (crypto, ssl) name pairs in the order the name policy tries them.
std::vector<std::pair<std::string, std::string>> Candidates(const TBinding& B) {
  std::vector<std::pair<std::string, std::string>> Out;
  const std::pair<std::string, std::string> Unversioned{"libcrypto.so", "libssl.so"};
  if (B.SymLinks == TOpenSSLSymLinks::LoadFirst) Out.push_back(Unversioned);
  for (const auto& G : kGenerations)
    if (G.Version == B.APIVersion) Out.emplace_back(G.Crypto, G.SSL);
  if (B.SymLinks != TOpenSSLSymLinks::DontLoad) {
    for (const auto& G : kGenerations)
      if (G.Version != B.APIVersion) Out.emplace_back(G.Crypto, G.SSL);
    if (B.SymLinks != TOpenSSLSymLinks::LoadFirst) Out.push_back(Unversioned);
  }
  return Out;
}

bool BindFunctions(TBinding& B) {
  auto Need = [&](void* Lib, const char* Name) -> void* {
    void* P = dlsym(Lib, Name);
    if (!P) B.Failures.push_back(Name);
    return P;
  };
  using TVersionNum = unsigned long (*)();
  if (auto* VersionNum = reinterpret_cast<TVersionNum>(dlsym(B.Crypto, "OpenSSL_version_num"))) {
    B.LoadedVersion = VersionNum() >= 0x30000000UL ? TOpenSSLAPIVersion::v3_0 : TOpenSSLAPIVersion::v1_1;
  } else if (dlsym(B.Crypto, "SSLeay")) {
    B.LoadedVersion = TOpenSSLAPIVersion::v1_0;
  } else {
    B.Failures.push_back("OpenSSL_version_num");
    return false;
  }
  B.GetDigestByName = reinterpret_cast<TEVP_get_digestbyname>(Need(B.Crypto, "EVP_get_digestbyname"));
  B.Digest = reinterpret_cast<TEVP_Digest>(Need(B.Crypto, "EVP_Digest"));
  B.Hmac = reinterpret_cast<THMAC>(Need(B.Crypto, "HMAC"));
  Need(B.Crypto, "ERR_get_error");
  Need(B.SSL, "SSL_CTX_new");
  Need(B.SSL, "SSL_CTX_free");
  Need(B.SSL, "SSL_CTX_set_alpn_protos");
  if (B.LoadedVersion == TOpenSSLAPIVersion::v1_0) {
    Need(B.Crypto, "EVP_MD_CTX_create");
    Need(B.SSL, "SSL_library_init");
    Need(B.SSL, "SSLv23_method");
  } else {
    Need(B.Crypto, "EVP_MD_CTX_new");
    Need(B.SSL, "OPENSSL_init_ssl");
    Need(B.SSL, "TLS_method");
  }
  if (!B.Failures.empty()) return false;
  // Initialise the library once.
  if (B.LoadedVersion == TOpenSSLAPIVersion::v1_0) {
    using TInit = int (*)();
    using TVoid = void (*)();
    reinterpret_cast<TInit>(dlsym(B.SSL, "SSL_library_init"))();
    if (auto* AddAll = reinterpret_cast<TVoid>(dlsym(B.Crypto, "OPENSSL_add_all_algorithms_noconf"))) AddAll();
  } else {
    using TInitSSL = int (*)(uint64_t, const void*);
    reinterpret_cast<TInitSSL>(dlsym(B.SSL, "OPENSSL_init_ssl"))(0, nullptr);
  }
  return true;
}

bool LoadLocked(TBinding& B) {
  if (B.Loaded) return true;
  B.Failures.clear();
  for (const auto& [CryptoName, SSLName] : Candidates(B)) {
    const std::string CryptoFile = B.Folder + CryptoName;
    void* Crypto = dlopen(CryptoFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Crypto) {
      B.Failures.push_back("Failed to load " + CryptoFile + ".");
      continue;
    }
    const std::string SSLFile = B.Folder + SSLName;
    void* SSL = dlopen(SSLFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!SSL) {
      B.Failures.push_back("Failed to load " + SSLFile + ".");
      dlclose(Crypto);
      continue;
    }
    B.Crypto = Crypto;
    B.SSL = SSL;
    B.CryptoName = CryptoFile;
    B.SSLName = SSLFile;
    B.Failures.clear();
    if (BindFunctions(B)) {
      B.Loaded = true;
      return true;
    }
    dlclose(SSL);
    dlclose(Crypto);
    B.Crypto = B.SSL = nullptr;
    return false;
  }
  return false;
}

// One value of the binding, read under its lock.
template <class V> V ReadLocked(V TBinding::*Field) {
  std::lock_guard L(Binding().Lock);
  return Binding().*Field;
}

} // namespace

void SetOpenSSLAPIVersion(TOpenSSLAPIVersion Value) {
  std::lock_guard L(Binding().Lock);
  Binding().APIVersion = Value;
}

TOpenSSLAPIVersion GetOpenSSLAPIVersion() { return ReadLocked(&TBinding::APIVersion); }

void SetOpenSSLLibPath(const std::string& Folder) {
  std::lock_guard L(Binding().Lock);
  Binding().Folder = Folder.empty() || Folder.back() == '/' ? Folder : Folder + "/";
}

std::string GetOpenSSLLibPath() { return ReadLocked(&TBinding::Folder); }

void SetOpenSSLSymLinks(TOpenSSLSymLinks Value) {
  std::lock_guard L(Binding().Lock);
  Binding().SymLinks = Value;
}

TOpenSSLSymLinks GetOpenSSLSymLinks() { return ReadLocked(&TBinding::SymLinks); }

std::string ExecutableFolder() {
  char Buf[PATH_MAX];
  const ssize_t N = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  if (N <= 0) return "./";
  std::string Path(Buf, static_cast<size_t>(N));
  return Path.substr(0, Path.rfind('/') + 1);
}

bool LoadOpenSSLLibrary() {
  std::lock_guard L(Binding().Lock);
  return LoadLocked(Binding());
}

bool IsOpenSSLLoaded() { return ReadLocked(&TBinding::Loaded); }

std::vector<std::string> OpenSSLLoadFailures() { return ReadLocked(&TBinding::Failures); }

TOpenSSLAPIVersion LoadedOpenSSLAPIVersion() { return ReadLocked(&TBinding::LoadedVersion); }

std::string LoadedCryptoLibraryName() { return ReadLocked(&TBinding::CryptoName); }

std::string LoadedSSLLibraryName() { return ReadLocked(&TBinding::SSLName); }

void* GetOpenSSLProcAddress(const char* Name) {
  std::lock_guard L(Binding().Lock);
  auto& B = Binding();
  if (!B.Loaded) return nullptr;
  if (void* P = dlsym(B.Crypto, Name)) return P;
  return dlsym(B.SSL, Name);
}

bool OpenSSLDigestAvailable(const std::string& Algorithm) {
  std::lock_guard L(Binding().Lock);
  auto& B = Binding();
  return LoadLocked(B) && B.GetDigestByName(Algorithm.c_str()) != nullptr;
}

namespace {
const void* RequireDigest(const std::string& Algorithm) {
  auto& B = Binding();
  if (!LoadLocked(B)) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
  const void* Md = B.GetDigestByName(Algorithm.c_str());
  if (!Md) throw Exception(Algorithm + " hashing is not available!");
  return Md;
}
} // namespace

std::string OpenSSLDigest(const std::string& Algorithm, const std::string& Data) {
  std::lock_guard L(Binding().Lock);
  const void* Md = RequireDigest(Algorithm);
  unsigned char Out[64];
  unsigned int Len = 0;
  if (!Binding().Digest(Data.data(), Data.size(), Out, &Len, Md, nullptr))
    throw Exception(Algorithm + " hashing failed");
  return std::string(reinterpret_cast<char*>(Out), Len);
}

std::string OpenSSLHMAC(const std::string& Algorithm, const std::string& Key, const std::string& Data) {
  std::lock_guard L(Binding().Lock);
  const void* Md = RequireDigest(Algorithm);
  unsigned char Out[64];
  unsigned int Len = 0;
  if (!Binding().Hmac(Md, Key.data(), static_cast<int>(Key.size()),
                      reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), Out, &Len))
    throw Exception(Algorithm + " HMAC failed");
  return std::string(reinterpret_cast<char*>(Out), Len);
}

void ResetOpenSSLBindingForTesting() {
  std::lock_guard L(Binding().Lock);
  auto& B = Binding();
  B.Failures.clear();
  B.APIVersion = TOpenSSLAPIVersion::v1_0;
  B.Folder.clear();
  B.SymLinks = TOpenSSLSymLinks::Default;
}

} // namespace klv
