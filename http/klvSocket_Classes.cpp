/*
 * Implements Assign for each option class and Apply for the OpenSSL options. Each Assign checks
 * with dynamic_cast whether the source is the same class or derives from it. If so, it copies the
 * private values struct in one assignment; otherwise it passes the source to TPersistent::Assign.
 * Apply turns the stored enumerators into process-wide OpenSSL settings.
 */
#include "http/klvSocket_Classes.h"

#include "net/klvNet_OpenSSL.h"

namespace klv {

void TklvSocketOpenSSL_Options::Assign(const TPersistent& source) {
  // A source of an unrelated class gives a null pointer and falls through to TPersistent::Assign.
  if (auto* s = dynamic_cast<const TklvSocketOpenSSL_Options*>(&source)) {
    TklvSocketOpenSSL_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvSocketOpenSSL_Options::Apply() const {
  // Indexed by FAPIVersion, so the entries must follow the order of TwsOpenSSLAPI; for example
  // oslAPI_3_0 (2) selects v3_0.
  static constexpr TOpenSSLAPIVersion versions[] = {TOpenSSLAPIVersion::v1_0, TOpenSSLAPIVersion::v1_1,
                                                    TOpenSSLAPIVersion::v3_0};
  // Indexed by FUnixSymLinks in TwsOpenSSLSymLinks order; for example oslsSymLinksDontLoad (3)
  // selects DontLoad.
  static constexpr TOpenSSLSymLinks links[] = {TOpenSSLSymLinks::Default, TOpenSSLSymLinks::LoadFirst,
                                               TOpenSSLSymLinks::Load, TOpenSSLSymLinks::DontLoad};
  SetOpenSSLAPIVersion(versions[FAPIVersion]);
  SetOpenSSLSymLinks(links[FUnixSymLinks]);
  if (FLibPath == oslpDefaultFolder) SetOpenSSLLibPath(ExecutableFolder());
  else if (FLibPath == oslpCustomPath) SetOpenSSLLibPath(FLibPathCustom);
}

void TklvSocketSChannel_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvSocketSChannel_Options*>(&source)) {
    TklvSocketSChannel_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvSocketTLS_Options_Base::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvSocketTLS_Options_Base*>(&source)) {
    TklvSocketTLS_Options_Base_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

// Only from another TklvSocketTLS_Options: a base instance lacks the values added here.
void TklvSocketTLS_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvSocketTLS_Options*>(&source)) {
    // The base Assign goes first; its own cast succeeds for this derived source and copies the
    // certificate, verification and version fields.
    TklvSocketTLS_Options_Base::Assign(source);
    // Then the added struct is copied, with ALPN protocols, IO handler and both nested option
    // objects.
    TklvSocketTLS_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvSocketProxy_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvSocketProxy_Options*>(&source)) {
    TklvSocketProxy_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvSocketKeepAlive::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvSocketKeepAlive*>(&source)) {
    TklvSocketKeepAlive_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvSocketLogFile::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvSocketLogFile*>(&source)) {
    TklvSocketLogFile_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvSocketThrottle::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvSocketThrottle*>(&source)) {
    TklvSocketThrottle_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvSSL_Verify_Certificate_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvSSL_Verify_Certificate_Options*>(&source)) {
    TklvSSL_Verify_Certificate_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvTCPWatchDog_Options::Assign(const TPersistent& source) {
  // A source left at its defaults also resets Interval to 60 here.
  if (auto* s = dynamic_cast<const TklvTCPWatchDog_Options*>(&source)) {
    TklvTCPWatchDog_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

} // namespace klv
