/*
 * Splits a URL by peeling pieces off one working string in a fixed order: fragment, then query,
 * then scheme and authority, then path and document. Removing the fragment and query first keeps a
 * '/' or '@' inside them from being read as path or user info.
 */
#include "net/klvNet_URI.h"

#include "base/klvStrUtils.h"

namespace klv {

TIdURI::TIdURI(const std::string& auri) {
  std::string rest = auri;
  if (auto p = rest.find('#'); p != std::string::npos) {
    FBookmark = rest.substr(p + 1);
    rest.erase(p);
  }
  if (auto p = rest.find('?'); p != std::string::npos) {
    FParams = rest.substr(p + 1);
    rest.erase(p);
  }
  // Without '://', the rest is taken as path and document only.
  if (auto p = rest.find("://"); p != std::string::npos) {
    FProtocol = rest.substr(0, p);
    rest.erase(0, p + 3);
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
    // The last '@' ends the user info, so an '@' in the password stays with it. The first ':'
    // splits name from password.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      const std::string userInfo = authority.substr(0, at);
      authority.erase(0, at + 1);
      const auto colon = userInfo.find(':');
      FUsername = userInfo.substr(0, colon);
      if (colon != std::string::npos) FPassword = userInfo.substr(colon + 1);
    }
    // A bracketed IPv6 host is stored without brackets, with the port taken after ']:'. For
    // example, '[::1]:8080' gives host '::1' and port '8080'.
    if (!authority.empty() && authority[0] == '[') {
      const auto close = authority.find(']');
      FHost = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
        FPort = authority.substr(close + 2);
    } else {
      // The last colon splits host from port; without one, the whole authority is the host.
      const auto colon = authority.rfind(':');
      FHost = authority.substr(0, colon);
      if (colon != std::string::npos) FPort = authority.substr(colon + 1);
    }
  }
  const auto lastSlash = rest.rfind('/');
  if (lastSlash == std::string::npos) {
    FDocument = rest;
  } else {
    FPath = rest.substr(0, lastSlash + 1);
    FDocument = rest.substr(lastSlash + 1);
  }
}

std::string TIdURI::PathEncode(const std::string& s) { return PercentEncode(s, "/!$&'()*+,;=:@"); }

std::string TIdURI::ParamsEncode(const std::string& s) { return PercentEncode(s, "&=?/:@!$'()*+,;"); }

std::string TIdURI::URLEncodeComponent(const std::string& s) { return PercentEncode(s, ""); }

std::string TIdURI::URLDecode(const std::string& s, bool plusAsSpace) { return PercentDecode(s, plusAsSpace); }

} // namespace klv
