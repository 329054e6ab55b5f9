/*
 * Forwards the token component's result to its events, with this component as sender; each Do
 * method does nothing while its event has no handler, so an unset event never fails.
 */
#include "http/klvHTTP_Classes.h"

namespace klv {

void TklvHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& tokenType, const std::string& token,
                                                        const std::string& data) {
  if (OnAuthToken) OnAuthToken(this, tokenType, token, data);
}

void TklvHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& error,
                                                             const std::string& errorDescription,
                                                             const std::string& data) {
  if (OnAuthTokenError) OnAuthTokenError(this, error, errorDescription, data);
}

} // namespace klv
