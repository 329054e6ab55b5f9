#include "http/klvHTTP_API.h"

#include <algorithm>
#include <limits>

namespace klv {

TklvHTTPAPI_client::TklvHTTPAPI_client(TComponent* AOwner) : TklvHTTPComponentClient_Base(AOwner) {
  TLSOptions().SetVersion(tls1_2);
}

TklvHTTPAPI_client::~TklvHTTPAPI_client() = default;

std::string TklvHTTPAPI_client::PostSSE(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders,
                                        TIdMultiPartFormDataStream* aMultipartFormData,
                                        const TklvHTTPSSEEventEvent& aOnEvent) {
  return DoPostSSE(aURL, aBody, aHeaders, aMultipartFormData, aOnEvent);
}

TklvIdHTTPTLS_Options& TklvHTTPAPI_client::TLSOptions() {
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

void TklvHTTPAPI_client::SetKeepConnections(bool V) {
  FKeepConnections = V;
  if (V) return;
  std::lock_guard L(FKeptLock);
  FKept.reset();
}

bool TklvHTTPAPI_client::KeepsConnection(const std::string&) const { return FKeepConnections; }

void TklvHTTPAPI_client::ApplyCallSettings(TklvIdHTTP& HTTP, const TStringList* aHeaders) {
  HTTP.SetTLSOptions(TLSOptions());
  if (HTTP.Log() != FLog || HTTP.LogOptions().FileName() != FLogFileName) {
    HTTP.SetLog(false); // a writer of another file is let go
    HTTP.SetLog(FLog);
    HTTP.LogOptions().SetFileName(FLogFileName);
  }
  HTTP.SetStallTimeout(FStallTimeout);
  HTTP.SetStallMinBytes(FStallMinBytes);
  HTTP.SetTotalTimeout(FTotalTimeout);
  HTTP.SetMaxReplySize(FMaxReplySize);
  HTTP.SetRaiseOnNon2xx(FRaiseOnNon2xx);
  HTTP.SetOfferHTTP2(FOfferHTTP2);
  HTTP.OnIdle = OnIdle;
  HTTP.OnSSEEvent = nullptr;
  HTTP.OnSSEMessage = nullptr;
  // A kept client starts each call with the request lines of a fresh one.
  const TIdHTTPRequest Fresh;
  HTTP.Request().SetAccept(Fresh.Accept());
  HTTP.Request().SetContentType(Fresh.ContentType());
  HTTP.Request().SetCacheControl(Fresh.CacheControl());
  HTTP.Request().CustomHeaders().Clear();
  if (aHeaders) {
    // A line break inside a line would make further header lines of it on the wire.
    for (const auto& Line : *aHeaders) CheckHeaderLine(Line);
    HTTP.Request().CustomHeaders().SetText(aHeaders->Text());
  }
}

std::unique_ptr<TklvIdHTTP> TklvHTTPAPI_client::CreateHTTPClient(const TStringList* aHeaders) {
  auto HTTP = std::make_unique<TklvIdHTTP>();
  ApplyCallSettings(*HTTP, aHeaders);
  return HTTP;
}

std::string TklvHTTPAPI_client::Execute(const TStringList* aHeaders,
                                        const std::function<std::string(TklvIdHTTP&)>& Request, bool aKeep) {
  std::unique_ptr<TklvIdHTTP> Kept;
  if (aKeep) {
    std::lock_guard L(FKeptLock);
    Kept = std::move(FKept);
  }
  // The kept client goes back for the next call however this one ends (a connection left in an
  // unknown state is closed by the transport itself).
  struct TGiveBack {
    TklvHTTPAPI_client& Owner;
    std::unique_ptr<TklvIdHTTP>& HTTP;
    bool Keep;
    ~TGiveBack() {
      if (!Keep || !HTTP) return;
      std::lock_guard L(Owner.FKeptLock);
      if (!Owner.FKept) Owner.FKept = std::move(HTTP);
    }
  };
  try {
    std::unique_ptr<TklvIdHTTP> HTTP;
    TGiveBack GiveBack{*this, HTTP, aKeep};
    if (Kept) {
      ApplyCallSettings(*Kept, aHeaders);
      HTTP = std::move(Kept);
    } else {
      HTTP = CreateHTTPClient(aHeaders);
    }
    return Request(*HTTP);
  } catch (EIdHTTPProtocolException& E) {
    E.SetMessage(E.Message() + ". " + E.ErrorMessage());
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, E);
    return "";
  } catch (Exception& E) {
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, E);
    return "";
  }
}

int TklvHTTPAPI_client::UploadTotalTimeout(int64_t Bytes) {
  const int64_t ms = 60000 + (Bytes < 0 ? 0 : Bytes) / (100 * 1024) * 1000;
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

namespace {

// A form upload without a limit of the caller's may take a time that grows with its size, and no
// more: a peer that keeps it waiting cannot hold the call for ever.
void LimitUpload(TklvIdHTTP& HTTP, TIdMultiPartFormDataStream& Form) {
  if (HTTP.TotalTimeout() == 0) HTTP.SetTotalTimeout(TklvHTTPAPI_client::UploadTotalTimeout(Form.Size()));
}

} // namespace

std::string TklvHTTPAPI_client::DoGet(const std::string& aURL, const TStringList* aHeaders) {
  return Execute(aHeaders, [&](TklvIdHTTP& HTTP) { return HTTP.Get(aURL); }, KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoPost(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders,
                                       TIdMultiPartFormDataStream* aMultipartFormData) {
  return Execute(aHeaders, [&](TklvIdHTTP& HTTP) {
    if (aMultipartFormData) {
      LimitUpload(HTTP, *aMultipartFormData);
      return HTTP.Post(aURL, *aMultipartFormData);
    }
    TStringStream Body(aBody);
    TMemoryStream Reply;
    HTTP.Post(aURL, Body, Reply);
    return Reply.Bytes(); // UTF-8 whatever the reply's Content-Type says
  }, KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoDelete(const std::string& aURL, const TStringList* aHeader, const std::string& aBody) {
  return Execute(aHeader, [&](TklvIdHTTP& HTTP) {
    if (aBody.empty()) return HTTP.Delete(aURL);
    TStringStream Body(aBody);
    return HTTP.Delete(aURL, Body);
  }, KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoPatch(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return Execute(aHeaders, [&](TklvIdHTTP& HTTP) {
    TStringStream Body(aBody);
    return HTTP.Patch(aURL, Body);
  }, KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoPut(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return Execute(aHeaders, [&](TklvIdHTTP& HTTP) {
    TStringStream Body(aBody);
    return HTTP.Put(aURL, Body);
  }, KeepsConnection(aURL));
}

std::string TklvHTTPAPI_client::DoPostSSE(const std::string& aURL, const std::string& aBody,
                                          const TStringList* aHeaders,
                                          TIdMultiPartFormDataStream* aMultipartFormData,
                                          const TklvHTTPSSEEventEvent& aOnEvent) {
  return Execute(aHeaders, [&](TklvIdHTTP& HTTP) {
    HTTP.OnSSEEvent = aOnEvent;
    if (aMultipartFormData) {
      LimitUpload(HTTP, *aMultipartFormData);
      return HTTP.PostSSE(aURL, *aMultipartFormData);
    }
    TStringStream Body(aBody);
    return HTTP.PostSSE(aURL, Body);
  }, KeepsConnection(aURL));
}

} // namespace klv
