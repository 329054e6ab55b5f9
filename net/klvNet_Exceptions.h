// Errors of the network layer. Every one derives from klv::Exception, so callers that handle
// "any error of the library" (the HTTP API client's OnHTTPAPIException) see them all.
#pragma once

#include <string>

#include "base/klvSysUtils.h"

namespace klv {

// Base of every network error (connection refused, host not found, TLS failure, broken reply).
class EIdException : public Exception {
public:
  using Exception::Exception;
};

// The connection could not be made or broke off (refused, reset, unknown host, no route).
class EIdSocketError : public EIdException {
public:
  using EIdException::EIdException;
};

// The connection moved no byte for the stall time, or the request ran past its time limit.
class EIdReadTimeout : public EIdSocketError {
public:
  using EIdSocketError::EIdSocketError;
};

// The reply body (or error body) grew past the maximum reply size.
class EIdReplyTooLarge : public EIdException {
public:
  using EIdException::EIdException;
};

// The peer's reply was not a well-formed HTTP reply.
class EIdHTTPProtocolError : public EIdException {
public:
  using EIdException::EIdException;
};

// The TLS handshake or the certificate check failed.
class EIdTLSError : public EIdException {
public:
  using EIdException::EIdException;
};

// A header name or value holds a carriage return, line feed or NUL character, which would end
// the header line early and let the rest pass for further header lines. Raised before anything
// is sent.
class EIdInvalidHeader : public EIdException {
public:
  using EIdException::EIdException;
};

// Raised when a connection is closed on purpose during a transfer (a cancelled event stream);
// callers that closed it swallow it.
class EIdSilentException : public EIdException {
public:
  using EIdException::EIdException;
};

// The OpenSSL libraries could not be loaded. Message: "Could not load SSL library."
class EIdOSSLCouldNotLoadSSLLibrary : public EIdException {
public:
  using EIdException::EIdException;
};

// A reply with an error status (4xx, 5xx). Message: the status line ("HTTP/1.1 404 Not Found");
// ErrorCode: the status code; ErrorMessage: the reply body, one character per byte.
class EIdHTTPProtocolException : public EIdException {
public:
  EIdHTTPProtocolException(int aErrorCode, std::string aMessage, std::string aErrorMessage)
      : EIdException(std::move(aMessage)), FErrorCode(aErrorCode), FErrorMessage(std::move(aErrorMessage)) {}

  int ErrorCode() const noexcept { return FErrorCode; }
  const std::string& ErrorMessage() const noexcept { return FErrorMessage; }
  // The reply's Retry-After in seconds (a 429 or 503 asks the client to wait); -1 when it gave
  // none or gave a date.
  int RetryAfter() const noexcept { return FRetryAfter; }
  void SetRetryAfter(int seconds) noexcept { FRetryAfter = seconds; }

private:
  int FErrorCode;
  std::string FErrorMessage;
  int FRetryAfter = -1;
};

} // namespace klv
