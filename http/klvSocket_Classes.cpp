#include "http/klvSocket_Classes.h"

#include "net/klvNet_OpenSSL.h"

namespace klv {

void TklvSocketOpenSSL_Options::Assign(const TPersistent& Source) {
  using C = TklvSocketOpenSSL_Options;
  AssignFields(*this, Source, &C::FAPIVersion, &C::FLibPath, &C::FLibPathCustom);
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
  using C = TklvSocketSChannel_Options;
  AssignFields(*this, Source, &C::FCertHash, &C::FCertStoreName, &C::FCertStorePath, &C::FCipherList);
}

void TklvSocketTLS_Options_Base::Assign(const TPersistent& Source) {
  using C = TklvSocketTLS_Options_Base;
  AssignFields(*this, Source, &C::FCertFile, &C::FKeyFile, &C::FPassword, &C::FRootCertFile,
               &C::FVerifyCertificate, &C::FVerifyDepth, &C::FVersion);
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
  using C = TklvSocketProxy_Options;
  AssignFields(*this, Source, &C::FEnabled, &C::FHost, &C::FPort, &C::FProxyType, &C::FUsername,
               &C::FPassword);
}

void TklvSocketKeepAlive::Assign(const TPersistent& Source) {
  using C = TklvSocketKeepAlive;
  AssignFields(*this, Source, &C::FEnabled, &C::FInterval, &C::FTime);
}

void TklvSocketLogFile::Assign(const TPersistent& Source) {
  using C = TklvSocketLogFile;
  AssignFields(*this, Source, &C::FEnabled, &C::FFileName);
}

void TklvSocketThrottle::Assign(const TPersistent& Source) {
  using C = TklvSocketThrottle;
  AssignFields(*this, Source, &C::FBitsPerSec, &C::FEnabled);
}

void TklvSSL_Verify_Certificate_Options::Assign(const TPersistent& Source) {
  using C = TklvSSL_Verify_Certificate_Options;
  AssignFields(*this, Source, &C::FFailIfNoCertificate, &C::FVerifyClientOnce);
}

void TklvTCPWatchDog_Options::Assign(const TPersistent& Source) {
  using C = TklvTCPWatchDog_Options;
  AssignFields(*this, Source, &C::FEnabled, &C::FInterval, &C::FAttempts);
}

} // namespace klv
