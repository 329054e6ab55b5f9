#include "http/klvHTTP_Classes.h"

namespace klv {

void TklvHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& TokenType, const std::string& Token,
                                                        const std::string& Data) {
  if (OnAuthToken) OnAuthToken(this, TokenType, Token, Data);
}

void TklvHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& Error,
                                                             const std::string& ErrorDescription,
                                                             const std::string& Data) {
  if (OnAuthTokenError) OnAuthTokenError(this, Error, ErrorDescription, Data);
}

} // namespace klv
