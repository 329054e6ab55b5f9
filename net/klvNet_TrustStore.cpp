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

  static TStamp Of(const std::string& name) {
    TStamp s;
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return s;
    s.Exists = true;
    s.Device = st.st_dev;
    s.Inode = st.st_ino;
    s.Size = st.st_size;
    s.Modified = st.st_mtim;
    s.Changed = st.st_ctim;
    return s;
  }
  bool operator==(const TStamp& o) const {
    return Exists == o.Exists && Device == o.Device && Inode == o.Inode && Size == o.Size &&
           Modified.tv_sec == o.Modified.tv_sec && Modified.tv_nsec == o.Modified.tv_nsec &&
           Changed.tv_sec == o.Changed.tv_sec && Changed.tv_nsec == o.Changed.tv_nsec;
  }
};

struct TEntry {
  TStamp File, Dir, Additional;
  std::shared_ptr<const TIdTrustStore> Store;
};

std::mutex GStoresLock;
std::map<TIdTrustFiles, TEntry> GStores;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The transport's built-in authority file and folder, as it would use them without being told.
const std::pair<std::string, std::string>& BuiltInTrust() {
  static const std::pair<std::string, std::string> paths = [] {
    std::pair<std::string, std::string> p;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (CURL* e = curl_easy_init()) {
      char* file = nullptr;
      char* dir = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &file) == CURLE_OK && file) p.first = file;
      if (curl_easy_getinfo(e, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) p.second = dir;
      curl_easy_cleanup(e);
    }
    return p;
  }();
  return paths;
}

} // namespace

bool TIdTrustFiles::operator<(const TIdTrustFiles& o) const {
  return std::tie(File, Dir, Additional) < std::tie(o.File, o.Dir, o.Additional);
}

TIdTrustStore::~TIdTrustStore() { X509_STORE_free(FStore); }

TIdTrustFiles DefaultTrustFiles(const std::string& rootCertFile, const std::string& additionalRootCertFile) {
  TIdTrustFiles files;
  files.File = BuiltInTrust().first;
  files.Dir = BuiltInTrust().second;
  if (!rootCertFile.empty()) {
    files.File = rootCertFile;
  } else {
    // Without an authority file of the caller's, the conventional variables name the trusted
    // roots (a proxy that inspects traffic, a private authority); else the system store.
    if (const std::string file = Env("SSL_CERT_FILE"); !file.empty()) files.File = file;
    if (const std::string dir = Env("SSL_CERT_DIR"); !dir.empty()) files.Dir = dir;
  }
  files.Additional = additionalRootCertFile;
  return files;
}

std::shared_ptr<const TIdTrustStore> SharedTrustStore(const TIdTrustFiles& aFiles, std::string& aError) {
  aError.clear();
  TEntry now;
  now.File = TStamp::Of(aFiles.File);
  now.Dir = TStamp::Of(aFiles.Dir);
  now.Additional = TStamp::Of(aFiles.Additional);

  std::lock_guard l(GStoresLock);
  auto it = GStores.find(aFiles);
  if (it != GStores.end() && it->second.File == now.File && it->second.Dir == now.Dir &&
      it->second.Additional == now.Additional)
    return it->second.Store;
  // Read under the lock: connections starting at once wait for one reading instead of each
  // reading the same files.
  X509_STORE* aStore = X509_STORE_new();
  if (!aStore) {
    aError = "out of memory for the certificate store";
    return nullptr;
  }
  auto result = std::make_shared<const TIdTrustStore>(aStore);
  // Chains are built from trusted certificates first (a server's stale intermediate certificate
  // does not matter), and an intermediate authority in a trusted file is a trust anchor.
  X509_STORE_set_flags(aStore, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  if (!aFiles.File.empty() && X509_STORE_load_file(aStore, aFiles.File.c_str()) != 1) {
    aError = "error setting certificate file: " + aFiles.File;
  } else if (!aFiles.Dir.empty() && X509_STORE_load_path(aStore, aFiles.Dir.c_str()) != 1) {
    aError = "error setting certificate path: " + aFiles.Dir;
  } else if (!aFiles.Additional.empty() && X509_STORE_load_file(aStore, aFiles.Additional.c_str()) != 1) {
    aError = "error setting certificate file: " + aFiles.Additional;
  }
  if (!aError.empty()) {
    ERR_clear_error(); // the reason is in Error; nothing stale is left for the next TLS call
    if (it != GStores.end()) GStores.erase(it);
    return nullptr;
  }
  now.Store = result;
  GStores[aFiles] = std::move(now);
  return result;
}

} // namespace klv
