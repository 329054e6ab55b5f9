#include "http/klvSocket_Classes.h"

#include "net/klvNet_OpenSSL.h"

namespace klv {

void TklvSocketOpenSSL_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketOpenSSL_Options*>(&Source)) {
    TklvSocketOpenSSL_Options_Values::operator=(*S);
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
    TklvSocketSChannel_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketTLS_Options_Base::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketTLS_Options_Base*>(&Source)) {
    TklvSocketTLS_Options_Base_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

// Only from another TklvSocketTLS_Options: a base instance lacks the values added here.
void TklvSocketTLS_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketTLS_Options*>(&Source)) {
    TklvSocketTLS_Options_Base::Assign(Source);
    TklvSocketTLS_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketProxy_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketProxy_Options*>(&Source)) {
    TklvSocketProxy_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketKeepAlive::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketKeepAlive*>(&Source)) {
    TklvSocketKeepAlive_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketLogFile::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketLogFile*>(&Source)) {
    TklvSocketLogFile_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSocketThrottle::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSocketThrottle*>(&Source)) {
    TklvSocketThrottle_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvSSL_Verify_Certificate_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvSSL_Verify_Certificate_Options*>(&Source)) {
    TklvSSL_Verify_Certificate_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvTCPWatchDog_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvTCPWatchDog_Options*>(&Source)) {
    TklvTCPWatchDog_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

} // namespace klv
