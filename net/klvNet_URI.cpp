#include "net/klvNet_URI.h"

#include "base/klvStrUtils.h"

namespace klv {

TIdURI::TIdURI(const std::string& AURI) {
  std::string Rest = AURI;
  if (auto P = Rest.find('#'); P != std::string::npos) {
    FBookmark = Rest.substr(P + 1);
    Rest.erase(P);
  }
  if (auto P = Rest.find('?'); P != std::string::npos) {
    FParams = Rest.substr(P + 1);
    Rest.erase(P);
  }
  if (auto P = Rest.find("://"); P != std::string::npos) {
    FProtocol = Rest.substr(0, P);
    Rest.erase(0, P + 3);
    const auto Slash = Rest.find('/');
    std::string Authority = Rest.substr(0, Slash);
    Rest = Slash == std::string::npos ? "/" : Rest.substr(Slash);
    if (auto At = Authority.rfind('@'); At != std::string::npos) {
      const std::string UserInfo = Authority.substr(0, At);
      Authority.erase(0, At + 1);
      const auto Colon = UserInfo.find(':');
      FUsername = UserInfo.substr(0, Colon);
      if (Colon != std::string::npos) FPassword = UserInfo.substr(Colon + 1);
    }
    if (!Authority.empty() && Authority[0] == '[') {
      const auto Close = Authority.find(']');
      FHost = Authority.substr(1, Close == std::string::npos ? std::string::npos : Close - 1);
      if (Close != std::string::npos && Close + 1 < Authority.size() && Authority[Close + 1] == ':')
        FPort = Authority.substr(Close + 2);
    } else {
      const auto Colon = Authority.rfind(':');
      FHost = Authority.substr(0, Colon);
      if (Colon != std::string::npos) FPort = Authority.substr(Colon + 1);
    }
  }
  const auto LastSlash = Rest.rfind('/');
  if (LastSlash == std::string::npos) {
    FDocument = Rest;
  } else {
    FPath = Rest.substr(0, LastSlash + 1);
    FDocument = Rest.substr(LastSlash + 1);
  }
}

std::string TIdURI::PathEncode(const std::string& S) { return PercentEncode(S, "/!$&'()*+,;=:@"); }

std::string TIdURI::ParamsEncode(const std::string& S) { return PercentEncode(S, "&=?/:@!$'()*+,;"); }

std::string TIdURI::URLEncodeComponent(const std::string& S) { return PercentEncode(S, ""); }

std::string TIdURI::URLDecode(const std::string& S, bool PlusAsSpace) { return PercentDecode(S, PlusAsSpace); }

} // namespace klv
