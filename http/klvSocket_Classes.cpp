#include "http/klvSocket_Classes.h"

#include "net/klvNet_OpenSSL.h"

namespace klv {

void TklvSocketOpenSSL_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketOpenSSL_Options*>(&Source)) {
    FAPIVersion = S->FAPIVersion;
    FLibPath = S->FLibPath;
    FLibPathCustom = S->FLibPathCustom;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketOpenSSL_Options::Apply() const {
  static constexpr TOpenSSLAPIVersion Versions[] = {TOpenSSLAPIVersion::v1_0, TOpenSSLAPIVersion::v1_1,
                                                    TOpenSSLAPIVersion::v3_0};
  static constexpr TOpenSSLSymLinks Links[] = {TOpenSSLSymLinks::Default, TOpenSSLSymLinks::LoadFirst,
                                               TOpenSSLSymLinks::Load, TOpenSSLSymLinks::DontLoad};
  SetOpenSSLAPIVersion(Versions[FAPIVersion]);
  SetOpenSSLSymLinks(Links[FUnixSymLinks]);
  if (FLibPath == oslpDefaultFolder) SetOpenSSLLibPath(ExecutableFolder());
  else if (FLibPath == oslpCustomPath) SetOpenSSLLibPath(FLibPathCustom);
}

void TklvSocketSChannel_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketSChannel_Options*>(&Source)) {
    FCertHash = S->FCertHash;
    FCertStoreName = S->FCertStoreName;
    FCertStorePath = S->FCertStorePath;
    FCipherList = S->FCipherList;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketTLS_Options_Base::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketTLS_Options_Base*>(&Source)) {
    FCertFile = S->FCertFile;
    FKeyFile = S->FKeyFile;
    FPassword = S->FPassword;
    FRootCertFile = S->FRootCertFile;
    FVerifyCertificate = S->FVerifyCertificate;
    FVerifyDepth = S->FVerifyDepth;
    FVersion = S->FVersion;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketTLS_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketTLS_Options*>(&Source)) {
    TklvSocketTLS_Options_Base::Assign(Source);
    FALPNProtocols.Assign(S->FALPNProtocols);
    FIOHandler = S->FIOHandler;
    FOpenSSL_Options.Assign(S->FOpenSSL_Options);
    FSChannel_Options.Assign(S->FSChannel_Options);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketProxy_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketProxy_Options*>(&Source)) {
    FEnabled = S->FEnabled;
    FHost = S->FHost;
    FPort = S->FPort;
    FProxyType = S->FProxyType;
    FUsername = S->FUsername;
    FPassword = S->FPassword;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketKeepAlive::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketKeepAlive*>(&Source)) {
    FEnabled = S->FEnabled;
    FInterval = S->FInterval;
    FTime = S->FTime;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketLogFile::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketLogFile*>(&Source)) {
    FEnabled = S->FEnabled;
    FFileName = S->FFileName;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketThrottle::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketThrottle*>(&Source)) {
    FBitsPerSec = S->FBitsPerSec;
    FEnabled = S->FEnabled;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSSL_Verify_Certificate_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSSL_Verify_Certificate_Options*>(&Source)) {
    FFailIfNoCertificate = S->FFailIfNoCertificate;
    FVerifyClientOnce = S->FVerifyClientOnce;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvTCPWatchDog_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvTCPWatchDog_Options*>(&Source)) {
    FEnabled = S->FEnabled;
    FInterval = S->FInterval;
    FAttempts = S->FAttempts;
    return;
  }
  TPersistent::Assign(Source);
}

} // namespace klv
