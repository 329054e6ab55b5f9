#include "net/klvNet_URI.h"

#include <cstring>

namespace klv {

namespace {

bool IsUnreserved(unsigned char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
         C == '.' || C == '_' || C == '~';
}

std::string Encode(const std::string& S, const char* Keep) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(S.size());
  for (unsigned char C : S) {
    if (IsUnreserved(C) || (C != 0 && std::strchr(Keep, C))) {
      Out += static_cast<char>(C);
    } else {
      Out += '%';
      Out += Hex[C >> 4];
      Out += Hex[C & 15];
    }
  }
  return Out;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

} // namespace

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

std::string TIdURI::PathEncode(const std::string& S) { return Encode(S, "/!$&'()*+,;=:@"); }

std::string TIdURI::ParamsEncode(const std::string& S) { return Encode(S, "&=?/:@!$'()*+,;"); }

std::string TIdURI::URLEncodeComponent(const std::string& S) { return Encode(S, ""); }

std::string TIdURI::URLDecode(const std::string& S, bool PlusAsSpace) {
  std::string Out;
  Out.reserve(S.size());
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '%' && I + 2 < S.size() + 0 && I + 2 <= S.size() - 1 + 0) {
      const int H = HexValue(S[I + 1]), L = HexValue(S[I + 2]);
      if (H >= 0 && L >= 0) {
        Out += static_cast<char>(H * 16 + L);
        I += 2;
        continue;
      }
    }
    Out += (PlusAsSpace && S[I] == '+') ? ' ' : S[I];
  }
  return Out;
}

} // namespace klv
