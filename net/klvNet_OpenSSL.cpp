/*
 * Finds, loads and binds libcrypto and libssl at run time for the whole process. All state lives
 * in one lazily built binding guarded by a single mutex. The setters change the generation, folder
 * and name policy that the next load reads. LoadLocked walks the name pairs from Candidates, opens
 * each with dlopen and hands the first pair that opens to BindFunctions, which detects the real
 * generation, checks the required symbols and initialises the library. Once Loaded is set, later
 * loads return at once, and the digest and HMAC calls go through the pointers bound there, loading
 * on first use.
 */
#include "net/klvNet_OpenSSL.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "net/klvNet_Exceptions.h"

namespace klv {

namespace {

// Pairs an interface generation with the crypto and ssl file names tried for it.
struct TGenerationNames {
  TOpenSSLAPIVersion Version;
  const char* Crypto;
  const char* SSL;
};

// Newest generation first, and Candidates keeps this order when it appends the generations other
// than the chosen one. For example, v1_0 chosen under Default gives 1.0.0, then 3, then 1.1, then
// the unversioned names.
constexpr TGenerationNames kGenerations[] = {
    {TOpenSSLAPIVersion::v3_0, "libcrypto.so.3", "libssl.so.3"},
    {TOpenSSLAPIVersion::v1_1, "libcrypto.so.1.1", "libssl.so.1.1"},
    {TOpenSSLAPIVersion::v1_0, "libcrypto.so.1.0.0", "libssl.so.1.0.0"},
};

using TEVP_get_digestbyname = const void* (*)(const char*);
using TEVP_Digest = int (*)(const void*, size_t, unsigned char*, unsigned int*, const void*, void*);
using THMAC = unsigned char* (*)(const void*, const void*, int, const unsigned char*, size_t, unsigned char*,
                                 unsigned int*);

// The single process-wide state, read and written only with Lock held. LoadedVersion, the loaded
// names and the function pointers have meaning only after Loaded becomes true.
struct TBinding {
  std::mutex Lock;
  TOpenSSLAPIVersion APIVersion = TOpenSSLAPIVersion::v1_0;
  std::string Folder;
  TOpenSSLSymLinks SymLinks = TOpenSSLSymLinks::Default;
  void* Crypto = nullptr;
  void* SSL = nullptr;
  // Set only after BindFunctions succeeds; once true, LoadLocked returns without trying again.
  bool Loaded = false;
  TOpenSSLAPIVersion LoadedVersion = TOpenSSLAPIVersion::v3_0;
  std::string CryptoName, SSLName;
  // Holds load texts and missing symbol names. Cleared at the start of each attempt and again when
  // a pair of libraries opens.
  std::vector<std::string> Failures;
  // Bound by BindFunctions and called without a null check, so callers first make sure loading
  // succeeded (LoadLocked).
  TEVP_get_digestbyname GetDigestByName = nullptr;
  TEVP_Digest Digest = nullptr;
  THMAC Hmac = nullptr;
};

// A function-local static is built on first call with thread-safe initialisation, so the binding
// exists before any setter or loader uses it, whatever the order of static initialisation.
TBinding& Binding() {
  static TBinding b;
  return b;
}

// Candidate (crypto, ssl) name pairs in the order the name policy tries them.
std::vector<std::pair<std::string, std::string>> Candidates(const TBinding& b) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<std::string, std::string> unversioned{"libcrypto.so", "libssl.so"};
  // LoadFirst puts the unversioned pair at the front, and the later append skips it for that
  // policy, so the pair is tried only once.
  if (b.SymLinks == TOpenSSLSymLinks::LoadFirst) out.push_back(unversioned);
  for (const auto& g : kGenerations)
    if (g.Version == b.APIVersion) out.emplace_back(g.Crypto, g.SSL);
  // DontLoad stops after the chosen generation, leaving a single candidate. Default and Load both
  // append the other generations and then the unversioned pair, so they give the same list; for
  // example, v3_0 under Default yields so.3, so.1.1, so.1.0.0, unversioned.
  if (b.SymLinks != TOpenSSLSymLinks::DontLoad) {
    for (const auto& g : kGenerations)
      if (g.Version != b.APIVersion) out.emplace_back(g.Crypto, g.SSL);
    if (b.SymLinks != TOpenSSLSymLinks::LoadFirst) out.push_back(unversioned);
  }
  return out;
}

bool BindFunctions(TBinding& b) {
  // Looks up one symbol and records its name when it is absent, so every missing name is collected
  // before the verdict.
  auto need = [&](void* lib, const char* name) -> void* {
    void* p = dlsym(lib, name);
    if (!p) b.Failures.push_back(name);
    return p;
  };
  using TVersionNum = unsigned long (*)();
  // Detects the generation of the opened library instead of trusting the requested one. Values of
  // OpenSSL_version_num at or above the constant map to v3_0, lower ones to v1_1, and a library
  // with only SSLeay is taken as v1_0.
  if (auto* versionNum = reinterpret_cast<TVersionNum>(dlsym(b.Crypto, "OpenSSL_version_num"))) {
    b.LoadedVersion = versionNum() >= 0x30000000UL ? TOpenSSLAPIVersion::v3_0 : TOpenSSLAPIVersion::v1_1;
  } else if (dlsym(b.Crypto, "SSLeay")) {
    b.LoadedVersion = TOpenSSLAPIVersion::v1_0;
  } else {
    // With neither version function present, the failure is recorded under the newer name and
    // binding stops before the other lookups.
    b.Failures.push_back("OpenSSL_version_num");
    return false;
  }
  b.GetDigestByName = reinterpret_cast<TEVP_get_digestbyname>(need(b.Crypto, "EVP_get_digestbyname"));
  b.Digest = reinterpret_cast<TEVP_Digest>(need(b.Crypto, "EVP_Digest"));
  b.Hmac = reinterpret_cast<THMAC>(need(b.Crypto, "HMAC"));
  // These are looked up only to check that they exist; their addresses are not stored.
  need(b.Crypto, "ERR_get_error");
  need(b.SSL, "SSL_CTX_new");
  need(b.SSL, "SSL_CTX_free");
  need(b.SSL, "SSL_CTX_set_alpn_protos");
  // The context, library-init and method functions differ by generation, so the set checked
  // follows LoadedVersion.
  if (b.LoadedVersion == TOpenSSLAPIVersion::v1_0) {
    need(b.Crypto, "EVP_MD_CTX_create");
    need(b.SSL, "SSL_library_init");
    need(b.SSL, "SSLv23_method");
  } else {
    need(b.Crypto, "EVP_MD_CTX_new");
    need(b.SSL, "OPENSSL_init_ssl");
    need(b.SSL, "TLS_method");
  }
  // Any missing symbol fails the pair, and the names stay in Failures for OpenSSLLoadFailures.
  if (!b.Failures.empty()) return false;
  // Initialise the library once.
  if (b.LoadedVersion == TOpenSSLAPIVersion::v1_0) {
    using TInit = int (*)();
    using TVoid = void (*)();
    // Called without a null check because the lookups above confirmed the symbol exists.
    // OPENSSL_add_all_algorithms_noconf was not in the required set, so it is called only when
    // present.
    reinterpret_cast<TInit>(dlsym(b.SSL, "SSL_library_init"))();
    if (auto* addAll = reinterpret_cast<TVoid>(dlsym(b.Crypto, "OPENSSL_add_all_algorithms_noconf"))) addAll();
  } else {
    using TInitSSL = int (*)(uint64_t, const void*);
    // Options 0 and no settings request the default initialisation.
    reinterpret_cast<TInitSSL>(dlsym(b.SSL, "OPENSSL_init_ssl"))(0, nullptr);
  }
  return true;
}

// The caller must hold Lock.
bool LoadLocked(TBinding& b) {
  if (b.Loaded) return true;
  b.Failures.clear();
  // Tries pairs in Candidates order; a pair whose crypto or ssl file fails to open is recorded and
  // skipped.
  for (const auto& [CryptoName, SSLName] : Candidates(b)) {
    // Folder is either empty, so dlopen searches the usual library path by name, or ends in '/' as
    // SetOpenSSLLibPath ensures, so plain concatenation forms the path.
    const std::string cryptoFile = b.Folder + CryptoName;
    // RTLD_NOW resolves all symbols at open, so a broken library fails here rather than at first
    // call. RTLD_LOCAL keeps its symbols out of the global namespace.
    void* crypto = dlopen(cryptoFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!crypto) {
      b.Failures.push_back("Failed to load " + cryptoFile + ".");
      continue;
    }
    const std::string sslFile = b.Folder + SSLName;
    void* ssl = dlopen(sslFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!ssl) {
      b.Failures.push_back("Failed to load " + sslFile + ".");
      // The crypto handle is closed so that a half-opened pair leaves nothing loaded.
      dlclose(crypto);
      continue;
    }
    b.Crypto = crypto;
    b.SSL = ssl;
    b.CryptoName = cryptoFile;
    b.SSLName = sslFile;
    // Drops the texts of earlier pairs that failed to open, so only the missing names from
    // BindFunctions can remain.
    b.Failures.clear();
    if (BindFunctions(b)) {
      b.Loaded = true;
      return true;
    }
    // A pair that opens but fails binding ends the whole attempt. Its handles are released, and
    // the next call starts over from the first candidate.
    dlclose(ssl);
    dlclose(crypto);
    b.Crypto = b.SSL = nullptr;
    return false;
  }
  // No pair opened, so Failures holds one text for each file that failed to open.
  return false;
}

// One value of the binding, read under its lock.
template <class V> V ReadLocked(V TBinding::*field) {
  // Copies the field while the lock is held, so the caller gets a value consistent with concurrent
  // setters.
  std::lock_guard l(Binding().Lock);
  return Binding().*field;
}

} // namespace

void SetOpenSSLAPIVersion(TOpenSSLAPIVersion value) {
  std::lock_guard l(Binding().Lock);
  Binding().APIVersion = value;
}

TOpenSSLAPIVersion GetOpenSSLAPIVersion() { return ReadLocked(&TBinding::APIVersion); }

void SetOpenSSLLibPath(const std::string& folder) {
  std::lock_guard l(Binding().Lock);
  // Normalises to a trailing slash: '/opt/ssl' becomes '/opt/ssl/', '/opt/ssl/' stays as it is,
  // and an empty folder stays empty.
  Binding().Folder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

std::string GetOpenSSLLibPath() { return ReadLocked(&TBinding::Folder); }

void SetOpenSSLSymLinks(TOpenSSLSymLinks value) {
  std::lock_guard l(Binding().Lock);
  Binding().SymLinks = value;
}

TOpenSSLSymLinks GetOpenSSLSymLinks() { return ReadLocked(&TBinding::SymLinks); }

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length n.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // On failure or an empty result, falls back to the current folder.
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  // Keeps everything up to and including the last '/', so '/usr/bin/app' gives '/usr/bin/'. A path
  // with no '/' gives an empty string.
  return path.substr(0, path.rfind('/') + 1);
}

bool LoadOpenSSLLibrary() {
  std::lock_guard l(Binding().Lock);
  return LoadLocked(Binding());
}

bool IsOpenSSLLoaded() { return ReadLocked(&TBinding::Loaded); }

std::vector<std::string> OpenSSLLoadFailures() { return ReadLocked(&TBinding::Failures); }

TOpenSSLAPIVersion LoadedOpenSSLAPIVersion() { return ReadLocked(&TBinding::LoadedVersion); }

std::string LoadedCryptoLibraryName() { return ReadLocked(&TBinding::CryptoName); }

std::string LoadedSSLLibraryName() { return ReadLocked(&TBinding::SSLName); }

// Searches libcrypto first, then libssl, and returns null before any successful load.
void* GetOpenSSLProcAddress(const char* name) {
  std::lock_guard l(Binding().Lock);
  auto& b = Binding();
  if (!b.Loaded) return nullptr;
  if (void* p = dlsym(b.Crypto, name)) return p;
  return dlsym(b.SSL, name);
}

bool OpenSSLDigestAvailable(const std::string& algorithm) {
  std::lock_guard l(Binding().Lock);
  auto& b = Binding();
  // Loads on demand; the short-circuit keeps GetDigestByName from being called when loading failed
  // and the pointer is still null.
  return LoadLocked(b) && b.GetDigestByName(algorithm.c_str()) != nullptr;
}

namespace {
// The caller must hold Lock. Loads on demand and turns both failures into exceptions, which
// release the caller's lock_guard as they propagate.
const void* RequireDigest(const std::string& algorithm) {
  auto& b = Binding();
  if (!LoadLocked(b)) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
  const void* md = b.GetDigestByName(algorithm.c_str());
  if (!md) throw Exception(algorithm + " hashing is not available!");
  return md;
}
} // namespace

std::string OpenSSLDigest(const std::string& algorithm, const std::string& aData) {
  std::lock_guard l(Binding().Lock);
  const void* md = RequireDigest(algorithm);
  // 64 bytes holds the largest supported digest (SHA512). len receives the actual length, for
  // example 32 for SHA256.
  unsigned char out[64];
  unsigned int len = 0;
  // EVP_Digest returns 0 on failure; the final null selects no engine.
  if (!Binding().Digest(aData.data(), aData.size(), out, &len, md, nullptr))
    throw Exception(algorithm + " hashing failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string OpenSSLHMAC(const std::string& algorithm, const std::string& key, const std::string& aData) {
  std::lock_guard l(Binding().Lock);
  const void* md = RequireDigest(algorithm);
  unsigned char out[64];
  unsigned int len = 0;
  // The key length is narrowed to int, as the HMAC signature requires.
  if (!Binding().Hmac(md, key.data(), static_cast<int>(key.size()),
                      reinterpret_cast<const unsigned char*>(aData.data()), aData.size(), out, &len))
    throw Exception(algorithm + " HMAC failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// Clears the configuration and failures but leaves Loaded, the handles and the bound functions
// alone, so a successful load survives.
void ResetOpenSSLBindingForTesting() {
  std::lock_guard l(Binding().Lock);
  auto& b = Binding();
  b.Failures.clear();
  b.APIVersion = TOpenSSLAPIVersion::v1_0;
  b.Folder.clear();
  b.SymLinks = TOpenSSLSymLinks::Default;
}

} // namespace klv
