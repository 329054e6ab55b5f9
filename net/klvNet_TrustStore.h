// Certificate authority stores shared by the whole process. Reading the system's list of
// authorities costs far more than a TLS handshake, so each distinct set of authority files is
// read once into one OpenSSL store that every connection trusting that set shares. A store is
// read again when one of its files (or the folder of authorities) changes.
#pragma once

#include <memory>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace klv {

// The files that make up one set of trusted authorities. Empty members are not read.
struct TIdTrustFiles {
  std::string File;       // a PEM file of authorities
  std::string Dir;        // a folder of authorities named by subject hash (looked up when needed)
  std::string Additional; // a PEM file of authorities trusted besides those

  bool operator<(const TIdTrustFiles& o) const;
  bool operator==(const TIdTrustFiles& o) const = default;
};

// One store, read from its files at one moment; never changed once read (a change of the files
// makes a new store). The store stays valid while this object or a TLS context holding it lives.
class TIdTrustStore {
public:
  explicit TIdTrustStore(X509_STORE* store) : FStore(store) {}
  ~TIdTrustStore();
  TIdTrustStore(const TIdTrustStore&) = delete;
  TIdTrustStore& operator=(const TIdTrustStore&) = delete;
  X509_STORE* Store() const { return FStore; }

private:
  X509_STORE* FStore;
};

// The store of the set Files as its files are now: the one read before while none of them changed
// (size, time of change, identity of the file), else a newly read one that replaces it for later
// calls. Its flags are those of the transport's own stores (trusted certificates first, an
// authority file may hold intermediate certificates). When a file cannot be read the result is
// empty and Error says which ("error setting certificate file: NAME"). Safe from any thread.
std::shared_ptr<const TIdTrustStore> SharedTrustStore(const TIdTrustFiles& files, std::string& error);

// The authorities the transport trusts by default: its built-in file and folder (the system
// store), each replaced by SSL_CERT_FILE / SSL_CERT_DIR when set. With a root file of the caller's
// it takes the place of the file; the folder stays the system's.
TIdTrustFiles DefaultTrustFiles(const std::string& rootCertFile, const std::string& additionalRootCertFile);

} // namespace klv
