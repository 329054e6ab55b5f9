#include "auth/klvHTTP_OAuth2_Client.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <climits>
#include <cstdio>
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
std::string FormEncode(const std::string& S) { return PercentEncode(S, "", true); }

// A value of the authorization URL's query: what a query may hold stays readable, but "&", "="
// and "+" are encoded so that a value can never split or change the query.
std::string QueryValueEncode(const std::string& S) { return PercentEncode(S, "/:@!$'()*,;?", false); }

// The scope as GetScope encodes it, with the characters that a form body reads as separators
// ("&", "=", "+") encoded too.
std::string ScopeFormValue(const TklvHTTPOAuth_AuthorizationServer& Server) {
  std::string Out;
  for (char C : Server.GetScope()) {
    if (C == '&') Out += "%26";
    else if (C == '=') Out += "%3D";
    else if (C == '+') Out += "%2B";
    else Out += C;
  }
  return Out;
}

bool IsHTTPS(const std::string& URL) { return StartsText(URL, "https"); }

// Compares without an early exit, so the time taken tells nothing about where texts differ.
bool ConstantTimeEquals(const std::string& A, const std::string& B) {
  const size_t N = std::max(A.size(), B.size());
  unsigned Diff = static_cast<unsigned>(A.size() ^ B.size());
  for (size_t I = 0; I < N; ++I) {
    const unsigned char X = I < A.size() ? static_cast<unsigned char>(A[I]) : 0;
    const unsigned char Y = I < B.size() ? static_cast<unsigned char>(B[I]) : 0;
    Diff |= static_cast<unsigned>(X ^ Y);
  }
  return Diff == 0;
}

// A member of a JSON object as text: strings decoded, other values as written, missing empty.
std::string MemberText(const TklvJSON& Doc, const char* Name) {
  const IklvObjectJSON Node = Doc.GetNode(Name);
  if (!Node || Node->IsNull()) return {};
  const std::string Raw = Node->AsString();
  if (Node->JSONType() != TklvJSONtype::klvJSONString) return Raw;
  try {
    return UnescapeJSONString(Raw);
  } catch (const Exception&) {
    return Raw;
  }
}

// The reply text with the values of its token members masked, for error reports.
std::string MaskTokens(const std::string& Text) {
  std::string Out = Text;
  for (const char* Name : {"\"access_token\"", "\"refresh_token\"", "\"id_token\""}) {
    size_t At = 0;
    while ((At = Out.find(Name, At)) != std::string::npos) {
      size_t P = At + std::strlen(Name);
      while (P < Out.size() && std::isspace(static_cast<unsigned char>(Out[P]))) ++P;
      if (P >= Out.size() || Out[P] != ':') {
        At = P;
        continue;
      }
      ++P;
      while (P < Out.size() && std::isspace(static_cast<unsigned char>(Out[P]))) ++P;
      if (P >= Out.size() || Out[P] != '"') {
        At = P;
        continue;
      }
      size_t End = P + 1;
      while (End < Out.size() && Out[End] != '"') End += Out[End] == '\\' ? 2 : 1;
      End = std::min(End, Out.size());
      Out.replace(P + 1, End - (P + 1), SecretMask);
      At = P + 1 + std::strlen(SecretMask);
    }
  }
  return Out;
}

// A form body with the values of its secret fields masked, for the traffic log.
std::string MaskFormSecrets(const std::string& Text) {
  std::string Out = Text;
  for (const char* Name : {"code=", "client_secret=", "refresh_token=", "password=", "access_token="}) {
    const size_t Len = std::strlen(Name);
    size_t At = 0;
    while ((At = Out.find(Name, At)) != std::string::npos) {
      if (At > 0 && Out[At - 1] != '&' && Out[At - 1] != '\n' && Out[At - 1] != '?') {
        At += Len;
        continue;
      }
      const size_t Start = At + Len;
      const size_t End = std::min(Out.find_first_of("&\r\n", Start), Out.size());
      Out.replace(Start, End - Start, SecretMask);
      At = Start + std::strlen(SecretMask);
    }
  }
  return Out;
}

// The traffic log of the token requests: the secrets sent and received are masked. Each run of
// one direction arrives whole and is masked before it is cut into entries of at most 64 KiB, so
// no secret is ever split between two entries with only its first part masked.
class TklvOAuth2LogFile : public TklvIdLogFileClient {
public:
  void Send(const std::string& Bytes) override { Write(MaskFormSecrets(Bytes), true); }
  void Receive(const std::string& Bytes) override { Write(MaskTokens(Bytes), false); }
  bool WantsWholeRuns() const override { return true; }

private:
  void Write(const std::string& Masked, bool Sent) {
    constexpr size_t Entry = 65536;
    for (size_t At = 0; At < Masked.size(); At += Entry) {
      const std::string Piece = Masked.substr(At, Entry);
      if (Sent) TklvIdLogFileClient::Send(Piece);
      else TklvIdLogFileClient::Receive(Piece);
    }
  }
};

class TklvOAuth2IdHTTP : public TklvIdHTTP {
protected:
  std::unique_ptr<TklvIdLogFileClient> CreateLogWriter() override { return std::make_unique<TklvOAuth2LogFile>(); }
};

// Parameter lines with the authorization code masked, for error reports.
std::string MaskCode(const TStringList& Params) {
  TStringList Copy;
  for (const std::string& Line : Params) Copy.Add(Line.rfind("code=", 0) == 0 ? std::string("code=") + SecretMask : Line);
  return Copy.Text();
}

int ExpiresInValue(const std::string& Text) {
  try {
    size_t Used = 0;
    const long long V = std::stoll(Text, &Used);
    if (Used == 0) return 0;
    return static_cast<int>(std::clamp<long long>(V, INT_MIN, INT_MAX));
  } catch (...) {
    return 0;
  }
}

struct TTokenResponse {
  std::string AccessToken, TokenType, ExpiresIn, RefreshToken, Scope;
};

TTokenResponse ReadTokenResponse(const std::string& Body) {
  TklvJSON Doc(Body);
  return {MemberText(Doc, "access_token"), MemberText(Doc, "token_type"), MemberText(Doc, "expires_in"),
          MemberText(Doc, "refresh_token"), MemberText(Doc, "scope")};
}

// The path the redirect listener serves: that of the redirect URL, "/" when it names none.
std::string RedirectPath(const std::string& URL) {
  const TIdURI U(URL);
  const std::string Path = TIdURI::URLDecode(U.Path() + U.Document());
  return Path.empty() ? std::string("/") : Path;
}

// The refresh timer thread's tick, while it runs: which component and which generation of
// timers it serves (a Stop in the meantime makes the tick's results stale).
thread_local const void* tTickOwner = nullptr;
thread_local uint64_t tTickGeneration = 0;

} // namespace

// ---- TklvHTTPOAuth2_Options ----

void TklvHTTPOAuth2_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTPOAuth2_Options*>(&Source)) {
    TklvHTTPOAuth2_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

std::string TklvHTTPOAuth2_Options::State() const {
  std::lock_guard L(FStateLock);
  if (FState.empty()) {
    std::random_device Random;
    unsigned char Bytes[16];
    for (unsigned char& B : Bytes) B = static_cast<unsigned char>(Random());
    Bytes[6] = static_cast<unsigned char>((Bytes[6] & 0x0F) | 0x40);  // version 4
    Bytes[8] = static_cast<unsigned char>((Bytes[8] & 0x3F) | 0x80);  // variant 1
    FState = HexEncode(std::string_view(reinterpret_cast<const char*>(Bytes), sizeof Bytes), THexCase::hcUpper);
  }
  return FState;
}

void TklvHTTPOAuth2_Options::SetState(std::string V) {
  std::lock_guard L(FStateLock);
  FState = std::move(V);
}

// ---- TklvHTTPClient_Options ----

void TklvHTTPClient_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTPClient_Options*>(&Source)) {
    TklvHTTPClient_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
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

TklvHTTPComponentClient_OAuth2::TklvHTTPComponentClient_OAuth2(TComponent* AOwner)
    : TklvHTTPComponentClient_OAuth(AOwner), FTimerLink(std::make_shared<TTimerLink>()),
      FOAuth2Options(std::make_unique<TklvHTTPOAuth2_Options>()),
      FHTTPClientOptions(std::make_unique<TklvHTTPClient_Options>()) {
  FTimerLink->Owner = this;
}

TklvHTTPComponentClient_OAuth2::~TklvHTTPComponentClient_OAuth2() {
  {
    // Wait for a running tick to finish, unless this is that tick.
    std::unique_lock L(FTimerLink->Lock);
    FTimerLink->Owner = nullptr;
    if (tTickOwner != this) FTimerLink->Idle.wait(L, [&] { return FTimerLink->Running == 0; });
  }
  // The listener calls into this object: stop it while the object is whole.
  StopHTTPServer();
  DisableTimer();
}

std::unique_ptr<TklvIdHTTP> TklvHTTPComponentClient_OAuth2::CreateHTTPClient() {
  std::unique_ptr<TklvIdHTTP> HTTP = std::make_unique<TklvOAuth2IdHTTP>();
  const auto& O = *FOAuth2Options;
  if (!O.Username().empty()) {
    HTTP->Request().SetBasicAuthentication(true);
    HTTP->Request().SetUsername(O.Username());
    HTTP->Request().SetPassword(O.Password());
  }
  HTTP->Request().SetAccept("application/json");
  HTTP->Request().SetContentType("application/x-www-form-urlencoded");
  HTTP->SetTLSOptions(FHTTPClientOptions->TLSOptions());
  if (!FHTTPClientOptions->LogOptions().FileName().empty()) {
    HTTP->LogOptions().SetFileName(FHTTPClientOptions->LogOptions().FileName());
    HTTP->SetLog(true);
  }
  return HTTP;
}

void TklvHTTPComponentClient_OAuth2::Start() { DoStartGrant(); }

void TklvHTTPComponentClient_OAuth2::DoStartGrant() {
  {
    std::lock_guard L(FLock);
    FRefreshToken.clear();
  }
  try {
    if (FOAuth2Options->GrantType() == auth2Code) {
      StartHTTPServer();
      DoAuthorizationRequest();
    } else {
      // No redirect comes with this grant, so no listener is started for it.
      std::string Response, BrowserText;
      int Status = 0;
      RequestAccessToken("", Response, BrowserText, Status);
    }
  } catch (...) {
    StopHTTPServer();
    throw;
  }
}

void TklvHTTPComponentClient_OAuth2::Stop() {
  StopHTTPServer();
  {
    std::lock_guard L(FLock);
    ++FGeneration;
  }
  DisableTimer();
}

std::string TklvHTTPComponentClient_OAuth2::GetAuthorizationURL() {
  const auto& O = *FOAuth2Options;
  std::string Query = "response_type=code";
  if (!O.ClientId().empty()) Query += "&client_id=" + QueryValueEncode(O.ClientId());
  const std::string Redirect = LocalServerOptions().GetURL();
  if (!Redirect.empty()) Query += "&redirect_uri=" + QueryValueEncode(Redirect);
  Query += "&scope=" + QueryValueEncode(AuthorizationServerOptions().GetScopeUnEncoded());
  Query += "&state=" + QueryValueEncode(O.State());
  const std::string& AuthURL = AuthorizationServerOptions().AuthURL();
  return AuthURL + (AuthURL.find('?') == std::string::npos ? "?" : "&") + Query;
}

void TklvHTTPComponentClient_OAuth2::DoAuthorizationRequest() {
  if (AuthorizationServerOptions().AuthURL().empty()) throw Exception("Authentication URL must not be empty.");
  if (AuthorizationServerOptions().TokenURL().empty()) throw Exception("Token URL must not be empty.");
  if (FOAuth2Options->ClientId().empty()) throw Exception("Client ID must not be empty.");
  FOAuth2Options->SetState("");
  std::string URL = GetAuthorizationURL();
  if (!DoBeforeAuthorizeCode(URL)) return;
  if (!OpenURL(URL)) throw Exception("WebBrowser cannot be opened.");
}

void TklvHTTPComponentClient_OAuth2::OnCommandGetEvent(TObject*, TIdHTTPRequestInfo& ARequestInfo,
                                                       TIdHTTPResponseInfo& AResponseInfo) {
  if (ARequestInfo.Document() == "/favicon.ico" ||
      ARequestInfo.Document() != RedirectPath(LocalServerOptions().GetURL())) {
    AResponseInfo.SetResponseNo(404);
    return;
  }
  // The browser comes back with a GET; the listener hands a HEAD here too, and that is no redirect.
  if (ARequestInfo.Command() != "GET") {
    AResponseInfo.SetResponseNo(405);
    return;
  }
  std::string Code, State, Scope, Error, ErrorDescription, ErrorURI;
  const TStringList& Params = ARequestInfo.Params();
  for (int I = 0; I < Params.Count(); ++I) {
    const std::string Name = Params.Names(I);
    const std::string Value = Params.ValueFromIndex(I);
    if (Name == "code") Code = Value;
    else if (Name == "state") State = Value;
    else if (Name == "scope") Scope = Value;
    else if (Name == "error") Error = Value;
    else if (Name == "error_description") ErrorDescription = Value;
    else if (Name == "error_uri") ErrorURI = Value;
  }

  const std::string Expected = FOAuth2Options->State();
  if (!ConstantTimeEquals(State, Expected)) {
    // The expected state never goes into the report: handlers log and show it, and whoever
    // learns it could answer for the browser.
    DoErrorAuthorizeCode(Error, "State Value " + State + " does not match the request.", ErrorURI, State,
                         MaskCode(Params));
    StopHTTPServer();
    AResponseInfo.SetResponseNo(500);
    AResponseInfo.SetContentText("The authorization response does not belong to this request.");
    return;
  }
  // The state is good for one redirect: the first that carries it takes it, so a second one (a
  // replay, a reload, a request racing the first) can neither start another token request nor
  // replace the token. The flow it belonged to has ended: nothing is reported.
  {
    std::lock_guard L(FLock);
    if (FUsedState == Expected) {
      AResponseInfo.SetResponseNo(400);
      AResponseInfo.SetContentText("This authorization response has been used already.");
      return;
    }
    FUsedState = Expected;
  }
  // Whatever the redirect brought, it ends the wait: the listener stops taking requests.
  StopHTTPServer();
  if (!Error.empty()) {
    DoErrorAuthorizeCode(Error, ErrorDescription, ErrorURI, State, MaskCode(Params));
    AResponseInfo.SetContentText("The authorization was not granted. You can close your browser now.");
    return;
  }
  // Without a code there is nothing to exchange; an empty code would ask for the client
  // credentials grant instead and send the client secret on behalf of whoever called.
  if (Code.empty()) {
    DoErrorAuthorizeCode("invalid_request", "The authorization response carries no code.", ErrorURI, State,
                         MaskCode(Params));
    AResponseInfo.SetResponseNo(400);
    AResponseInfo.SetContentText("The authorization response carries no code.");
    return;
  }
  DoAfterAuthorizeCode(Code, State, Scope, Params.Text());
  std::string Response, BrowserText;
  int Status = 0;
  RequestAccessToken(Code, Response, BrowserText, Status);
  if (Status <= 0) Status = 200;  // the token request was taken over by a handler
  DoHTTPResponse(Status, BrowserText);
  AResponseInfo.SetResponseNo(Status);
  AResponseInfo.SetContentText(BrowserText);
}

bool TklvHTTPComponentClient_OAuth2::RequestAccessToken(const std::string& aCode, std::string& aResponse,
                                                        std::string& aBrowserText, int& aStatus) {
  const auto& O = *FOAuth2Options;
  std::string Params;
  auto Add = [&](const char* Name, const std::string& Value) {
    if (!Params.empty()) Params += '&';
    Params += Name;
    Params += '=';
    Params += Value;
  };
  if (!aCode.empty()) {
    Add("grant_type", "authorization_code");
    Add("code", FormEncode(aCode));
  } else {
    Add("grant_type", "client_credentials");
    Add("scope", ScopeFormValue(AuthorizationServerOptions()));
  }
  const std::string Redirect = LocalServerOptions().GetURL();
  if (!Redirect.empty()) Add("redirect_uri", FormEncode(Redirect));
  if (!O.ClientId().empty()) Add("client_id", FormEncode(O.ClientId()));
  if (!O.ClientSecret().empty()) Add("client_secret", FormEncode(O.ClientSecret()));

  std::string URL = AuthorizationServerOptions().TokenURL();
  aStatus = 0;
  if (!DoBeforeAccessToken(URL, Params)) return false;
  if (!IsHTTPS(URL)) {
    // Credentials never travel in the clear; the waiting client hears of it at once.
    aStatus = 500;
    aBrowserText = NotHTTPSText;
    DoErrorAccessToken("invalid_request", NotHTTPSText, "", "");
    return false;
  }

  try {
    auto HTTP = CreateHTTPClient();
    TStringStream Source(Params);
    aResponse = HTTP->Post(URL, Source);
    aStatus = HTTP->ResponseCode();
    if (aStatus == 200) aBrowserText = BrowserSuccessText;
    else if (aStatus >= 200 && aStatus <= 299) {
      const std::string Masked = MaskTokens(aResponse);
      DoErrorAccessToken("invalid_request", Masked, "", Masked);
    }
    if (aStatus >= 200 && aStatus <= 299) DoAfterAccessToken(aResponse);
  } catch (const EIdHTTPProtocolException& E) {
    aStatus = E.ErrorCode();
    aResponse = E.ErrorMessage();
    aBrowserText = E.ErrorMessage();
    const std::string Masked = MaskTokens(aResponse);
    if (aStatus == 400) {
      TklvJSON Doc(aResponse);
      DoErrorAccessToken(MemberText(Doc, "error"), MemberText(Doc, "error_description"), MemberText(Doc, "error_uri"),
                         Masked);
    } else {
      DoErrorAccessToken("invalid_request", Masked, "", Masked);
    }
  } catch (const std::exception& E) {
    aStatus = 500;
    aBrowserText = E.what();
    DoErrorAccessToken("invalid_request", E.what(), "", "");
  }
  return aStatus >= 200 && aStatus <= 299;
}

void TklvHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken) {
  {
    std::lock_guard L(FLock);
    FRefreshToken = aRefreshToken;
  }
  const auto& O = *FOAuth2Options;
  std::string Params = "grant_type=refresh_token&refresh_token=" + FormEncode(aRefreshToken) +
                       "&scope=" + ScopeFormValue(AuthorizationServerOptions());
  if (!O.ClientId().empty()) Params += "&client_id=" + FormEncode(O.ClientId());
  if (!O.ClientSecret().empty()) Params += "&client_secret=" + FormEncode(O.ClientSecret());

  std::string URL = AuthorizationServerOptions().TokenURL();
  if (!DoBeforeRefreshToken(URL, Params)) return;
  if (!IsHTTPS(URL)) {
    DoErrorRefreshToken("invalid_request", NotHTTPSText, "", "");
    return;
  }
  auto HTTP = CreateHTTPClient();
  std::string Response;
  try {
    TStringStream Source(Params);
    Response = HTTP->Post(URL, Source);
  } catch (const EIdHTTPProtocolException& E) {
    const std::string Masked = MaskTokens(E.ErrorMessage());
    if (E.ErrorCode() == 400) {
      TklvJSON Doc(E.ErrorMessage());
      DoErrorRefreshToken(MemberText(Doc, "error"), MemberText(Doc, "error_description"), MemberText(Doc, "error_uri"),
                          Masked);
    } else {
      DoErrorRefreshToken("invalid_request", Masked, "", Masked);
    }
    return;
  }
  if (HTTP->ResponseCode() == 200) DoAfterRefreshToken(Response);
}

void TklvHTTPComponentClient_OAuth2::ScheduleRefresh(int64_t aSeconds) {
  TklvTimerPtr<> Old;  // released after the lock: a release waits for a running tick, which takes it
  {
    std::lock_guard L(FLock);
    // A tick that began before Stop (or destruction) schedules nothing.
    if (tTickOwner == this && tTickGeneration != FGeneration) return;
    Old = std::move(FTimer);
    if (aSeconds >= 0 && aSeconds * 1000 <= INT32_MAX) {
      TklvTimerPtr<> Timer(new TklvTimer(CreateTimerClock()));
      Timer->SetDebugName("OAuth2 Timer");
      Timer->SetInterval(static_cast<int>(aSeconds * 1000));
      std::weak_ptr<TTimerLink> Link = FTimerLink;
      Timer->SetOnTimer([Link](TObject* Sender) {
        auto L = Link.lock();
        if (!L) return;
        TklvHTTPComponentClient_OAuth2* Owner;
        {
          std::lock_guard G(L->Lock);
          Owner = L->Owner;
          if (!Owner) return;
          ++L->Running;
        }
        struct TDone {
          TTimerLink& Link;
          ~TDone() {
            std::lock_guard G(Link.Lock);
            --Link.Running;
            Link.Idle.notify_all();
          }
        } Done{*L};
        Owner->OnTimerEvent(Sender);
      });
      Timer->SetOnException([Link](TObject* Sender, const std::exception& E) {
        auto L = Link.lock();
        if (!L) return;
        std::lock_guard G(L->Lock);
        if (L->Owner) L->Owner->OnTimerExceptionEvent(Sender, E);
      });
      FTimer = std::move(Timer);
      FTimer->Start();
    }
  }
}

void TklvHTTPComponentClient_OAuth2::DisableTimer() {
  TklvTimerPtr<> Old;
  {
    std::lock_guard L(FLock);
    Old = std::move(FTimer);
  }
}

void TklvHTTPComponentClient_OAuth2::OnTimerEvent(TObject* Sender) {
  std::string Token;
  uint64_t Generation;
  {
    std::lock_guard L(FLock);
    if (Sender != FTimer.get()) return;  // a timer already replaced or released
    Token = FRefreshToken;
    Generation = FGeneration;
  }
  DisableTimer();
  if (Token.empty()) return;
  const void* OuterOwner = tTickOwner;
  const uint64_t OuterGeneration = tTickGeneration;
  tTickOwner = this;
  tTickGeneration = Generation;
  try {
    Refresh(Token);
  } catch (const std::exception& E) {
    OnTimerExceptionEvent(Sender, E);
  }
  tTickOwner = OuterOwner;
  tTickGeneration = OuterGeneration;
}

void TklvHTTPComponentClient_OAuth2::OnTimerExceptionEvent(TObject*, const std::exception& E) {
  if (OnAuthTokenError) OnAuthTokenError(this, "TimerException", E.what(), "");
}

int TklvHTTPComponentClient_OAuth2::ScheduledRefreshInterval() const {
  std::lock_guard L(FLock);
  return FTimer && FTimer->Enabled() ? FTimer->Interval() : 0;
}

std::string TklvHTTPComponentClient_OAuth2::StoredRefreshToken() const {
  std::lock_guard L(FLock);
  return FRefreshToken;
}

int TklvHTTPComponentClient_OAuth2::StoredExpiresIn() const {
  std::lock_guard L(FLock);
  return FExpiresIn;
}

// ---- notifications ----

bool TklvHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& aURL) {
  bool Handled = false;
  if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, aURL, Handled);
  return !Handled;
}

void TklvHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState,
                                                          const std::string& aScope, const std::string& aRawParams) {
  // The access token request follows whatever the handler answers.
  bool Handled = false;
  if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, aCode, aState, aScope, aRawParams, Handled);
}

void TklvHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& aError,
                                                          const std::string& aErrorDescription,
                                                          const std::string& aErrorURI, const std::string& aState,
                                                          const std::string& aRawParams) {
  if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(this, aError, aErrorDescription, aErrorURI, aState, aRawParams);
  DoAuthTokenError(aError, aErrorDescription, aRawParams);
}

bool TklvHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& aURL, std::string& aParameters) {
  bool Handled = false;
  if (OnBeforeAccessToken) OnBeforeAccessToken(this, aURL, aParameters, Handled);
  return !Handled;
}

void TklvHTTPComponentClient_OAuth2::DoAfterAccessToken(const std::string& aResponse) {
  const TTokenResponse T = ReadTokenResponse(aResponse);
  {
    std::lock_guard L(FLock);
    FRefreshToken.clear();
  }
  bool Handled = false;
  if (OnAfterAccessToken)
    OnAfterAccessToken(this, T.AccessToken, T.TokenType, T.ExpiresIn, T.RefreshToken, T.Scope, aResponse, Handled);
  if (Handled) return;
  DoAuthToken(T.TokenType, T.AccessToken, aResponse);
  const int ExpiresIn = ExpiresInValue(T.ExpiresIn);
  {
    std::lock_guard L(FLock);
    FRefreshToken = T.RefreshToken;
    FExpiresIn = ExpiresIn;
  }
  if (!T.RefreshToken.empty() && ExpiresIn > 60) ScheduleRefresh(ExpiresIn / 2);
}

void TklvHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& aError,
                                                        const std::string& aErrorDescription,
                                                        const std::string& aErrorURI, const std::string& aRawParams) {
  if (OnErrorAccessToken) OnErrorAccessToken(this, aError, aErrorDescription, aErrorURI, aRawParams);
  DoAuthTokenError(aError, aErrorDescription, aRawParams);
}

bool TklvHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& aURL, std::string& aParameters) {
  bool Handled = false;
  if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, aURL, aParameters, Handled);
  return !Handled;
}

void TklvHTTPComponentClient_OAuth2::DoAfterRefreshToken(const std::string& aResponse) {
  const TTokenResponse T = ReadTokenResponse(aResponse);
  bool Handled = false;
  if (OnAfterRefreshToken)
    OnAfterRefreshToken(this, T.AccessToken, T.TokenType, T.ExpiresIn, T.RefreshToken, T.Scope, aResponse, Handled);
  if (Handled) return;
  DoAuthToken(T.TokenType, T.AccessToken, aResponse);
  const int ExpiresIn = ExpiresInValue(T.ExpiresIn);
  {
    std::lock_guard L(FLock);
    if (!T.RefreshToken.empty()) FRefreshToken = T.RefreshToken;
    FExpiresIn = ExpiresIn;
  }
  if (ExpiresIn > 0) ScheduleRefresh(ExpiresIn);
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
