// TklvHTTPAPI_client: five blocking verbs that each take a URL, a body and header lines and
// return the reply body as text. By default every call uses a fresh TklvIdHTTP with the client's
// TLS and log settings, so nothing (connection, cookie, TLS session) is shared between calls;
// with KeepConnections the calls share one kept client instead (see there).
//
// Errors: a reply with status 4xx/5xx raises EIdHTTPProtocolException whose message is the status
// line, ". " and the reply body. When OnHTTPAPIException is assigned, it receives that error (or
// any other klv::Exception of the call) and the verb returns an empty string instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/klvHTTP_Classes.h"
#include "http/klvHTTP_Client.h"
#include "net/klvNet_MultipartFormData.h"

namespace klv {

using TklvHTTPAPIExceptionEvent = std::function<void(TObject* sender, Exception& e)>;

class TklvHTTPAPI_client : public TklvHTTPComponentClient_Base {
public:
  // TLSOptions.Version starts at tls1_2 (the lowest version allowed: TLS 1.2 and 1.3).
  explicit TklvHTTPAPI_client(TComponent* aOwner = nullptr);
  ~TklvHTTPAPI_client() override;

  // Header lines are "Name: Value"; aHeaders may be null.
  // GET; the reply is decoded by the charset its Content-Type names (none: bytes unchanged).
  std::string Get(const std::string& aURL, const TStringList* aHeaders);
  // POST; with aMultipartFormData its body is sent (aBody unused), else aBody as UTF-8 with the
  // content type the header lines name. Multipart replies decode as GET; text replies as UTF-8.
  std::string Post(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders,
                   TIdMultiPartFormDataStream* aMultipartFormData = nullptr);
  // DELETE; a body only when aBody is not empty.
  std::string Delete(const std::string& aURL, const TStringList* aHeader, const std::string& aBody = "");
  std::string Patch(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders);
  std::string Put(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders);
  // POST (its body as Post sends it) whose reply is a stream of Server-Sent Events: each complete
  // event reaches aOnEvent as it arrives, on the calling thread, and the call returns an empty
  // string when the stream ends or aOnEvent sets Cancel. A reply of another Content-Type is not
  // read as events but returned whole, bytes unchanged. Errors as for Post; an exception raised by
  // aOnEvent ends the call and is treated like them.
  std::string PostSSE(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders,
                      TIdMultiPartFormDataStream* aMultipartFormData, const TklvHTTPSSEEventEvent& aOnEvent);

  TklvIdHTTPTLS_Options& TLSOptions();
  void SetTLSOptions(const TklvIdHTTPTLS_Options& v) { TLSOptions().Assign(v); }

  // Limits of every call, applied to its HTTP client (see TIdHTTP): milliseconds without a
  // byte moving (default 60000; 0: wait forever), milliseconds for the whole call (default 0:
  // none), most bytes of a reply or error body (default 0: no limit).
  // The least bytes a moving connection must move within a StallTimeout (default 1024).
  // A call that uploads a form (a recording to translate) has, without a TotalTimeout of the
  // caller's, a limit that grows with the form: UploadTotalTimeout of its size.
  int StallTimeout() const { return FStallTimeout; }
  void SetStallTimeout(int v) { FStallTimeout = v < 0 ? 0 : v; }
  int64_t StallMinBytes() const { return FStallMinBytes; }
  void SetStallMinBytes(int64_t v) { FStallMinBytes = v < 0 ? 0 : v; }
  int TotalTimeout() const { return FTotalTimeout; }
  void SetTotalTimeout(int v) { FTotalTimeout = v < 0 ? 0 : v; }
  // The default limit of an upload of Bytes: 60 s and 1 s per 100 KB, in milliseconds.
  static int UploadTotalTimeout(int64_t bytes);
  int64_t MaxReplySize() const { return FMaxReplySize; }
  void SetMaxReplySize(int64_t v) { FMaxReplySize = v < 0 ? 0 : v; }
  // Every status other than 2xx (a redirect too) raises like an error reply. Default false.
  bool RaiseOnNon2xx() const { return FRaiseOnNon2xx; }
  void SetRaiseOnNon2xx(bool v) { FRaiseOnNon2xx = v; }
  // Offer HTTP/2 on TLS connections (see TIdHTTP::OfferHTTP2). Default false.
  bool OfferHTTP2() const { return FOfferHTTP2; }
  void SetOfferHTTP2(bool v) { FOfferHTTP2 = v; }

  // Calls share one HTTP client whose connection is kept open between them (keep-alive) and whose
  // TLS session is resumed, so a call to the same server skips the connection's round trips.
  // Every call's settings (TLS, log, limits, header lines) still apply to it; a connection
  // verified with other authorities is not reused. A call made while another runs (from another
  // thread) uses a fresh client. Default false: a fresh client, a new connection, per call.
  bool KeepConnections() const { return FKeepConnections; }
  void SetKeepConnections(bool v);

  TklvHTTPAPIExceptionEvent OnHTTPAPIException;
  // Called on the calling thread about every 50 ms while a call's transfer runs; an exception it
  // raises ends the call at once (the connection is closed) and travels on to the caller. A
  // worker thread uses it to abandon a call when its work is cancelled.
  std::function<void()> OnIdle;

protected:
  virtual std::string DoGet(const std::string& aURL, const TStringList* aHeaders);
  virtual std::string DoPost(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders,
                             TIdMultiPartFormDataStream* aMultipartFormData);
  virtual std::string DoDelete(const std::string& aURL, const TStringList* aHeader, const std::string& aBody);
  virtual std::string DoPatch(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders);
  virtual std::string DoPut(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders);
  virtual std::string DoPostSSE(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders,
                                TIdMultiPartFormDataStream* aMultipartFormData, const TklvHTTPSSEEventEvent& aOnEvent);

  // Creates the HTTP client of one call with the TLS and log settings applied.
  virtual std::unique_ptr<TklvIdHTTP> CreateHTTPClient(const TStringList* aHeaders);
  // Whether the call to aURL uses the kept client; by default KeepConnections(). A derived
  // client may keep connections for some addresses and not for others.
  virtual bool KeepsConnection(const std::string& aURL) const;
  // Runs one call: Request performs it on a fresh client (on the kept one when aKeep); errors are
  // extended and handed to OnHTTPAPIException as described above.
  std::string Execute(const TStringList* aHeaders, const std::function<std::string(TklvIdHTTP&)>& request,
                      bool aKeep = false);

  // Write a raw traffic log of every call to FLogFileName (set by derived classes).
  bool FLog = false;
  std::string FLogFileName;

private:
  std::unique_ptr<TklvIdHTTPTLS_Options> FTLSOptions;
  int FStallTimeout = 60000;
  int64_t FStallMinBytes = 1024;
  int FTotalTimeout = 0;
  int64_t FMaxReplySize = 0;
  bool FRaiseOnNon2xx = false;
  bool FOfferHTTP2 = false;
  bool FKeepConnections = false;

  // Applies the client's settings and the call's header lines to an HTTP client.
  void ApplyCallSettings(TklvIdHTTP& http, const TStringList* aHeaders);
  std::mutex FKeptLock;
  std::unique_ptr<TklvIdHTTP> FKept; // the idle kept client; empty while a call uses it
};

} // namespace klv
