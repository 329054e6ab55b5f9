// Option objects of the network components: TLS (versions, certificates, ALPN, provider and
// OpenSSL binding), proxies, keep-alive, log file, throttling, watchdog. Each is a value object:
// the constructor sets the defaults and Assign copies another instance of the same class (or of
// a class derived from it); Assign from another class raises EConvertError.
#pragma once

#include <string>

#include "base/klvClasses.h"

namespace klv {

// The Assign of a value object: copies the given fields from Source when it is a T (or derived
// from T); otherwise defers to TPersistent::Assign, which refuses with EConvertError.
template <class T, class... TField>
void AssignFields(T& Dest, const TPersistent& Source, TField T::*... Fields) {
  if (auto* S = dynamic_cast<const T*>(&Source)) {
    ((Dest.*Fields = S->*Fields), ...);
    return;
  }
  Dest.TPersistent::Assign(Source);
}

enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLSymLinks { oslsSymLinksDefault, oslsSymLinksLoadFirst, oslsSymLinksLoad, oslsSymLinksDontLoad };
enum TklvSChannelCertStoreName { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TklvSChannelCertStorePath { scspStoreCurrentUser, scspStoreLocalMachine };
enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

// How the OpenSSL libraries are found and which interface generation is bound.
class TklvSocketOpenSSL_Options : public TPersistent {
public:
  void Assign(const TPersistent& Source) override; // APIVersion, LibPath, LibPathCustom

  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI V) { FAPIVersion = V; }
  TwsOpenSSLLibPath LibPath() const { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibPath V) { FLibPath = V; }
  const std::string& LibPathCustom() const { return FLibPathCustom; }
  void SetLibPathCustom(std::string V) { FLibPathCustom = std::move(V); }
  // Library-name policy (not copied by Assign).
  TwsOpenSSLSymLinks UnixSymLinks() const { return FUnixSymLinks; }
  void SetUnixSymLinks(TwsOpenSSLSymLinks V) { FUnixSymLinks = V; }

  // Sets the process-wide interface generation, folder and name policy from these options:
  // oslpDefaultFolder -> folder of the running executable, oslpCustomPath -> LibPathCustom,
  // oslpNone -> folder unchanged. Has no effect once the libraries are loaded.
  void Apply() const;

private:
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath FLibPath = oslpNone;
  std::string FLibPathCustom;
  TwsOpenSSLSymLinks FUnixSymLinks = oslsSymLinksDefault;
};
using TklvOpenSSLClient_Options = TklvSocketOpenSSL_Options;
using TklvTCPOpenSSL_Options = TklvSocketOpenSSL_Options;

// Settings of the secure-channel provider (not available on this platform; kept for files and
// programs that set them).
class TklvSocketSChannel_Options : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;

  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(std::string V) { FCertHash = std::move(V); }
  TklvSChannelCertStoreName CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(TklvSChannelCertStoreName V) { FCertStoreName = V; }
  TklvSChannelCertStorePath CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(TklvSChannelCertStorePath V) { FCertStorePath = V; }
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(std::string V) { FCipherList = std::move(V); }

private:
  std::string FCertHash;
  TklvSChannelCertStoreName FCertStoreName = scsnMY;
  TklvSChannelCertStorePath FCertStorePath = scspStoreCurrentUser;
  std::string FCipherList;
};
using TklvSChannelClient_Options = TklvSocketSChannel_Options;

class TklvSocketTLS_Options_Base : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;

  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(std::string V) { FCertFile = std::move(V); }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(std::string V) { FKeyFile = std::move(V); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string V) { FPassword = std::move(V); }
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(std::string V) { FRootCertFile = std::move(V); }
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool V) { FVerifyCertificate = V; }
  int VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int V) { FVerifyDepth = V; }
  // The lowest TLS version the HTTP client allows (later ones are allowed too); tlsUndefined:
  // TLS 1.0 and above.
  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions V) { FVersion = V; }

private:
  std::string FCertFile, FKeyFile, FPassword, FRootCertFile;
  bool FVerifyCertificate = true;
  int FVerifyDepth = 0;
  TwsTLSVersions FVersion = tlsUndefined;
};

class TklvSocketTLS_Options : public TklvSocketTLS_Options_Base {
public:
  void Assign(const TPersistent& Source) override; // every property and the owned objects

  TStringList& ALPNProtocols() { return FALPNProtocols; }
  const TStringList& ALPNProtocols() const { return FALPNProtocols; }
  void SetALPNProtocols(const TStringList& V) { FALPNProtocols.Assign(V); }
  TwsTLSIOHandler IOHandler() const { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler V) { FIOHandler = V; }
  TklvOpenSSLClient_Options& OpenSSL_Options() { return FOpenSSL_Options; }
  const TklvOpenSSLClient_Options& OpenSSL_Options() const { return FOpenSSL_Options; }
  void SetOpenSSL_Options(const TklvOpenSSLClient_Options& V) { FOpenSSL_Options.Assign(V); }
  TklvSChannelClient_Options& SChannel_Options() { return FSChannel_Options; }
  const TklvSChannelClient_Options& SChannel_Options() const { return FSChannel_Options; }
  void SetSChannel_Options(const TklvSChannelClient_Options& V) { FSChannel_Options.Assign(V); }

private:
  TStringList FALPNProtocols;
  TwsTLSIOHandler FIOHandler = iohOpenSSL;
  TklvOpenSSLClient_Options FOpenSSL_Options;
  TklvSChannelClient_Options FSChannel_Options;
};

class TklvSocketProxy_Options : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }
  const std::string& Host() const { return FHost; }
  void SetHost(std::string V) { FHost = std::move(V); }
  int Port() const { return FPort; }
  void SetPort(int V) { FPort = V; }
  TwsProxy ProxyType() const { return FProxyType; }
  void SetProxyType(TwsProxy V) { FProxyType = V; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string V) { FUsername = std::move(V); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string V) { FPassword = std::move(V); }

private:
  bool FEnabled = false;
  std::string FHost;
  int FPort = 0;
  TwsProxy FProxyType = pxyHTTP;
  std::string FUsername, FPassword;
};

class TklvSocketKeepAlive : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }
  int Interval() const { return FInterval; }
  void SetInterval(int V) { FInterval = V; }
  int Time() const { return FTime; }
  void SetTime(int V) { FTime = V; }

private:
  bool FEnabled = false;
  int FInterval = 0;
  int FTime = 0;
};

class TklvSocketLogFile : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string V) { FFileName = std::move(V); }

private:
  bool FEnabled = false;
  std::string FFileName;
};

class TklvSocketThrottle : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int V) { FBitsPerSec = V; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }

private:
  int FBitsPerSec = 0;
  bool FEnabled = false;
};

class TklvSSL_Verify_Certificate_Options : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;
  bool FailIfNoCertificate() const { return FFailIfNoCertificate; }
  void SetFailIfNoCertificate(bool V) { FFailIfNoCertificate = V; }
  bool VerifyClientOnce() const { return FVerifyClientOnce; }
  void SetVerifyClientOnce(bool V) { FVerifyClientOnce = V; }

private:
  bool FFailIfNoCertificate = false;
  bool FVerifyClientOnce = false;
};

class TklvTCPWatchDog_Options : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }
  int Interval() const { return FInterval; }
  void SetInterval(int V) { FInterval = V; }
  int Attempts() const { return FAttempts; }
  void SetAttempts(int V) { FAttempts = V; }

private:
  bool FEnabled = false;
  int FInterval = 60;
  int FAttempts = 0;
};

} // namespace klv
