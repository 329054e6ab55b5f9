// Process-wide binding of the OpenSSL libraries, located and loaded at run time.
//
// The interface generation chooses the file names (each prefixed by the library folder):
//   1.0: libcrypto.so.1.0.0, libssl.so.1.0.0
//   1.1: libcrypto.so.1.1,   libssl.so.1.1
//   3:   libcrypto.so.3,     libssl.so.3
// The symbolic-link policy decides what else is tried (see TOpenSSLSymLinks). Loading happens
// once per process under a lock; after a success later changes of generation or folder have no
// effect, after a failure the next attempt uses the values current at that moment.
#pragma once

#include <string>
#include <vector>

namespace klv {

enum class TOpenSSLAPIVersion { v1_0, v1_1, v3_0 };

enum class TOpenSSLSymLinks {
  Default,   // chosen generation, then the other generations newest first, then unversioned
  LoadFirst, // unversioned names first, then as Default
  Load,      // as Default
  DontLoad   // only the chosen generation
};

// Interface generation, library folder and name policy used by the next load.
void SetOpenSSLAPIVersion(TOpenSSLAPIVersion value);
TOpenSSLAPIVersion GetOpenSSLAPIVersion();
// A non-empty folder is kept with a trailing "/"; an empty one clears it (search by name).
void SetOpenSSLLibPath(const std::string& folder);
std::string GetOpenSSLLibPath();
void SetOpenSSLSymLinks(TOpenSSLSymLinks value);
TOpenSSLSymLinks GetOpenSSLSymLinks();

// Folder of the running executable, with a trailing "/".
std::string ExecutableFolder();

// Loads libcrypto and libssl once per process; true on success. On failure the texts
// "Failed to load <file>." and the names of missing functions are in OpenSSLLoadFailures().
bool LoadOpenSSLLibrary();
bool IsOpenSSLLoaded();
std::vector<std::string> OpenSSLLoadFailures();
// Generation of the libraries actually loaded (valid after a successful load).
TOpenSSLAPIVersion LoadedOpenSSLAPIVersion();
// Full file names of the loaded libraries.
std::string LoadedCryptoLibraryName();
std::string LoadedSSLLibraryName();

// Address of a function of the loaded libcrypto or libssl (nullptr when absent or not loaded).
void* GetOpenSSLProcAddress(const char* name);

// Digest and HMAC through the loaded libcrypto. Algorithm: "SHA256", "SHA384", "SHA512".
// OpenSSLDigestAvailable loads the library when needed; the two operations raise
// EIdOSSLCouldNotLoadSSLLibrary when it cannot be loaded, and klv::Exception when the digest is
// missing.
bool OpenSSLDigestAvailable(const std::string& algorithm);
std::string OpenSSLDigest(const std::string& algorithm, const std::string& data);
std::string OpenSSLHMAC(const std::string& algorithm, const std::string& key, const std::string& data);

// Forgets a failed load and all state; for tests only (a successful load stays).
void ResetOpenSSLBindingForTesting();

} // namespace klv
