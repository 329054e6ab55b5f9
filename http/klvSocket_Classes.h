// Option objects of the network components: TLS (versions, certificates, ALPN, provider and
// OpenSSL binding), proxies, keep-alive, log file, throttling, watchdog. Each is a value object:
// the constructor sets the defaults and Assign copies another instance of the same class (or of
// a class derived from it); Assign from another class raises EConvertError. Each class keeps the
// values Assign copies in one struct (TklvXxx_Values) that Assign copies whole, nested options
// held in TklvAssigned, so a field added to the struct is copied too.
#pragma once

#include <string>

#include "base/klvClasses.h"

namespace klv {

enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLSymLinks { oslsSymLinksDefault, oslsSymLinksLoadFirst, oslsSymLinksLoad, oslsSymLinksDontLoad };
enum TklvSChannelCertStoreName { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TklvSChannelCertStorePath { scspStoreCurrentUser, scspStoreLocalMachine };
enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

// The values of TklvSocketOpenSSL_Options, copied whole by its Assign: a field added here is
// copied too. UnixSymLinks is kept outside: Assign leaves it as it is.
struct TklvSocketOpenSSL_Options_Values {
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath FLibPath = oslpNone;
  std::string FLibPathCustom;
};

// How the OpenSSL libraries are found and which interface generation is bound.
class TklvSocketOpenSSL_Options : public TPersistent, private TklvSocketOpenSSL_Options_Values {
public:
  void Assign(const TPersistent& source) override; // APIVersion, LibPath, LibPathCustom

  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI v) { FAPIVersion = v; }
  TwsOpenSSLLibPath LibPath() const { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibPath v) { FLibPath = v; }
  const std::string& LibPathCustom() const { return FLibPathCustom; }
  void SetLibPathCustom(std::string v) { FLibPathCustom = std::move(v); }
  // Library-name policy (not copied by Assign).
  TwsOpenSSLSymLinks UnixSymLinks() const { return FUnixSymLinks; }
  void SetUnixSymLinks(TwsOpenSSLSymLinks v) { FUnixSymLinks = v; }

  // Sets the process-wide interface generation, folder and name policy from these options:
  // oslpDefaultFolder -> folder of the running executable, oslpCustomPath -> LibPathCustom,
  // oslpNone -> folder unchanged. Has no effect once the libraries are loaded.
  void Apply() const;

private:
  TwsOpenSSLSymLinks FUnixSymLinks = oslsSymLinksDefault;
};
using TklvOpenSSLClient_Options = TklvSocketOpenSSL_Options;
using TklvTCPOpenSSL_Options = TklvSocketOpenSSL_Options;

// The values of TklvSocketSChannel_Options, copied whole by its Assign: a field added here is
// copied too.
struct TklvSocketSChannel_Options_Values {
  std::string FCertHash;
  TklvSChannelCertStoreName FCertStoreName = scsnMY;
  TklvSChannelCertStorePath FCertStorePath = scspStoreCurrentUser;
  std::string FCipherList;
};

// Settings of the secure-channel provider (not available on this platform; kept for files and
// programs that set them).
class TklvSocketSChannel_Options : public TPersistent, private TklvSocketSChannel_Options_Values {
public:
  void Assign(const TPersistent& source) override;

  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(std::string v) { FCertHash = std::move(v); }
  TklvSChannelCertStoreName CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(TklvSChannelCertStoreName v) { FCertStoreName = v; }
  TklvSChannelCertStorePath CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(TklvSChannelCertStorePath v) { FCertStorePath = v; }
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(std::string v) { FCipherList = std::move(v); }
};
using TklvSChannelClient_Options = TklvSocketSChannel_Options;

// The values of TklvSocketTLS_Options_Base, copied whole by its Assign: a field added here is
// copied too.
struct TklvSocketTLS_Options_Base_Values {
  std::string FCertFile, FKeyFile, FPassword, FRootCertFile;
  bool FVerifyCertificate = true;
  int FVerifyDepth = 0;
  TwsTLSVersions FVersion = tlsUndefined;
};

class TklvSocketTLS_Options_Base : public TPersistent, private TklvSocketTLS_Options_Base_Values {
public:
  void Assign(const TPersistent& source) override;

  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(std::string v) { FCertFile = std::move(v); }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(std::string v) { FKeyFile = std::move(v); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string v) { FPassword = std::move(v); }
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(std::string v) { FRootCertFile = std::move(v); }
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool v) { FVerifyCertificate = v; }
  int VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int v) { FVerifyDepth = v; }
  // The lowest TLS version the HTTP client allows (later ones are allowed too); tlsUndefined:
  // TLS 1.0 and above.
  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions v) { FVersion = v; }
};

// The values TklvSocketTLS_Options adds to its base, copied whole by its Assign (the nested
// options through their own Assign): a field added here is copied too.
struct TklvSocketTLS_Options_Values {
  TklvAssigned<TStringList> FALPNProtocols;
  TwsTLSIOHandler FIOHandler = iohOpenSSL;
  TklvAssigned<TklvSocketOpenSSL_Options> FOpenSSL_Options;
  TklvAssigned<TklvSocketSChannel_Options> FSChannel_Options;
};

class TklvSocketTLS_Options : public TklvSocketTLS_Options_Base, private TklvSocketTLS_Options_Values {
public:
  void Assign(const TPersistent& source) override; // every property and the owned objects

  TStringList& ALPNProtocols() { return *FALPNProtocols; }
  const TStringList& ALPNProtocols() const { return *FALPNProtocols; }
  void SetALPNProtocols(const TStringList& v) { FALPNProtocols->Assign(v); }
  TwsTLSIOHandler IOHandler() const { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler v) { FIOHandler = v; }
  TklvOpenSSLClient_Options& OpenSSL_Options() { return *FOpenSSL_Options; }
  const TklvOpenSSLClient_Options& OpenSSL_Options() const { return *FOpenSSL_Options; }
  void SetOpenSSL_Options(const TklvOpenSSLClient_Options& v) { FOpenSSL_Options->Assign(v); }
  TklvSChannelClient_Options& SChannel_Options() { return *FSChannel_Options; }
  const TklvSChannelClient_Options& SChannel_Options() const { return *FSChannel_Options; }
  void SetSChannel_Options(const TklvSChannelClient_Options& v) { FSChannel_Options->Assign(v); }
};

// The values of TklvSocketProxy_Options, copied whole by its Assign: a field added here is
// copied too.
struct TklvSocketProxy_Options_Values {
  bool FEnabled = false;
  std::string FHost;
  int FPort = 0;
  TwsProxy FProxyType = pxyHTTP;
  std::string FUsername, FPassword;
};

class TklvSocketProxy_Options : public TPersistent, private TklvSocketProxy_Options_Values {
public:
  void Assign(const TPersistent& source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& Host() const { return FHost; }
  void SetHost(std::string v) { FHost = std::move(v); }
  int Port() const { return FPort; }
  void SetPort(int v) { FPort = v; }
  TwsProxy ProxyType() const { return FProxyType; }
  void SetProxyType(TwsProxy v) { FProxyType = v; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string v) { FUsername = std::move(v); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string v) { FPassword = std::move(v); }
};

// The values of TklvSocketKeepAlive, copied whole by its Assign: a field added here is
// copied too.
struct TklvSocketKeepAlive_Values {
  bool FEnabled = false;
  int FInterval = 0;
  int FTime = 0;
};

class TklvSocketKeepAlive : public TPersistent, private TklvSocketKeepAlive_Values {
public:
  void Assign(const TPersistent& source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  int Interval() const { return FInterval; }
  void SetInterval(int v) { FInterval = v; }
  int Time() const { return FTime; }
  void SetTime(int v) { FTime = v; }
};

// The values of TklvSocketLogFile, copied whole by its Assign: a field added here is
// copied too.
struct TklvSocketLogFile_Values {
  bool FEnabled = false;
  std::string FFileName;
};

class TklvSocketLogFile : public TPersistent, private TklvSocketLogFile_Values {
public:
  void Assign(const TPersistent& source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string v) { FFileName = std::move(v); }
};

// The values of TklvSocketThrottle, copied whole by its Assign: a field added here is
// copied too.
struct TklvSocketThrottle_Values {
  int FBitsPerSec = 0;
  bool FEnabled = false;
};

class TklvSocketThrottle : public TPersistent, private TklvSocketThrottle_Values {
public:
  void Assign(const TPersistent& source) override;
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int v) { FBitsPerSec = v; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
};

// The values of TklvSSL_Verify_Certificate_Options, copied whole by its Assign: a field added
// here is copied too.
struct TklvSSL_Verify_Certificate_Options_Values {
  bool FFailIfNoCertificate = false;
  bool FVerifyClientOnce = false;
};

class TklvSSL_Verify_Certificate_Options : public TPersistent, private TklvSSL_Verify_Certificate_Options_Values {
public:
  void Assign(const TPersistent& source) override;
  bool FailIfNoCertificate() const { return FFailIfNoCertificate; }
  void SetFailIfNoCertificate(bool v) { FFailIfNoCertificate = v; }
  bool VerifyClientOnce() const { return FVerifyClientOnce; }
  void SetVerifyClientOnce(bool v) { FVerifyClientOnce = v; }
};

// The values of TklvTCPWatchDog_Options, copied whole by its Assign: a field added here is
// copied too.
struct TklvTCPWatchDog_Options_Values {
  bool FEnabled = false;
  int FInterval = 60;
  int FAttempts = 0;
};

class TklvTCPWatchDog_Options : public TPersistent, private TklvTCPWatchDog_Options_Values {
public:
  void Assign(const TPersistent& source) override;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  int Interval() const { return FInterval; }
  void SetInterval(int v) { FInterval = v; }
  int Attempts() const { return FAttempts; }
  void SetAttempts(int v) { FAttempts = v; }
};

} // namespace klv
