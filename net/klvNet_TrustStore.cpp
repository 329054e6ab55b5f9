#include "net/klvNet_TrustStore.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace klv {

namespace {

// What identifies one version of a file or folder: a file replaced, rewritten or touched gets
// another stamp.
struct TStamp {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  timespec Modified{}, Changed{};

  static TStamp Of(const std::string& Name) {
    TStamp S;
    struct stat St{};
    if (Name.empty() || ::stat(Name.c_str(), &St) != 0) return S;
    S.Exists = true;
    S.Device = St.st_dev;
    S.Inode = St.st_ino;
    S.Size = St.st_size;
    S.Modified = St.st_mtim;
    S.Changed = St.st_ctim;
    return S;
  }
  bool operator==(const TStamp& O) const {
    return Exists == O.Exists && Device == O.Device && Inode == O.Inode && Size == O.Size &&
           Modified.tv_sec == O.Modified.tv_sec && Modified.tv_nsec == O.Modified.tv_nsec &&
           Changed.tv_sec == O.Changed.tv_sec && Changed.tv_nsec == O.Changed.tv_nsec;
  }
};

struct TEntry {
  TStamp File, Dir, Additional;
  std::shared_ptr<const TIdTrustStore> Store;
};

std::mutex GStoresLock;
std::map<TIdTrustFiles, TEntry> GStores;

std::string Env(const char* Name) {
  const char* V = std::getenv(Name);
  return V ? V : "";
}

// The transport's built-in authority file and folder, as it would use them without being told.
const std::pair<std::string, std::string>& BuiltInTrust() {
  static const std::pair<std::string, std::string> Paths = [] {
    std::pair<std::string, std::string> P;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (CURL* E = curl_easy_init()) {
      char* File = nullptr;
      char* Dir = nullptr;
      if (curl_easy_getinfo(E, CURLINFO_CAINFO, &File) == CURLE_OK && File) P.first = File;
      if (curl_easy_getinfo(E, CURLINFO_CAPATH, &Dir) == CURLE_OK && Dir) P.second = Dir;
      curl_easy_cleanup(E);
    }
    return P;
  }();
  return Paths;
}

} // namespace

bool TIdTrustFiles::operator<(const TIdTrustFiles& O) const {
  return std::tie(File, Dir, Additional) < std::tie(O.File, O.Dir, O.Additional);
}

TIdTrustStore::~TIdTrustStore() { X509_STORE_free(FStore); }

TIdTrustFiles DefaultTrustFiles(const std::string& RootCertFile, const std::string& AdditionalRootCertFile) {
  TIdTrustFiles Files;
  Files.File = BuiltInTrust().first;
  Files.Dir = BuiltInTrust().second;
  if (!RootCertFile.empty()) {
    Files.File = RootCertFile;
  } else {
    // Without an authority file of the caller's, the conventional variables name the trusted
    // roots (a proxy that inspects traffic, a private authority); else the system store.
    if (const std::string File = Env("SSL_CERT_FILE"); !File.empty()) Files.File = File;
    if (const std::string Dir = Env("SSL_CERT_DIR"); !Dir.empty()) Files.Dir = Dir;
  }
  Files.Additional = AdditionalRootCertFile;
  return Files;
}

std::shared_ptr<const TIdTrustStore> SharedTrustStore(const TIdTrustFiles& Files, std::string& Error) {
  Error.clear();
  TEntry Now;
  Now.File = TStamp::Of(Files.File);
  Now.Dir = TStamp::Of(Files.Dir);
  Now.Additional = TStamp::Of(Files.Additional);

  std::lock_guard L(GStoresLock);
  auto It = GStores.find(Files);
  if (It != GStores.end() && It->second.File == Now.File && It->second.Dir == Now.Dir &&
      It->second.Additional == Now.Additional)
    return It->second.Store;
  // Read under the lock: connections starting at once wait for one reading instead of each
  // reading the same files.
  X509_STORE* Store = X509_STORE_new();
  if (!Store) {
    Error = "out of memory for the certificate store";
    return nullptr;
  }
  auto Result = std::make_shared<const TIdTrustStore>(Store);
  // Chains are built from trusted certificates first (a server's stale intermediate certificate
  // does not matter), and an intermediate authority in a trusted file is a trust anchor.
  X509_STORE_set_flags(Store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  if (!Files.File.empty() && X509_STORE_load_file(Store, Files.File.c_str()) != 1) {
    Error = "error setting certificate file: " + Files.File;
  } else if (!Files.Dir.empty() && X509_STORE_load_path(Store, Files.Dir.c_str()) != 1) {
    Error = "error setting certificate path: " + Files.Dir;
  } else if (!Files.Additional.empty() && X509_STORE_load_file(Store, Files.Additional.c_str()) != 1) {
    Error = "error setting certificate file: " + Files.Additional;
  }
  if (!Error.empty()) {
    ERR_clear_error(); // the reason is in Error; nothing stale is left for the next TLS call
    if (It != GStores.end()) GStores.erase(It);
    return nullptr;
  }
  Now.Store = Result;
  GStores[Files] = std::move(Now);
  return Result;
}

} // namespace klv
