#include "auth/klvHTTP_OAuth2_Client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/klvStrUtils.h"
#include "json/klvJSON.h"
#include "net/klvNet_URI.h"
#include "platform/klvOpenURL.h"

namespace klv {

namespace {

const char* const BrowserSuccessText = "The operation was successful, you can close your browser now.";
const char* const NotHTTPSText = "The token URL must use HTTPS; nothing was sent.";
const char* const SecretMask = "*****";

// A value of an application/x-www-form-urlencoded body.
std::string FormEncode(const std::string& s) { return PercentEncode(s, "", true); }

// A value of the authorization URL's query: what a query may hold stays readable, but "&", "="
// and "+" are encoded so that a value can never split or change the query.
std::string QueryValueEncode(const std::string& s) { return PercentEncode(s, "/:@!$'()*,;?", false); }

// The scope as GetScope encodes it, with the characters that a form body reads as separators
// ("&", "=", "+") encoded too.
std::string ScopeFormValue(const TklvHTTPOAuth_AuthorizationServer& server) {
  std::string out;
  for (char c : server.GetScope()) {
    if (c == '&') out += "%26";
    else if (c == '=') out += "%3D";
    else if (c == '+') out += "%2B";
    else out += c;
  }
  return out;
}

bool IsHTTPS(const std::string& url) { return StartsText(url, "https"); }

// Compares without an early exit, so the time taken tells nothing about where texts differ.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = static_cast<unsigned>(a.size() ^ b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// A member of a JSON object as text: strings decoded, other values as written, missing empty.
std::string MemberText(const TklvJSON& doc, const char* name) {
  const IklvObjectJSON node = doc.GetNode(name);
  if (!node || node->IsNull()) return {};
  const std::string raw = node->AsString();
  if (node->JSONType() != TklvJSONtype::klvJSONString) return raw;
  try {
    return UnescapeJSONString(raw);
  } catch (const Exception&) {
    return raw;
  }
}

// The reply text with the values of its token members masked, for error reports.
std::string MaskTokens(const std::string& text) {
  std::string out = text;
  for (const char* name : {"\"access_token\"", "\"refresh_token\"", "\"id_token\""}) {
    size_t at = 0;
    while ((at = out.find(name, at)) != std::string::npos) {
      size_t p = at + std::strlen(name);
      while (p < out.size() && std::isspace(static_cast<unsigned char>(out[p]))) ++p;
      if (p >= out.size() || out[p] != ':') {
        at = p;
        continue;
      }
      ++p;
      while (p < out.size() && std::isspace(static_cast<unsigned char>(out[p]))) ++p;
      if (p >= out.size() || out[p] != '"') {
        at = p;
        continue;
      }
      size_t end = p + 1;
      while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
      end = std::min(end, out.size());
      out.replace(p + 1, end - (p + 1), SecretMask);
      at = p + 1 + std::strlen(SecretMask);
    }
  }
  return out;
}

// A form body with the values of its secret fields masked, for the traffic log.
std::string MaskFormSecrets(const std::string& text) {
  std::string out = text;
  for (const char* name : {"code=", "client_secret=", "refresh_token=", "password=", "access_token="}) {
    const size_t len = std::strlen(name);
    size_t at = 0;
    while ((at = out.find(name, at)) != std::string::npos) {
      if (at > 0 && out[at - 1] != '&' && out[at - 1] != '\n' && out[at - 1] != '?') {
        at += len;
        continue;
      }
      const size_t start = at + len;
      const size_t end = std::min(out.find_first_of("&\r\n", start), out.size());
      out.replace(start, end - start, SecretMask);
      at = start + std::strlen(SecretMask);
    }
  }
  return out;
}

// The traffic log of the token requests: the secrets sent and received are masked. Each run of
// one direction arrives whole and is masked before it is cut into entries of at most 64 KiB, so
// no secret is ever split between two entries with only its first part masked.
class TklvOAuth2LogFile : public TklvIdLogFileClient {
public:
  void Send(const std::string& bytes) override { Write(MaskFormSecrets(bytes), true); }
  void Receive(const std::string& bytes) override { Write(MaskTokens(bytes), false); }
  bool WantsWholeRuns() const override { return true; }

private:
  void Write(const std::string& masked, bool sent) {
    constexpr size_t entry = 65536;
    for (size_t at = 0; at < masked.size(); at += entry) {
      const std::string piece = masked.substr(at, entry);
      if (sent) TklvIdLogFileClient::Send(piece);
      else TklvIdLogFileClient::Receive(piece);
    }
  }
};

class TklvOAuth2IdHTTP : public TklvIdHTTP {
protected:
  std::unique_ptr<TklvIdLogFileClient> CreateLogWriter() override { return std::make_unique<TklvOAuth2LogFile>(); }
};

// Parameter lines with the authorization code masked, for error reports.
std::string MaskCode(const TStringList& params) {
  TStringList copy;
  for (const std::string& line : params)
    copy.Add(line.rfind("code=", 0) == 0 ? std::string("code=") + SecretMask : line);
  return copy.Text();
}

int ExpiresInValue(const std::string& text) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == 0) return 0;
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  } catch (...) {
    return 0;
  }
}

struct TTokenResponse {
  std::string AccessToken, TokenType, ExpiresIn, RefreshToken, Scope;
};

TTokenResponse ReadTokenResponse(const std::string& body) {
  TklvJSON doc(body);
  return {MemberText(doc, "access_token"), MemberText(doc, "token_type"), MemberText(doc, "expires_in"),
          MemberText(doc, "refresh_token"), MemberText(doc, "scope")};
}

// The path the redirect listener serves: that of the redirect URL, "/" when it names none.
std::string RedirectPath(const std::string& url) {
  const TIdURI u(url);
  const std::string path = TIdURI::URLDecode(u.Path() + u.Document());
  return path.empty() ? std::string("/") : path;
}

// The refresh timer thread's tick, while it runs: which component and which generation of
// timers it serves (a Stop in the meantime makes the tick's results stale).
thread_local const void* tTickOwner = nullptr;
thread_local uint64_t tTickGeneration = 0;

} // namespace

// ---- TklvHTTPOAuth2_Options ----

void TklvHTTPOAuth2_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTPOAuth2_Options*>(&source)) {
    TklvHTTPOAuth2_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

std::string TklvHTTPOAuth2_Options::State() const {
  std::lock_guard l(FStateLock);
  if (FState.empty()) {
    std::random_device random;
    unsigned char bytes[16];
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // variant 1
    FState = HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), THexCase::hcUpper);
  }
  return FState;
}

void TklvHTTPOAuth2_Options::SetState(std::string v) {
  std::lock_guard l(FStateLock);
  FState = std::move(v);
}

// ---- TklvHTTPClient_Options ----

void TklvHTTPClient_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTPClient_Options*>(&source)) {
    TklvHTTPClient_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

// ---- TklvHTTPComponentClient_OAuth2 ----

// What a refresh timer's handlers reach the component through. The component clears Owner when
// it goes away; a timer still finishing its last tick then finds nobody to call.
struct TklvHTTPComponentClient_OAuth2::TTimerLink {
  std::mutex Lock;
  std::condition_variable Idle;
  TklvHTTPComponentClient_OAuth2* Owner = nullptr;
  int Running = 0;
};

TklvHTTPComponentClient_OAuth2::TklvHTTPComponentClient_OAuth2(TComponent* aOwner)
    : TklvHTTPComponentClient_OAuth(aOwner),
      FTimerLink(std::make_shared<TTimerLink>()),
      FOAuth2Options(std::make_unique<TklvHTTPOAuth2_Options>()),
      FHTTPClientOptions(std::make_unique<TklvHTTPClient_Options>()) {
  FTimerLink->Owner = this;
}

TklvHTTPComponentClient_OAuth2::~TklvHTTPComponentClient_OAuth2() {
  {
    // Wait for a running tick to finish, unless this is that tick.
    std::unique_lock l(FTimerLink->Lock);
    FTimerLink->Owner = nullptr;
    if (tTickOwner != this) FTimerLink->Idle.wait(l, [&] { return FTimerLink->Running == 0; });
  }
  // The listener calls into this object: stop it while the object is whole.
  StopHTTPServer();
  DisableTimer();
}

std::unique_ptr<TklvIdHTTP> TklvHTTPComponentClient_OAuth2::CreateHTTPClient() {
  std::unique_ptr<TklvIdHTTP> http = std::make_unique<TklvOAuth2IdHTTP>();
  const auto& o = *FOAuth2Options;
  if (!o.Username().empty()) {
    http->Request().SetBasicAuthentication(true);
    http->Request().SetUsername(o.Username());
    http->Request().SetPassword(o.Password());
  }
  http->Request().SetAccept("application/json");
  http->Request().SetContentType("application/x-www-form-urlencoded");
  http->SetTLSOptions(FHTTPClientOptions->TLSOptions());
  if (!FHTTPClientOptions->LogOptions().FileName().empty()) {
    http->LogOptions().SetFileName(FHTTPClientOptions->LogOptions().FileName());
    http->SetLog(true);
  }
  return http;
}

void TklvHTTPComponentClient_OAuth2::Start() { DoStartGrant(); }

void TklvHTTPComponentClient_OAuth2::DoStartGrant() {
  {
    std::lock_guard l(FLock);
    FRefreshToken.clear();
  }
  try {
    if (FOAuth2Options->GrantType() == auth2Code) {
      StartHTTPServer();
      DoAuthorizationRequest();
    } else {
      // No redirect comes with this grant, so no listener is started for it.
      std::string response, browserText;
      int status = 0;
      RequestAccessToken("", response, browserText, status);
    }
  } catch (...) {
    StopHTTPServer();
    throw;
  }
}

void TklvHTTPComponentClient_OAuth2::Stop() {
  StopHTTPServer();
  {
    std::lock_guard l(FLock);
    ++FGeneration;
  }
  DisableTimer();
}

std::string TklvHTTPComponentClient_OAuth2::GetAuthorizationURL() {
  const auto& o = *FOAuth2Options;
  std::string query = "response_type=code";
  if (!o.ClientId().empty()) query += "&client_id=" + QueryValueEncode(o.ClientId());
  const std::string redirect = LocalServerOptions().GetURL();
  if (!redirect.empty()) query += "&redirect_uri=" + QueryValueEncode(redirect);
  query += "&scope=" + QueryValueEncode(AuthorizationServerOptions().GetScopeUnEncoded());
  query += "&state=" + QueryValueEncode(o.State());
  const std::string& authUrl = AuthorizationServerOptions().AuthURL();
  return authUrl + (authUrl.find('?') == std::string::npos ? "?" : "&") + query;
}

void TklvHTTPComponentClient_OAuth2::DoAuthorizationRequest() {
  if (AuthorizationServerOptions().AuthURL().empty()) throw Exception("Authentication URL must not be empty.");
  if (AuthorizationServerOptions().TokenURL().empty()) throw Exception("Token URL must not be empty.");
  if (FOAuth2Options->ClientId().empty()) throw Exception("Client ID must not be empty.");
  FOAuth2Options->SetState("");
  std::string url = GetAuthorizationURL();
  if (!DoBeforeAuthorizeCode(url)) return;
  if (!OpenURL(url)) throw Exception("WebBrowser cannot be opened.");
}

void TklvHTTPComponentClient_OAuth2::OnCommandGetEvent(TObject*, TIdHTTPRequestInfo& aRequestInfo,
                                                       TIdHTTPResponseInfo& aResponseInfo) {
  if (aRequestInfo.Document() == "/favicon.ico" ||
      aRequestInfo.Document() != RedirectPath(LocalServerOptions().GetURL())) {
    aResponseInfo.SetResponseNo(404);
    return;
  }
  // The browser comes back with a GET; the listener hands a HEAD here too, and that is no redirect.
  if (aRequestInfo.Command() != "GET") {
    aResponseInfo.SetResponseNo(405);
    return;
  }
  std::string aCode, aState, aScope, aError, errorDescription, errorUri;
  const TStringList& params = aRequestInfo.Params();
  for (int i = 0; i < params.Count(); ++i) {
    const std::string name = params.Names(i);
    const std::string value = params.ValueFromIndex(i);
    if (name == "code") aCode = value;
    else if (name == "state") aState = value;
    else if (name == "scope") aScope = value;
    else if (name == "error") aError = value;
    else if (name == "error_description") errorDescription = value;
    else if (name == "error_uri") errorUri = value;
  }

  const std::string aExpected = FOAuth2Options->State();
  if (!ConstantTimeEquals(aState, aExpected)) {
    // The expected state never goes into the report: handlers log and show it, and whoever
    // learns it could answer for the browser.
    DoErrorAuthorizeCode(aError, "State Value " + aState + " does not match the request.", errorUri, aState,
                         MaskCode(params));
    StopHTTPServer();
    aResponseInfo.SetResponseNo(500);
    aResponseInfo.SetContentText("The authorization response does not belong to this request.");
    return;
  }
  // The state is good for one redirect: the first that carries it takes it, so a second one (a
  // replay, a reload, a request racing the first) can neither start another token request nor
  // replace the token. The flow it belonged to has ended: nothing is reported.
  {
    std::lock_guard l(FLock);
    if (FUsedState == aExpected) {
      aResponseInfo.SetResponseNo(400);
      aResponseInfo.SetContentText("This authorization response has been used already.");
      return;
    }
    FUsedState = aExpected;
  }
  // Whatever the redirect brought, it ends the wait: the listener stops taking requests.
  StopHTTPServer();
  if (!aError.empty()) {
    DoErrorAuthorizeCode(aError, errorDescription, errorUri, aState, MaskCode(params));
    aResponseInfo.SetContentText("The authorization was not granted. You can close your browser now.");
    return;
  }
  // Without a code there is nothing to exchange; an empty code would ask for the client
  // credentials grant instead and send the client secret on behalf of whoever called.
  if (aCode.empty()) {
    DoErrorAuthorizeCode("invalid_request", "The authorization response carries no code.", errorUri, aState,
                         MaskCode(params));
    aResponseInfo.SetResponseNo(400);
    aResponseInfo.SetContentText("The authorization response carries no code.");
    return;
  }
  DoAfterAuthorizeCode(aCode, aState, aScope, params.Text());
  std::string response, browserText;
  int status = 0;
  RequestAccessToken(aCode, response, browserText, status);
  if (status <= 0) status = 200; // the token request was taken over by a handler
  DoHTTPResponse(status, browserText);
  aResponseInfo.SetResponseNo(status);
  aResponseInfo.SetContentText(browserText);
}

bool TklvHTTPComponentClient_OAuth2::RequestAccessToken(const std::string& aCode, std::string& aResponse,
                                                        std::string& aBrowserText, int& aStatus) {
  const auto& o = *FOAuth2Options;
  std::string params;
  auto add = [&](const char* name, const std::string& value) {
    if (!params.empty()) params += '&';
    params += name;
    params += '=';
    params += value;
  };
  if (!aCode.empty()) {
    add("grant_type", "authorization_code");
    add("code", FormEncode(aCode));
  } else {
    add("grant_type", "client_credentials");
    add("scope", ScopeFormValue(AuthorizationServerOptions()));
  }
  const std::string redirect = LocalServerOptions().GetURL();
  if (!redirect.empty()) add("redirect_uri", FormEncode(redirect));
  if (!o.ClientId().empty()) add("client_id", FormEncode(o.ClientId()));
  if (!o.ClientSecret().empty()) add("client_secret", FormEncode(o.ClientSecret()));

  std::string url = AuthorizationServerOptions().TokenURL();
  aStatus = 0;
  if (!DoBeforeAccessToken(url, params)) return false;
  if (!IsHTTPS(url)) {
    // Credentials never travel in the clear; the waiting client hears of it at once.
    aStatus = 500;
    aBrowserText = NotHTTPSText;
    DoErrorAccessToken("invalid_request", NotHTTPSText, "", "");
    return false;
  }

  try {
    auto http = CreateHTTPClient();
    TStringStream source(params);
    aResponse = http->Post(url, source);
    aStatus = http->ResponseCode();
    if (aStatus == 200) aBrowserText = BrowserSuccessText;
    else if (aStatus >= 200 && aStatus <= 299) {
      const std::string masked = MaskTokens(aResponse);
      DoErrorAccessToken("invalid_request", masked, "", masked);
    }
    if (aStatus >= 200 && aStatus <= 299) DoAfterAccessToken(aResponse);
  } catch (const EIdHTTPProtocolException& e) {
    aStatus = e.ErrorCode();
    aResponse = e.ErrorMessage();
    aBrowserText = e.ErrorMessage();
    const std::string masked = MaskTokens(aResponse);
    if (aStatus == 400) {
      TklvJSON doc(aResponse);
      DoErrorAccessToken(MemberText(doc, "error"), MemberText(doc, "error_description"), MemberText(doc, "error_uri"),
                         masked);
    } else {
      DoErrorAccessToken("invalid_request", masked, "", masked);
    }
  } catch (const std::exception& e) {
    aStatus = 500;
    aBrowserText = e.what();
    DoErrorAccessToken("invalid_request", e.what(), "", "");
  }
  return aStatus >= 200 && aStatus <= 299;
}

void TklvHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) {
  {
    std::lock_guard l(FLock);
    FRefreshToken = aRefreshToken;
  }
  const auto& o = *FOAuth2Options;
  std::string params = "grant_type=refresh_token&refresh_token=" + FormEncode(aRefreshToken) +
                       "&scope=" + ScopeFormValue(AuthorizationServerOptions());
  if (!o.ClientId().empty()) params += "&client_id=" + FormEncode(o.ClientId());
  if (!o.ClientSecret().empty()) params += "&client_secret=" + FormEncode(o.ClientSecret());

  std::string url = AuthorizationServerOptions().TokenURL();
  if (!DoBeforeRefreshToken(url, params)) return;
  if (!IsHTTPS(url)) {
    DoErrorRefreshToken("invalid_request", NotHTTPSText, "", "");
    return;
  }
  auto http = CreateHTTPClient();
  std::string response;
  try {
    TStringStream source(params);
    response = http->Post(url, source);
  } catch (const EIdHTTPProtocolException& e) {
    const std::string masked = MaskTokens(e.ErrorMessage());
    if (e.ErrorCode() == 400) {
      TklvJSON doc(e.ErrorMessage());
      DoErrorRefreshToken(MemberText(doc, "error"), MemberText(doc, "error_description"), MemberText(doc, "error_uri"),
                          masked);
    } else {
      DoErrorRefreshToken("invalid_request", masked, "", masked);
    }
    return;
  }
  if (http->ResponseCode() == 200) DoAfterRefreshToken(response);
}

void TklvHTTPComponentClient_OAuth2::ScheduleRefresh(int64_t aSeconds) {
  TklvTimerPtr<> old; // released after the lock: a release waits for a running tick, which takes it
  {
    std::lock_guard l(FLock);
    // A tick that began before Stop (or destruction) schedules nothing.
    if (tTickOwner == this && tTickGeneration != FGeneration) return;
    old = std::move(FTimer);
    if (aSeconds >= 0 && aSeconds * 1000 <= INT32_MAX) {
      TklvTimerPtr<> timer(new TklvTimer(CreateTimerClock()));
      timer->SetDebugName("OAuth2 Timer");
      timer->SetInterval(static_cast<int>(aSeconds * 1000));
      std::weak_ptr<TTimerLink> link = FTimerLink;
      timer->SetOnTimer([link](TObject* sender) {
        auto l = link.lock();
        if (!l) return;
        TklvHTTPComponentClient_OAuth2* owner;
        {
          std::lock_guard g(l->Lock);
          owner = l->Owner;
          if (!owner) return;
          ++l->Running;
        }
        struct TDone {
          TTimerLink& Link;
          ~TDone() {
            std::lock_guard g(Link.Lock);
            --Link.Running;
            Link.Idle.notify_all();
          }
        } done{*l};
        owner->OnTimerEvent(sender);
      });
      timer->SetOnException([link](TObject* sender, const std::exception& e) {
        auto l = link.lock();
        if (!l) return;
        std::lock_guard g(l->Lock);
        if (l->Owner) l->Owner->OnTimerExceptionEvent(sender, e);
      });
      FTimer = std::move(timer);
      FTimer->Start();
    }
  }
}

void TklvHTTPComponentClient_OAuth2::DisableTimer() {
  TklvTimerPtr<> old;
  {
    std::lock_guard l(FLock);
    old = std::move(FTimer);
  }
}

void TklvHTTPComponentClient_OAuth2::OnTimerEvent(TObject* sender) {
  std::string token;
  uint64_t generation;
  {
    std::lock_guard l(FLock);
    if (sender != FTimer.get()) return; // a timer already replaced or released
    token = FRefreshToken;
    generation = FGeneration;
  }
  DisableTimer();
  if (token.empty()) return;
  const void* outerOwner = tTickOwner;
  const uint64_t outerGeneration = tTickGeneration;
  tTickOwner = this;
  tTickGeneration = generation;
  try {
    Refresh(token);
  } catch (const std::exception& e) {
    OnTimerExceptionEvent(sender, e);
  }
  tTickOwner = outerOwner;
  tTickGeneration = outerGeneration;
}

void TklvHTTPComponentClient_OAuth2::OnTimerExceptionEvent(TObject*, const std::exception& e) {
  if (OnAuthTokenError) OnAuthTokenError(this, "TimerException", e.what(), "");
}

int TklvHTTPComponentClient_OAuth2::ScheduledRefreshInterval() const {
  std::lock_guard l(FLock);
  return FTimer && FTimer->Enabled() ? FTimer->Interval() : 0;
}

std::string TklvHTTPComponentClient_OAuth2::StoredRefreshToken() const {
  std::lock_guard l(FLock);
  return FRefreshToken;
}

int TklvHTTPComponentClient_OAuth2::StoredExpiresIn() const {
  std::lock_guard l(FLock);
  return FExpiresIn;
}

// ---- notifications ----

bool TklvHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& aURL) {
  bool handled = false;
  if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, aURL, handled);
  return !handled;
}

void TklvHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState,
                                                          const std::string& aScope, const std::string& aRawParams) {
  // The access token request follows whatever the handler answers.
  bool handled = false;
  if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, aCode, aState, aScope, aRawParams, handled);
}

void TklvHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& aError,
                                                          const std::string& aErrorDescription,
                                                          const std::string& aErrorURI, const std::string& aState,
                                                          const std::string& aRawParams) {
  if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(this, aError, aErrorDescription, aErrorURI, aState, aRawParams);
  DoAuthTokenError(aError, aErrorDescription, aRawParams);
}

bool TklvHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& aURL, std::string& aParameters) {
  bool handled = false;
  if (OnBeforeAccessToken) OnBeforeAccessToken(this, aURL, aParameters, handled);
  return !handled;
}

void TklvHTTPComponentClient_OAuth2::DoAfterAccessToken(const std::string& aResponse) {
  const TTokenResponse t = ReadTokenResponse(aResponse);
  {
    std::lock_guard l(FLock);
    FRefreshToken.clear();
  }
  bool handled = false;
  if (OnAfterAccessToken)
    OnAfterAccessToken(this, t.AccessToken, t.TokenType, t.ExpiresIn, t.RefreshToken, t.Scope, aResponse, handled);
  if (handled) return;
  DoAuthToken(t.TokenType, t.AccessToken, aResponse);
  const int expiresIn = ExpiresInValue(t.ExpiresIn);
  {
    std::lock_guard l(FLock);
    FRefreshToken = t.RefreshToken;
    FExpiresIn = expiresIn;
  }
  if (!t.RefreshToken.empty() && expiresIn > 60) ScheduleRefresh(expiresIn / 2);
}

void TklvHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& aError, const std::string& aErrorDescription,
                                                        const std::string& aErrorURI, const std::string& aRawParams) {
  if (OnErrorAccessToken) OnErrorAccessToken(this, aError, aErrorDescription, aErrorURI, aRawParams);
  DoAuthTokenError(aError, aErrorDescription, aRawParams);
}

bool TklvHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& aURL, std::string& aParameters) {
  bool handled = false;
  if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, aURL, aParameters, handled);
  return !handled;
}

void TklvHTTPComponentClient_OAuth2::DoAfterRefreshToken(const std::string& aResponse) {
  const TTokenResponse t = ReadTokenResponse(aResponse);
  bool handled = false;
  if (OnAfterRefreshToken)
    OnAfterRefreshToken(this, t.AccessToken, t.TokenType, t.ExpiresIn, t.RefreshToken, t.Scope, aResponse, handled);
  if (handled) return;
  DoAuthToken(t.TokenType, t.AccessToken, aResponse);
  const int expiresIn = ExpiresInValue(t.ExpiresIn);
  {
    std::lock_guard l(FLock);
    if (!t.RefreshToken.empty()) FRefreshToken = t.RefreshToken;
    FExpiresIn = expiresIn;
  }
  if (expiresIn > 0) ScheduleRefresh(expiresIn);
}

void TklvHTTPComponentClient_OAuth2::DoErrorRefreshToken(const std::string& aError,
                                                         const std::string& aErrorDescription,
                                                         const std::string& aErrorURI, const std::string& aRawParams) {
  if (OnErrorRefreshToken) OnErrorRefreshToken(this, aError, aErrorDescription, aErrorURI, aRawParams);
  DoAuthTokenError(aError, aErrorDescription, aRawParams);
}

void TklvHTTPComponentClient_OAuth2::DoHTTPResponse(int& aCode, std::string& aText) {
  if (OnHTTPResponse) OnHTTPResponse(this, aCode, aText);
}

} // namespace klv
