// The five-verb API client against real HTTP and HTTPS servers on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "http/klvHTTP_API.h"
#include "tests/http/klvTestPeers.h"

using namespace klv;
using namespace klvtest;

namespace {

struct TSeen {
  std::string Method, Body, ContentType, UserAgent, Authorization, Custom;
  bool HasContentLength = false;
  httplib::MultipartFormDataMap Files;
};

// An API client that writes the traffic log, as derived clients do.
class TLoggingClient : public TklvHTTPAPI_client {
public:
  explicit TLoggingClient(const std::string& File) {
    FLog = true;
    FLogFileName = File;
  }
};

class HTTPAPIIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    auto Record = [this](const httplib::Request& Req, httplib::Response& Res) {
      std::lock_guard L(Lock);
      Seen.Method = Req.method;
      Seen.Body = Req.body;
      Seen.ContentType = Req.get_header_value("Content-Type");
      Seen.UserAgent = Req.get_header_value("User-Agent");
      Seen.Authorization = Req.get_header_value("Authorization");
      Seen.Custom = Req.get_header_value("X-Custom");
      Seen.HasContentLength = Req.has_header("Content-Length") || Req.has_header("Transfer-Encoding");
      Seen.Files = Req.files;
      Res.set_content(Req.method + "|" + Req.body, "text/plain");
    };
    auto& S = Server.Server();
    S.Get("/echo", Record);
    S.Post("/echo", Record);
    S.Put("/echo", Record);
    S.Patch("/echo", Record);
    S.Delete("/echo", Record);
    S.Get("/latin1", [](const httplib::Request&, httplib::Response& Res) {
      Res.set_content("caf\xe9", "text/plain; charset=iso-8859-1");
    });
    auto Utf8NoCharset = [](const httplib::Request&, httplib::Response& Res) {
      Res.set_content("{\"t\":\"\xc3\xa9\"}", "application/json");
    };
    S.Get("/json", Utf8NoCharset);
    S.Post("/json", Utf8NoCharset);
    S.Post("/latin1", [](const httplib::Request&, httplib::Response& Res) {
      Res.set_content("\xc3\xa9", "text/plain; charset=iso-8859-1");
    });
    S.Get("/missing", [](const httplib::Request&, httplib::Response& Res) {
      Res.status = 404;
      Res.set_content("{\"error\":{\"message\":\"no such model\"}}", "application/json");
    });
    S.Get("/slow", [](const httplib::Request&, httplib::Response& Res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Res.set_content("late", "text/plain");
    });
    Server.Start();
  }

  std::mutex Lock;
  TSeen Seen;
  THTTPPeer Server;
};

} // namespace

TEST_F(HTTPAPIIntegration, EveryVerbSendsItsBodyAndHeaders) {
  TklvHTTPAPI_client Client;
  TStringList Typed{"Authorization: Bearer key", "X-Custom: 1", "Content-Type: application/json"};
  TStringList Untyped{"Authorization: Bearer key", "X-Custom: 1"};
  const std::string Body = "{\"q\":\"é\"}"; // é goes out as its two UTF-8 bytes
  // The body goes out with the type the header lines name, and with none when they name none.
  for (const TStringList* Headers : {&Typed, &Untyped}) {
    struct TCase {
      const char* Method;
      std::function<std::string()> Call;
      std::string SentBody;
    } Cases[] = {
        {"GET", [&] { return Client.Get(Server.URL("/echo"), Headers); }, ""},
        {"POST", [&] { return Client.Post(Server.URL("/echo"), Body, Headers); }, Body},
        {"PUT", [&] { return Client.Put(Server.URL("/echo"), Body, Headers); }, Body},
        {"PATCH", [&] { return Client.Patch(Server.URL("/echo"), Body, Headers); }, Body},
        {"DELETE", [&] { return Client.Delete(Server.URL("/echo"), Headers, Body); }, Body},
    };
    for (auto& C : Cases) {
      SCOPED_TRACE(std::string(C.Method) + (Headers == &Typed ? " typed" : " untyped"));
      EXPECT_EQ(C.Call(), std::string(C.Method) + "|" + C.SentBody);
      std::lock_guard L(Lock);
      EXPECT_EQ(Seen.Method, C.Method);
      EXPECT_EQ(Seen.Body, C.SentBody);
      EXPECT_EQ(Seen.Authorization, "Bearer key");
      EXPECT_EQ(Seen.Custom, "1");
      EXPECT_EQ(Seen.UserAgent, "Mozilla/5.0 (klvNetKit 2023.5.0)");
      EXPECT_EQ(Seen.ContentType, Headers == &Typed ? "application/json" : "");
    }
  }
  // A POST without a body names no type either.
  EXPECT_EQ(Client.Post(Server.URL("/echo"), "", nullptr), "POST|");
  EXPECT_EQ(Seen.ContentType, "");
  // DELETE without a body sends none; no header list at all is fine too.
  EXPECT_EQ(Client.Delete(Server.URL("/echo"), nullptr, ""), "DELETE|");
  EXPECT_FALSE(Seen.HasContentLength);
  EXPECT_EQ(Seen.Body, "");
}

// A CR, LF or NUL in a header name or value would end the line early and smuggle further header
// lines onto the wire: the request is refused before anything is sent, naming the header only.
TEST_F(HTTPAPIIntegration, HeaderLinesWithLineBreaksOrNULAreRefusedBeforeSending) {
  const std::string Nul("X-Custom: a\0b", 14);
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    const char* Header;
  } Cases[] = {
      {"CRLF in a listed value",
       [&] {
         TklvHTTPAPI_client C;
         TStringList H{"Authorization: Bearer sk-1\r\nX-Injected: 1"};
         C.Get(Server.URL("/echo"), &H);
       },
       "Authorization"},
      {"LF in a listed value",
       [&] {
         TklvHTTPAPI_client C;
         TStringList H{"X-Custom: a\nX-Injected: 1"};
         C.Post(Server.URL("/echo"), "{}", &H);
       },
       "X-Custom"},
      {"NUL in a listed value",
       [&] {
         TklvHTTPAPI_client C;
         TStringList H{Nul};
         C.Put(Server.URL("/echo"), "{}", &H);
       },
       "X-Custom"},
      {"CR in a custom line's name",
       [&] {
         TklvIdHTTP H;
         H.Request().CustomHeaders().Add("X-Cu\rstom: 1");
         H.Get(Server.URL("/echo"));
       },
       "X-Cu"},
      {"LF in the user agent",
       [&] {
         TklvIdHTTP H;
         H.Request().SetUserAgent("agent\nX-Injected: 1");
         H.Get(Server.URL("/echo"));
       },
       "User-Agent"},
      {"CR in the content type",
       [&] {
         TklvIdHTTP H;
         H.Request().SetContentType("text/plain\r");
         TStringStream Body("x");
         H.Post(Server.URL("/echo"), Body);
       },
       "Content-Type"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    try {
      C.Call();
      ADD_FAILURE() << "no error";
    } catch (const EIdInvalidHeader& E) {
      EXPECT_EQ(std::string(E.what()), std::string("The header line \"") + C.Header +
                                           "\" holds a line break or NUL character; the request was not sent.");
    }
  }
  std::lock_guard L(Lock);
  EXPECT_EQ(Seen.Method, ""); // no request reached the server
}

TEST_F(HTTPAPIIntegration, ReplyDecodingFollowsTheVerb) {
  TklvHTTPAPI_client Client;
  // GET: a named charset is converted; without one the bytes stay as they are.
  EXPECT_EQ(Client.Get(Server.URL("/latin1"), nullptr), "café");
  EXPECT_EQ(Client.Get(Server.URL("/json"), nullptr), "{\"t\":\"\xc3\xa9\"}");
  // POST with a text body: UTF-8 whatever the reply's Content-Type says.
  EXPECT_EQ(Client.Post(Server.URL("/json"), "{}", nullptr), "{\"t\":\"\xc3\xa9\"}");
  EXPECT_EQ(Client.Post(Server.URL("/latin1"), "{}", nullptr), "\xc3\xa9");
}

TEST_F(HTTPAPIIntegration, ErrorStatusRaisesOrGoesToTheEvent) {
  const std::string Expected = "HTTP/1.1 404 Not Found. {\"error\":{\"message\":\"no such model\"}}";
  TklvHTTPAPI_client Client;
  try {
    Client.Get(Server.URL("/missing"), nullptr);
    ADD_FAILURE() << "no error raised";
  } catch (const EIdHTTPProtocolException& E) {
    EXPECT_EQ(E.Message(), Expected);
    EXPECT_EQ(E.ErrorCode(), 404);
    EXPECT_EQ(E.ErrorMessage(), "{\"error\":{\"message\":\"no such model\"}}");
  }

  std::vector<std::string> Reported;
  Client.OnHTTPAPIException = [&](TObject* Sender, Exception& E) {
    EXPECT_EQ(Sender, &Client);
    Reported.push_back(E.Message());
  };
  EXPECT_EQ(Client.Get(Server.URL("/missing"), nullptr), "");
  // A refused connection is an error of the library too.
  EXPECT_EQ(Client.Post("http://127.0.0.1:" + std::to_string(FreePort()) + "/x", "{}", nullptr), "");
  ASSERT_EQ(Reported.size(), 2u);
  EXPECT_EQ(Reported[0], Expected);
  EXPECT_NE(Reported[1].find("127.0.0.1"), std::string::npos) << Reported[1];
}

TEST_F(HTTPAPIIntegration, IdleHookRunsDuringTransferAndForeignErrorsPropagate) {
  TklvHTTPAPI_client Client;
  bool EventCalled = false;
  Client.OnHTTPAPIException = [&](TObject*, Exception&) { EventCalled = true; };
  int Calls = 0;
  SetHTTPIdleHook([&] { ++Calls; });
  EXPECT_EQ(Client.Get(Server.URL("/slow"), nullptr), "late");
  EXPECT_GT(Calls, 0);
  // Something that is not an error of the library passes the event by.
  SetHTTPIdleHook([] { throw std::runtime_error("window system gone"); });
  EXPECT_THROW(Client.Get(Server.URL("/slow"), nullptr), std::runtime_error);
  SetHTTPIdleHook(nullptr);
  EXPECT_FALSE(EventCalled);
}

TEST_F(HTTPAPIIntegration, MultipartUploadParsedBackByTheServer) {
  TTempDir Dir;
  std::string Wav = "RIFF";
  for (int I = 0; I < 300000; ++I) Wav += static_cast<char>(I * 7);
  WriteFile(Dir.File("speech.wav"), Wav);
  const std::string Prompt = "A long prompt with = signs, é and ü, longer than one line of seventy characters "
                             "so that it would have been folded, ending with a blank ";
  TIdMultiPartFormDataStream Form;
  Form.AddFile("file", Dir.File("speech.wav"));
  Form.AddFormField("model", "whisper-1");
  Form.AddFormField("prompt", Prompt);
  TklvHTTPAPI_client Client;
  TStringList Headers{"Authorization: Bearer key"};
  Client.Post(Server.URL("/echo"), "body that must not be sent", &Headers, &Form);

  std::lock_guard L(Lock);
  EXPECT_TRUE(std::regex_match(Seen.ContentType, std::regex("multipart/form-data; boundary=-{8}[0-9]{15}")))
      << Seen.ContentType;
  EXPECT_EQ(Seen.Body.find("must not be sent"), std::string::npos);
  ASSERT_EQ(Seen.Files.count("file"), 1u);
  const auto& File = Seen.Files.find("file")->second;
  EXPECT_EQ(File.filename, "speech.wav");
  EXPECT_EQ(File.content_type, "audio/x-wav");
  EXPECT_EQ(File.content, Wav);
  EXPECT_EQ(Seen.Files.find("model")->second.content, "whisper-1");
  EXPECT_EQ(Seen.Files.find("prompt")->second.content, Prompt);
  EXPECT_EQ(Seen.Files.find("prompt")->second.content_type, "text/plain; charset=utf-8");
}

TEST_F(HTTPAPIIntegration, TrafficLogHoldsEveryChunkWithCredentialsMasked) {
  TTempDir Dir;
  const std::string LogFile = Dir.File("traffic.log");
  WriteFile(LogFile, "earlier line\r\n"); // the log is appended to
  TLoggingClient Client(LogFile);
  TStringList Headers{"Authorization: Bearer sk-very-secret", "Content-Type: application/json"};
  EXPECT_EQ(Client.Post(Server.URL("/echo"), "{\"a\":1}", &Headers), "POST|{\"a\":1}");

  const std::string Log = ReadFile(LogFile);
  EXPECT_EQ(Log.find("sk-very-secret"), std::string::npos);
  const std::string Stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}: )";
  const std::regex Whole("earlier line\r\n"
                         "Stat Connected\\.\r\n"
                         "Sent " + Stamp + "POST /echo HTTP/1\\.1\r\n[^]*?Authorization: \\*{5}\r\n[^]*?\r\n\r\n\\{\"a\":1\\}\r\n"
                         "Recv " + Stamp + "HTTP/1\\.1 200 OK\r\n[^]*?\r\n\r\nPOST\\|\\{\"a\":1\\}\r\n"
                         "Stat Disconnected\\.\r\n");
  EXPECT_TRUE(std::regex_match(Log, Whole)) << Log;
}

TEST_F(HTTPAPIIntegration, LogFileThatCannotBeOpenedIsAnError) {
  TLoggingClient Client("/nonexistent-folder/klv/traffic.log");
  EXPECT_THROW(Client.Get(Server.URL("/echo"), nullptr), EFOpenError);
}

// A peer that stops moving bytes ends the call after the stall time; one that trickles forever
// after the time limit; an oversized reply or error body at the size limit. The limits are set
// small here; a generous time limit keeps a broken stall check from hanging the test.
TEST(HTTPBrokenPeerIntegration, StallsTimeLimitsAndOversizedRepliesEndTheCall) {
  auto WaitForClose = [](int S) {
    char B[4096];
    while (recv(S, B, sizeof B, 0) > 0) {
    }
  };
  TRawPeer Silent([&](int S) {
    ReadRequestHead(S);
    WaitForClose(S);
  });
  TRawPeer HalfReply([&](int S) {
    ReadRequestHead(S);
    SendAll(S, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    WaitForClose(S);
  });
  TRawPeer Trickle([](int S) {
    ReadRequestHead(S);
    SendAll(S, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (send(S, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  TRawPeer NeverReads([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  auto Big = [](int Status) {
    return [Status](int S) {
      ReadRequestHead(S);
      const std::string Body(100000, 'x');
      SendAll(S, "HTTP/1.1 " + std::to_string(Status) + " X\r\nContent-Length: " + std::to_string(Body.size()) +
                     "\r\n\r\n" + Body);
    };
  };
  TRawPeer BigReply(Big(200)), BigError(Big(500));
  auto URL = [](const TRawPeer& P) { return "http://127.0.0.1:" + std::to_string(P.Port()) + "/"; };

  const std::string Stalled = "The connection moved no data for 0.2 s; the request was ended.";
  const std::string TooLarge = "The reply is larger than the limit of 1000 bytes.";
  struct TCase {
    const char* Name;
    const TRawPeer& Peer;
    int Stall, Total;
    int64_t MaxSize;
    bool Upload;
    std::string Message;
  } Cases[] = {
      {"no reply", Silent, 200, 10000, 0, false, Stalled},
      {"reply stops midway", HalfReply, 200, 10000, 0, false, Stalled},
      {"upload never read", NeverReads, 200, 10000, 0, true, Stalled},
      {"trickle past the time limit", Trickle, 1000, 300, 0, false,
       "The request took longer than its time limit of 0.3 s."},
      // A byte every 20 ms keeps the connection from going quiet but is far below the least rate.
      {"trickle below the least rate", Trickle, 300, 5000, 0, false,
       "The connection moved fewer than 1024 bytes in 0.3 s; the request was ended."},
      {"reply body too large", BigReply, 0, 10000, 1000, false, TooLarge},
      {"error body too large", BigError, 0, 10000, 1000, false, TooLarge},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TklvHTTPAPI_client Client;
    EXPECT_EQ(Client.StallTimeout(), 60000);
    Client.SetStallTimeout(C.Stall);
    Client.SetTotalTimeout(C.Total);
    Client.SetMaxReplySize(C.MaxSize);
    try {
      if (C.Upload) Client.Put(URL(C.Peer), std::string(64 << 20, 'u'), nullptr);
      else Client.Get(URL(C.Peer), nullptr);
      ADD_FAILURE() << "no error";
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
  }
}

TEST(HTTPBrokenPeerIntegration, ResetMidReplyAndNonHTTPReplyAreErrors) {
  TRawPeer Reset([](int S) {
    ReadRequestHead(S);
    SendAll(S, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    linger L{1, 0}; // close with a reset
    setsockopt(S, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  });
  TRawPeer NotHTTP([](int S) {
    ReadRequestHead(S);
    SendAll(S, "SSH-2.0-OpenSSH_9.2\r\nProtocol mismatch.\r\n");
  });
  TklvHTTPAPI_client Client;
  for (int Port : {Reset.Port(), NotHTTP.Port()}) {
    SCOPED_TRACE(Port);
    EXPECT_THROW(Client.Get("http://127.0.0.1:" + std::to_string(Port) + "/", nullptr), EIdException);
    std::string Reported;
    Client.OnHTTPAPIException = [&](TObject*, Exception& E) { Reported = E.Message(); };
    EXPECT_EQ(Client.Get("http://127.0.0.1:" + std::to_string(Port) + "/", nullptr), "");
    EXPECT_FALSE(Reported.empty());
    Client.OnHTTPAPIException = nullptr;
  }
}

// ---- TLS -----------------------------------------------------------------------------------

class HTTPTLSIntegration : public ::testing::Test {
protected:
  static void Serve(THTTPPeer& Peer) {
    Peer.Server().Get("/hello", [](const httplib::Request&, httplib::Response& Res) { Res.set_content("hello", "text/plain"); });
    Peer.Start();
  }
};

TEST_F(HTTPTLSIntegration, ServerCertificateIsVerifiedByDefault) {
  THTTPPeer Peer(PKI().ServerCert, PKI().ServerKey);
  Serve(Peer);
  TklvHTTPAPI_client Client;
  EXPECT_TRUE(Client.TLSOptions().VerifyCertificate());
  EXPECT_THROW(Client.Get(Peer.URL("/hello"), nullptr), EIdTLSError); // the test CA is not trusted

  Client.TLSOptions().SetRootCertFile(PKI().CACert);
  EXPECT_EQ(Client.Get(Peer.URL("/hello"), nullptr), "hello");
  // The scheme in any letter case selects TLS.
  EXPECT_EQ(Client.Get("HtTpS://127.0.0.1:" + std::to_string(Peer.Port()) + "/hello", nullptr), "hello");

  // An additional file of authorities is trusted besides the roots, never instead of them.
  struct TRoots {
    std::string Root, Additional;
  } Roots[] = {{"", PKI().CACert}, {PKI().ClientCert, PKI().CACert}, {PKI().CACert, PKI().ClientCert}};
  for (const auto& R : Roots) {
    TklvHTTPAPI_client Adding;
    Adding.TLSOptions().SetRootCertFile(R.Root);
    Adding.TLSOptions().SetAdditionalRootCertFile(R.Additional);
    EXPECT_EQ(Adding.Get(Peer.URL("/hello"), nullptr), "hello") << R.Root << " + " << R.Additional;
  }

  TklvHTTPAPI_client Unverified;
  Unverified.TLSOptions().SetVerifyCertificate(false);
  EXPECT_EQ(Unverified.Get(Peer.URL("/hello"), nullptr), "hello");
}

// Authority files are read once per process and shared by every connection, yet a file that
// changes is read again: each request trusts what the file holds at that moment, also on a
// component whose connection (and TLS session) is kept from the request before.
TEST_F(HTTPTLSIntegration, ChangedAuthorityFileIsReadAgain) {
  THTTPPeer Peer(PKI().ServerCert, PKI().ServerKey);
  Serve(Peer);
  TTempDir Dir;
  const std::string File = Dir.File("authorities.pem");
  const std::string Right = ReadFile(PKI().CACert);
  const std::string Wrong = ReadFile(PKI().ClientCert); // a certificate, but not the server's issuer
  enum class TRoad { RootCertFile, SSL_CERT_FILE, AdditionalRootCertFile };
  for (TRoad Road : {TRoad::RootCertFile, TRoad::SSL_CERT_FILE, TRoad::AdditionalRootCertFile}) {
    SCOPED_TRACE(static_cast<int>(Road));
    TIdSSLIOHandlerSocketOpenSSL Handler;
    if (Road == TRoad::RootCertFile) Handler.SSLOptions().RootCertFile = File;
    if (Road == TRoad::SSL_CERT_FILE) ::setenv("SSL_CERT_FILE", File.c_str(), 1);
    if (Road == TRoad::AdditionalRootCertFile) Handler.SSLOptions().AdditionalRootCertFile = File;
    TIdHTTP Http;
    Http.SetIOHandler(&Handler);
    struct TStep {
      const std::string* Content; // null: the file is gone
      bool Accepted;
    } Steps[] = {{&Wrong, false}, {&Right, true}, {&Right, true}, {&Wrong, false}, {&Right, true}, {nullptr, false}};
    int Index = 0;
    for (const auto& S : Steps) {
      SCOPED_TRACE(Index++);
      if (S.Content) WriteFile(File, *S.Content);
      else std::filesystem::remove(File);
      if (S.Accepted) {
        EXPECT_EQ(Http.Get(Peer.URL("/hello")), "hello");
      } else {
        EXPECT_THROW(Http.Get(Peer.URL("/hello")), EIdTLSError);
      }
    }
    ::unsetenv("SSL_CERT_FILE");
  }
}

// With KeepConnections the calls of one client share a connection (told apart by the client's
// port the server sees); each call still sends its own header lines and no line of the call
// before, and a change of the trusted authorities is not served by the kept connection.
TEST_F(HTTPTLSIntegration, KeptConnectionServesLaterCallsWithTheirOwnSettings) {
  THTTPPeer Peer(PKI().ServerCert, PKI().ServerKey);
  std::mutex Lock;
  std::vector<int> Ports;
  std::vector<std::string> Lines; // Accept and X-Custom of each request
  Peer.Server().Get("/seen", [&](const httplib::Request& Req, httplib::Response& Res) {
    std::lock_guard L(Lock);
    Ports.push_back(Req.remote_port);
    Lines.push_back(Req.get_header_value("Accept") + "|" + Req.get_header_value("X-Custom"));
    Res.set_content("seen", "text/plain");
  });
  Peer.Server().Post("/events", [&](const httplib::Request& Req, httplib::Response& Res) {
    std::lock_guard L(Lock);
    Ports.push_back(Req.remote_port);
    Lines.push_back(Req.get_header_value("Accept") + "|" + Req.get_header_value("X-Custom"));
    Res.set_content("data: one\n\n", "text/event-stream");
  });
  Peer.Start();
  TStringList Custom;
  Custom.Add("X-Custom: first");
  for (bool Keep : {false, true}) {
    SCOPED_TRACE(Keep);
    {
      std::lock_guard L(Lock);
      Ports.clear();
      Lines.clear();
    }
    TklvHTTPAPI_client Client;
    Client.SetKeepConnections(Keep);
    Client.TLSOptions().SetRootCertFile(PKI().CACert);
    EXPECT_EQ(Client.Get(Peer.URL("/seen"), &Custom), "seen");
    int Events = 0;
    EXPECT_EQ(Client.PostSSE(Peer.URL("/events"), "{}", nullptr, nullptr,
                             [&](TklvIdHTTP&, const TklvSSEEvent&, bool&) { ++Events; }),
              "");
    EXPECT_EQ(Events, 1);
    EXPECT_EQ(Client.Get(Peer.URL("/seen"), nullptr), "seen");
    std::lock_guard L(Lock);
    ASSERT_EQ(Ports.size(), 3u);
    EXPECT_EQ(std::set<int>(Ports.begin(), Ports.end()).size(), Keep ? 1u : 3u);
    const std::string Default = TIdHTTPRequest().Accept();
    EXPECT_EQ(Lines, (std::vector<std::string>{Default + "|first", "text/event-stream|", Default + "|"}));
  }
  TklvHTTPAPI_client Client;
  Client.SetKeepConnections(true);
  Client.TLSOptions().SetRootCertFile(PKI().CACert);
  EXPECT_EQ(Client.Get(Peer.URL("/seen"), nullptr), "seen");
  Client.TLSOptions().SetRootCertFile(PKI().ClientCert); // not the server's issuer
  EXPECT_THROW(Client.Get(Peer.URL("/seen"), nullptr), EIdTLSError);
}

namespace {
// The locked handler, counting how often the transport takes and leaves its lock.
class TCountingLockedHandler : public TklvIdSSLIOHandlerSocketOpenSSL {
public:
  int Held = 0, Taken = 0;

protected:
  void EnterCS() override {
    TklvIdSSLIOHandlerSocketOpenSSL::EnterCS();
    ++Held;
    ++Taken;
  }
  void LeaveCS() override {
    --Held;
    TklvIdSSLIOHandlerSocketOpenSSL::LeaveCS();
  }
};
} // namespace

TEST_F(HTTPTLSIntegration, CertificateCheckedAgainstTheHostToCheck) {
  THTTPPeer Peer(PKI().ServerCert, PKI().ServerKey); // certificate for 127.0.0.1 and localhost
  Serve(Peer);
  struct TCase {
    const char* URIToCheck;
    bool Verify;
    bool Accepted;
  } Cases[] = {
      {"", true, true},                          // the request's own host
      {"http://localhost", true, true},          // another name the certificate holds
      {"http://other.example", true, false},     // a name it does not hold
      {"http://[::1]", true, false},             // nor an address
      {"http://other.example", false, true},     // no verification: nothing checked
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.URIToCheck);
    TCountingLockedHandler Handler;
    Handler.SSLOptions().RootCertFile = PKI().CACert;
    Handler.SSLOptions().VerifyPeer = C.Verify;
    Handler.SetURIToCheck(C.URIToCheck);
    TIdHTTP Http;
    Http.SetIOHandler(&Handler);
    if (C.Accepted) {
      EXPECT_EQ(Http.Get(Peer.URL("/hello")), "hello");
    } else {
      EXPECT_THROW(Http.Get(Peer.URL("/hello")), EIdTLSError);
    }
    // Every read and write of the connection ran under the handler's lock.
    EXPECT_GT(Handler.Taken, 0);
    EXPECT_EQ(Handler.Held, 0);
  }
}

TEST_F(HTTPTLSIntegration, ClientCertificateWithEncryptedKey) {
  THTTPPeer Peer(PKI().ServerCert, PKI().ServerKey, PKI().CACert);
  Serve(Peer);
  TklvHTTPAPI_client Client;
  Client.TLSOptions().SetRootCertFile(PKI().CACert);
  EXPECT_THROW(Client.Get(Peer.URL("/hello"), nullptr), EIdException); // no certificate offered

  Client.TLSOptions().SetCertFile(PKI().ClientCert);
  Client.TLSOptions().SetKeyFile(PKI().ClientKey);
  Client.TLSOptions().SetPassword("wrong");
  EXPECT_THROW(Client.Get(Peer.URL("/hello"), nullptr), EIdTLSError);
  Client.TLSOptions().SetPassword(PKI().ClientKeyPassword);
  EXPECT_EQ(Client.Get(Peer.URL("/hello"), nullptr), "hello");
}

namespace {
std::mutex ALPNLock;
std::vector<std::string> ALPNOffered;
} // namespace

TEST_F(HTTPTLSIntegration, VersionsAndALPNOffered) {
  THTTPPeer Peer([](SSL_CTX& Ctx) {
    SSL_CTX_use_certificate_chain_file(&Ctx, PKI().ServerCert.c_str());
    SSL_CTX_use_PrivateKey_file(&Ctx, PKI().ServerKey.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_min_proto_version(&Ctx, TLS1_3_VERSION);
    SSL_CTX_set_alpn_select_cb(
        &Ctx,
        [](SSL*, const unsigned char** Out, unsigned char* OutLen, const unsigned char* In, unsigned int InLen, void*) {
          std::lock_guard L(ALPNLock);
          ALPNOffered.clear();
          // The server speaks HTTP/1.1: it picks that when offered, else the first protocol.
          *Out = In + 1;
          *OutLen = In[0];
          for (unsigned I = 0; I < InLen; I += 1u + In[I]) {
            ALPNOffered.emplace_back(reinterpret_cast<const char*>(In + I + 1), In[I]);
            if (ALPNOffered.back() == "http/1.1") {
              *Out = In + I + 1;
              *OutLen = In[I];
            }
          }
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return true;
  });
  Serve(Peer);
  // The chosen version is the lowest allowed: the API client's tls1_2 also takes TLS 1.3.
  TklvHTTPAPI_client Client;
  Client.TLSOptions().SetRootCertFile(PKI().CACert);
  for (TwsTLSVersions V : {tls1_2, tlsUndefined, tls1_3}) {
    Client.TLSOptions().SetVersion(V);
    EXPECT_EQ(Client.Get(Peer.URL("/hello"), nullptr), "hello") << V;
  }
  // A server that speaks at most TLS 1.2 serves tls1_2 but not tls1_3.
  THTTPPeer Old([](SSL_CTX& Ctx) {
    SSL_CTX_use_certificate_chain_file(&Ctx, PKI().ServerCert.c_str());
    SSL_CTX_use_PrivateKey_file(&Ctx, PKI().ServerKey.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_max_proto_version(&Ctx, TLS1_2_VERSION);
    return true;
  });
  Serve(Old);
  TklvHTTPAPI_client OldClient;
  OldClient.TLSOptions().SetRootCertFile(PKI().CACert);
  EXPECT_EQ(OldClient.Get(Old.URL("/hello"), nullptr), "hello");
  OldClient.TLSOptions().SetVersion(tls1_3);
  EXPECT_THROW(OldClient.Get(Old.URL("/hello"), nullptr), EIdTLSError);
  // HTTP/2 is offered only when asked for; a server that picks HTTP/1.1 serves it all the same.
  for (bool H2 : {false, true}) {
    Client.SetOfferHTTP2(H2);
    EXPECT_EQ(Client.Get(Peer.URL("/hello"), nullptr), "hello");
    std::lock_guard L(ALPNLock);
    EXPECT_EQ(ALPNOffered, (H2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"}));
  }
  // Protocols of the caller's are offered as they are, HTTP/2 or not.
  Client.TLSOptions().ALPNProtocols().Add("http/1.1");
  Client.TLSOptions().ALPNProtocols().Add("klv-test");
  EXPECT_EQ(Client.Get(Peer.URL("/hello"), nullptr), "hello");
  std::lock_guard L(ALPNLock);
  EXPECT_EQ(ALPNOffered, (std::vector<std::string>{"http/1.1", "klv-test"}));
}
