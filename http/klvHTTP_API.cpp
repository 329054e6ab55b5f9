/*
 * Implements TklvHTTPAPI_client: each public verb forwards to its virtual Do method, which wraps
 * the actual request in a lambda and passes it to Execute. Execute takes the kept client out of
 * FKept under FKeptLock when aKeep is set, or otherwise builds one through CreateHTTPClient.
 * ApplyCallSettings then copies the TLS, log, limit and header settings onto that client before
 * the lambda runs. A scope guard hands a kept client back to FKept however the call ends. Errors
 * are rethrown, or passed to OnHTTPAPIException, in which case the verb returns an empty string.
 */
#include "http/klvHTTP_API.h"

#include <algorithm>
#include <limits>

namespace klv {

TklvHTTPAPI_client::TklvHTTPAPI_client(TComponent* aOwner) : TklvHTTPComponentClient_Base(aOwner) {
  // Setting the version here creates the TLS options at construction, so every call copies options
  // that already hold TLS 1.2.
  TLSOptions().SetVersion(tls1_2);
}

TklvHTTPAPI_client::~TklvHTTPAPI_client() = default;

std::string TklvHTTPAPI_client::PostSSE(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders,
                                        TIdMultiPartFormDataStream* aMultipartFormData,
                                        const TklvHTTPSSEEventEvent& aOnEvent) {
  return DoPostSSE(aURL, aBody, aHeaders, aMultipartFormData, aOnEvent);
}

TklvIdHTTPTLS_Options& TklvHTTPAPI_client::TLSOptions() {
  // Created on first use. Every reader, ApplyCallSettings included, goes through this method, so
  // the pointer is never dereferenced while empty.
  if (!FTLSOptions) FTLSOptions = std::make_unique<TklvIdHTTPTLS_Options>();
  return *FTLSOptions;
}

std::string TklvHTTPAPI_client::Get(const std::string& aURL, const TStringList* aHeaders) {
  return DoGet(aURL, aHeaders);
}

std::string TklvHTTPAPI_client::Post(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders,
                                     TIdMultiPartFormDataStream* aMultipartFormData) {
  return DoPost(aURL, aBody, aHeaders, aMultipartFormData);
}

std::string TklvHTTPAPI_client::Delete(const std::string& aURL, const TStringList* aHeader, const std::string& aBody) {
  return DoDelete(aURL, aHeader, aBody);
}

std::string TklvHTTPAPI_client::Patch(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return DoPatch(aURL, aBody, aHeaders);
}

std::string TklvHTTPAPI_client::Put(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return DoPut(aURL, aBody, aHeaders);
}

void TklvHTTPAPI_client::SetKeepConnections(bool v) {
  FKeepConnections = v;
  // Turning keeping on only sets the flag; the first kept call builds the client, and the guard in
  // Execute stores it.
  if (v) return;
  // Turning it off drops the idle kept client under the lock.
  std::lock_guard l(FKeptLock);
  FKept.reset();
}

bool TklvHTTPAPI_client::KeepsConnection(const std::string&) const { return FKeepConnections; }

void TklvHTTPAPI_client::ApplyCallSettings(TklvIdHTTP& http, const TStringList* aHeaders) {
  http.SetTLSOptions(TLSOptions());
  // The log is reset only when its on/off state or its file differs, so a kept client keeps its
  // log writer across calls whose settings are unchanged.
  if (http.Log() != FLog || http.LogOptions().FileName() != FLogFileName) {
    http.SetLog(false); // a writer of another file is let go
    http.SetLog(FLog);
    http.LogOptions().SetFileName(FLogFileName);
  }
  http.SetStallTimeout(FStallTimeout);
  http.SetStallMinBytes(FStallMinBytes);
  http.SetTotalTimeout(FTotalTimeout);
  http.SetMaxReplySize(FMaxReplySize);
  http.SetRaiseOnNon2xx(FRaiseOnNon2xx);
  http.SetOfferHTTP2(FOfferHTTP2);
  http.OnIdle = OnIdle;
  // Clearing the handlers keeps a reused client from calling the handler of an earlier PostSSE;
  // DoPostSSE sets its own inside the request.
  http.OnSSEEvent = nullptr;
  http.OnSSEMessage = nullptr;
  // A kept client starts each call with the request lines of a fresh one.
  const TIdHTTPRequest fresh;
  http.Request().SetAccept(fresh.Accept());
  http.Request().SetContentType(fresh.ContentType());
  http.Request().SetCacheControl(fresh.CacheControl());
  // Custom header lines left by an earlier call on a kept client are dropped before this call's
  // lines are added.
  http.Request().CustomHeaders().Clear();
  if (aHeaders) {
    // A line break inside a line would make further header lines of it on the wire.
    for (const auto& line : *aHeaders) CheckHeaderLine(line);
    http.Request().CustomHeaders().SetText(aHeaders->Text());
  }
}

std::unique_ptr<TklvIdHTTP> TklvHTTPAPI_client::CreateHTTPClient(const TStringList* aHeaders) {
  auto http = std::make_unique<TklvIdHTTP>();
  ApplyCallSettings(*http, aHeaders);
  return http;
}

std::string TklvHTTPAPI_client::Execute(const TStringList* aHeaders,
                                        const std::function<std::string(TklvIdHTTP&)>& request, bool aKeep) {
  // Moving the client out leaves FKept empty, so a concurrent call on another thread finds nothing
  // there and builds a fresh client.
  std::unique_ptr<TklvIdHTTP> aKept;
  if (aKeep) {
    std::lock_guard l(FKeptLock);
    aKept = std::move(FKept);
  }
  // The kept client goes back for the next call however this one ends (a connection left in an
  // unknown state is closed by the transport itself).
  struct TGiveBack {
    TklvHTTPAPI_client& Owner;
    std::unique_ptr<TklvIdHTTP>& HTTP;
    bool Keep;
    // Runs when the try block's scope ends, on return and on exception alike. If another call has
    // already refilled FKept, this client is not stored and is destroyed along with http.
    ~TGiveBack() {
      if (!Keep || !HTTP) return;
      std::lock_guard l(Owner.FKeptLock);
      if (!Owner.FKept) Owner.FKept = std::move(HTTP);
    }
  };
  try {
    std::unique_ptr<TklvIdHTTP> http;
    // Declared after http, so it is destroyed first and can still move the client into FKept
    // before http's destructor would delete it.
    TGiveBack giveBack{*this, http, aKeep};
    if (aKept) {
      // A reused client gets the current settings again, because they may have changed since its
      // last call.
      ApplyCallSettings(*aKept, aHeaders);
      http = std::move(aKept);
    } else {
      http = CreateHTTPClient(aHeaders);
    }
    return request(*http);
  } catch (EIdHTTPProtocolException& e) {
    // The error text is appended to the message before it is rethrown or handed on, so a message M
    // and error text E become "M. E".
    e.SetMessage(e.Message() + ". " + e.ErrorMessage());
    // With no handler assigned the exception goes on to the caller; with one, the verb returns an
    // empty string.
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, e);
    return "";
  } catch (Exception& e) {
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, e);
    return "";
  }
}

int TklvHTTPAPI_client::UploadTotalTimeout(int64_t bytes) {
  // Integer division rounds down to whole 100 KB steps. For example, 1048576 bytes gives 1048576 /
  // 102400 = 10, so 60000 + 10000 = 70000 ms. A negative size counts as 0, giving 60000 ms.
  const int64_t ms = 60000 + (bytes < 0 ? 0 : bytes) / (100 * 1024) * 1000;
  // Clamped so that a huge size cannot overflow int.
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

namespace {

// A form upload without a limit of the caller's may take a time that grows with its size, and no
// more: a peer that keeps it waiting cannot hold the call for ever.
void LimitUpload(TklvIdHTTP& http, TIdMultiPartFormDataStream& form) {
  // Only a limit of 0 (none) is replaced. ApplyCallSettings resets TotalTimeout on every call, so
  // this upload limit does not carry over to a kept client's next call.
  if (http.TotalTimeout() == 0) http.SetTotalTimeout(TklvHTTPAPI_client::UploadTotalTimeout(form.Size()));
}

} // namespace

std::string TklvHTTPAPI_client::DoGet(const std::string& aURL, const TStringList* aHeaders) {
  // KeepsConnection is asked on each call, with the URL, so a derived client can decide per
  // address.
  return Execute(
      aHeaders, [&](TklvIdHTTP& http) { return http.Get(aURL); }, KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoPost(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders,
                                       TIdMultiPartFormDataStream* aMultipartFormData) {
  return Execute(
      aHeaders,
      [&](TklvIdHTTP& http) {
        // When a form is given, it takes precedence and aBody is ignored.
        if (aMultipartFormData) {
          LimitUpload(http, *aMultipartFormData);
          return http.Post(aURL, *aMultipartFormData);
        }
        TStringStream body(aBody);
        TMemoryStream reply;
        http.Post(aURL, body, reply);
        return reply.Bytes(); // UTF-8 whatever the reply's Content-Type says
      },
      KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoDelete(const std::string& aURL, const TStringList* aHeader,
                                         const std::string& aBody) {
  return Execute(
      aHeader,
      [&](TklvIdHTTP& http) {
        // An empty aBody sends DELETE with no body at all.
        if (aBody.empty()) return http.Delete(aURL);
        TStringStream body(aBody);
        return http.Delete(aURL, body);
      },
      KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoPatch(const std::string& aURL, const std::string& aBody,
                                        const TStringList* aHeaders) {
  return Execute(
      aHeaders,
      [&](TklvIdHTTP& http) {
        TStringStream body(aBody);
        return http.Patch(aURL, body);
      },
      KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoPut(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return Execute(
      aHeaders,
      [&](TklvIdHTTP& http) {
        TStringStream body(aBody);
        return http.Put(aURL, body);
      },
      KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoPostSSE(const std::string& aURL, const std::string& aBody,
                                          const TStringList* aHeaders, TIdMultiPartFormDataStream* aMultipartFormData,
                                          const TklvHTTPSSEEventEvent& aOnEvent) {
  return Execute(
      aHeaders,
      [&](TklvIdHTTP& http) {
        // Set inside the request because ApplyCallSettings clears the handler before each call.
        http.OnSSEEvent = aOnEvent;
        if (aMultipartFormData) {
          LimitUpload(http, *aMultipartFormData);
          return http.PostSSE(aURL, *aMultipartFormData);
        }
        TStringStream body(aBody);
        return http.PostSSE(aURL, body);
      },
      KeepsConnection(aURL));
}

} // namespace klv
