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
  explicit TLoggingClient(const std::string& file) {
    FLog = true;
    FLogFileName = file;
  }
};

class HTTPAPIIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(Lock);
      Seen.Method = req.method;
      Seen.Body = req.body;
      Seen.ContentType = req.get_header_value("Content-Type");
      Seen.UserAgent = req.get_header_value("User-Agent");
      Seen.Authorization = req.get_header_value("Authorization");
      Seen.Custom = req.get_header_value("X-Custom");
      Seen.HasContentLength = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
      Seen.Files = req.files;
      res.set_content(req.method + "|" + req.body, "text/plain");
    };
    auto& s = Server.Server();
    s.Get("/echo", record);
    s.Post("/echo", record);
    s.Put("/echo", record);
    s.Patch("/echo", record);
    s.Delete("/echo", record);
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xe9", "text/plain; charset=iso-8859-1");
    });
    auto utf8NoCharset = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"t\":\"\xc3\xa9\"}", "application/json");
    };
    s.Get("/json", utf8NoCharset);
    s.Post("/json", utf8NoCharset);
    s.Post("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\xc3\xa9", "text/plain; charset=iso-8859-1");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":{\"message\":\"no such model\"}}", "application/json");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      res.set_content("late", "text/plain");
    });
    Server.Start();
  }

  std::mutex Lock;
  TSeen Seen;
  THTTPPeer Server;
};

} // namespace

TEST_F(HTTPAPIIntegration, EveryVerbSendsItsBodyAndHeaders) {
  TklvHTTPAPI_client client;
  TStringList aTyped{"Authorization: Bearer key", "X-Custom: 1", "Content-Type: application/json"};
  TStringList untyped{"Authorization: Bearer key", "X-Custom: 1"};
  const std::string aBody = "{\"q\":\"é\"}"; // é goes out as its two UTF-8 bytes
  // The body goes out with the type the header lines name, and with none when they name none.
  for (const TStringList* headers : {&aTyped, &untyped}) {
    struct TCase {
      const char* Method;
      std::function<std::string()> Call;
      std::string SentBody;
    } cases[] = {
        {"GET", [&] { return client.Get(Server.URL("/echo"), headers); }, ""},
        {"POST", [&] { return client.Post(Server.URL("/echo"), aBody, headers); }, aBody},
        {"PUT", [&] { return client.Put(Server.URL("/echo"), aBody, headers); }, aBody},
        {"PATCH", [&] { return client.Patch(Server.URL("/echo"), aBody, headers); }, aBody},
        {"DELETE", [&] { return client.Delete(Server.URL("/echo"), headers, aBody); }, aBody},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.Method) + (headers == &aTyped ? " typed" : " untyped"));
      EXPECT_EQ(c.Call(), std::string(c.Method) + "|" + c.SentBody);
      std::lock_guard l(Lock);
      EXPECT_EQ(Seen.Method, c.Method);
      EXPECT_EQ(Seen.Body, c.SentBody);
      EXPECT_EQ(Seen.Authorization, "Bearer key");
      EXPECT_EQ(Seen.Custom, "1");
      EXPECT_EQ(Seen.UserAgent, "Mozilla/5.0 (klvNetKit 2023.5.0)");
      EXPECT_EQ(Seen.ContentType, headers == &aTyped ? "application/json" : "");
    }
  }
  // A POST without a body names no type either.
  EXPECT_EQ(client.Post(Server.URL("/echo"), "", nullptr), "POST|");
  EXPECT_EQ(Seen.ContentType, "");
  // DELETE without a body sends none; no header list at all is fine too.
  EXPECT_EQ(client.Delete(Server.URL("/echo"), nullptr, ""), "DELETE|");
  EXPECT_FALSE(Seen.HasContentLength);
  EXPECT_EQ(Seen.Body, "");
}

// A CR, LF or NUL in a header name or value would end the line early and smuggle further header
// lines onto the wire: the request is refused before anything is sent, naming the header only.
TEST_F(HTTPAPIIntegration, HeaderLinesWithLineBreaksOrNULAreRefusedBeforeSending) {
  const std::string nul("X-Custom: a\0b", 14);
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    const char* Header;
  } cases[] = {
      {"CRLF in a listed value",
       [&] {
         TklvHTTPAPI_client c;
         TStringList h{"Authorization: Bearer sk-1\r\nX-Injected: 1"};
         c.Get(Server.URL("/echo"), &h);
       },
       "Authorization"},
      {"LF in a listed value",
       [&] {
         TklvHTTPAPI_client c;
         TStringList h{"X-Custom: a\nX-Injected: 1"};
         c.Post(Server.URL("/echo"), "{}", &h);
       },
       "X-Custom"},
      {"NUL in a listed value",
       [&] {
         TklvHTTPAPI_client c;
         TStringList h{nul};
         c.Put(Server.URL("/echo"), "{}", &h);
       },
       "X-Custom"},
      {"CR in a custom line's name",
       [&] {
         TklvIdHTTP h;
         h.Request().CustomHeaders().Add("X-Cu\rstom: 1");
         h.Get(Server.URL("/echo"));
       },
       "X-Cu"},
      {"LF in the user agent",
       [&] {
         TklvIdHTTP h;
         h.Request().SetUserAgent("agent\nX-Injected: 1");
         h.Get(Server.URL("/echo"));
       },
       "User-Agent"},
      {"CR in the content type",
       [&] {
         TklvIdHTTP h;
         h.Request().SetContentType("text/plain\r");
         TStringStream body("x");
         h.Post(Server.URL("/echo"), body);
       },
       "Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Call();
      ADD_FAILURE() << "no error";
    } catch (const EIdInvalidHeader& e) {
      EXPECT_EQ(std::string(e.what()), std::string("The header line \"") + c.Header +
                                           "\" holds a line break or NUL character; the request was not sent.");
    }
  }
  std::lock_guard l(Lock);
  EXPECT_EQ(Seen.Method, ""); // no request reached the server
}

TEST_F(HTTPAPIIntegration, ReplyDecodingFollowsTheVerb) {
  TklvHTTPAPI_client client;
  // GET: a named charset is converted; without one the bytes stay as they are.
  EXPECT_EQ(client.Get(Server.URL("/latin1"), nullptr), "café");
  EXPECT_EQ(client.Get(Server.URL("/json"), nullptr), "{\"t\":\"\xc3\xa9\"}");
  // POST with a text body: UTF-8 whatever the reply's Content-Type says.
  EXPECT_EQ(client.Post(Server.URL("/json"), "{}", nullptr), "{\"t\":\"\xc3\xa9\"}");
  EXPECT_EQ(client.Post(Server.URL("/latin1"), "{}", nullptr), "\xc3\xa9");
}

TEST_F(HTTPAPIIntegration, ErrorStatusRaisesOrGoesToTheEvent) {
  const std::string expected = "HTTP/1.1 404 Not Found. {\"error\":{\"message\":\"no such model\"}}";
  TklvHTTPAPI_client client;
  try {
    client.Get(Server.URL("/missing"), nullptr);
    ADD_FAILURE() << "no error raised";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.Message(), expected);
    EXPECT_EQ(e.ErrorCode(), 404);
    EXPECT_EQ(e.ErrorMessage(), "{\"error\":{\"message\":\"no such model\"}}");
  }

  std::vector<std::string> reported;
  client.OnHTTPAPIException = [&](TObject* sender, Exception& e) {
    EXPECT_EQ(sender, &client);
    reported.push_back(e.Message());
  };
  EXPECT_EQ(client.Get(Server.URL("/missing"), nullptr), "");
  // A refused connection is an error of the library too.
  EXPECT_EQ(client.Post("http://127.0.0.1:" + std::to_string(FreePort()) + "/x", "{}", nullptr), "");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], expected);
  EXPECT_NE(reported[1].find("127.0.0.1"), std::string::npos) << reported[1];
}

TEST_F(HTTPAPIIntegration, IdleHookRunsDuringTransferAndForeignErrorsPropagate) {
  TklvHTTPAPI_client client;
  bool eventCalled = false;
  client.OnHTTPAPIException = [&](TObject*, Exception&) { eventCalled = true; };
  int calls = 0;
  SetHTTPIdleHook([&] { ++calls; });
  EXPECT_EQ(client.Get(Server.URL("/slow"), nullptr), "late");
  EXPECT_GT(calls, 0);
  // Something that is not an error of the library passes the event by.
  SetHTTPIdleHook([] { throw std::runtime_error("window system gone"); });
  EXPECT_THROW(client.Get(Server.URL("/slow"), nullptr), std::runtime_error);
  SetHTTPIdleHook(nullptr);
  EXPECT_FALSE(eventCalled);
}

TEST_F(HTTPAPIIntegration, MultipartUploadParsedBackByTheServer) {
  TTempDir dir;
  std::string aWav = "RIFF";
  for (int i = 0; i < 300000; ++i) aWav += static_cast<char>(i * 7);
  WriteFile(dir.File("speech.wav"), aWav);
  const std::string aPrompt =
      "A long prompt with = signs, é and ü, longer than one line of seventy characters "
      "so that it would have been folded, ending with a blank ";
  TIdMultiPartFormDataStream form;
  form.AddFile("file", dir.File("speech.wav"));
  form.AddFormField("model", "whisper-1");
  form.AddFormField("prompt", aPrompt);
  TklvHTTPAPI_client client;
  TStringList headers{"Authorization: Bearer key"};
  client.Post(Server.URL("/echo"), "body that must not be sent", &headers, &form);

  std::lock_guard l(Lock);
  EXPECT_TRUE(std::regex_match(Seen.ContentType, std::regex("multipart/form-data; boundary=-{8}[0-9]{15}")))
      << Seen.ContentType;
  EXPECT_EQ(Seen.Body.find("must not be sent"), std::string::npos);
  ASSERT_EQ(Seen.Files.count("file"), 1u);
  const auto& aFile = Seen.Files.find("file")->second;
  EXPECT_EQ(aFile.filename, "speech.wav");
  EXPECT_EQ(aFile.content_type, "audio/x-wav");
  EXPECT_EQ(aFile.content, aWav);
  EXPECT_EQ(Seen.Files.find("model")->second.content, "whisper-1");
  EXPECT_EQ(Seen.Files.find("prompt")->second.content, aPrompt);
  EXPECT_EQ(Seen.Files.find("prompt")->second.content_type, "text/plain; charset=utf-8");
}

TEST_F(HTTPAPIIntegration, TrafficLogHoldsEveryChunkWithCredentialsMasked) {
  TTempDir dir;
  const std::string logFile = dir.File("traffic.log");
  WriteFile(logFile, "earlier line\r\n"); // the log is appended to
  TLoggingClient client(logFile);
  TStringList headers{"Authorization: Bearer sk-very-secret", "Content-Type: application/json"};
  EXPECT_EQ(client.Post(Server.URL("/echo"), "{\"a\":1}", &headers), "POST|{\"a\":1}");

  const std::string log = ReadFile(logFile);
  EXPECT_EQ(log.find("sk-very-secret"), std::string::npos);
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}: )";
  const std::regex whole(
      "earlier line\r\n"
      "Stat Connected\\.\r\n"
      "Sent " +
      stamp +
      "POST /echo HTTP/1\\.1\r\n[^]*?Authorization: \\*{5}\r\n[^]*?\r\n\r\n\\{\"a\":1\\}\r\n"
      "Recv " +
      stamp +
      "HTTP/1\\.1 200 OK\r\n[^]*?\r\n\r\nPOST\\|\\{\"a\":1\\}\r\n"
      "Stat Disconnected\\.\r\n");
  EXPECT_TRUE(std::regex_match(log, whole)) << log;
}

TEST_F(HTTPAPIIntegration, LogFileThatCannotBeOpenedIsAnError) {
  TLoggingClient client("/nonexistent-folder/klv/traffic.log");
  EXPECT_THROW(client.Get(Server.URL("/echo"), nullptr), EFOpenError);
}

// A peer that stops moving bytes ends the call after the stall time; one that trickles forever
// after the time limit; an oversized reply or error body at the size limit. The limits are set
// small here; a generous time limit keeps a broken stall check from hanging the test.
TEST(HTTPBrokenPeerIntegration, StallsTimeLimitsAndOversizedRepliesEndTheCall) {
  auto waitForClose = [](int s) {
    char b[4096];
    while (recv(s, b, sizeof b, 0) > 0) {
    }
  };
  TRawPeer silent([&](int s) {
    ReadRequestHead(s);
    waitForClose(s);
  });
  TRawPeer halfReply([&](int s) {
    ReadRequestHead(s);
    SendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    waitForClose(s);
  });
  TRawPeer aTrickle([](int s) {
    ReadRequestHead(s);
    SendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (send(s, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  TRawPeer neverReads([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  auto big = [](int status) {
    return [status](int s) {
      ReadRequestHead(s);
      const std::string body(100000, 'x');
      SendAll(s, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body);
    };
  };
  TRawPeer bigReply(big(200)), bigError(big(500));
  auto url = [](const TRawPeer& p) { return "http://127.0.0.1:" + std::to_string(p.Port()) + "/"; };

  const std::string stalled = "The connection moved no data for 0.2 s; the request was ended.";
  const std::string tooLarge = "The reply is larger than the limit of 1000 bytes.";
  struct TCase {
    const char* Name;
    const TRawPeer& Peer;
    int Stall, Total;
    int64_t MaxSize;
    bool Upload;
    std::string Message;
  } cases[] = {
      {"no reply", silent, 200, 10000, 0, false, stalled},
      {"reply stops midway", halfReply, 200, 10000, 0, false, stalled},
      {"upload never read", neverReads, 200, 10000, 0, true, stalled},
      {"trickle past the time limit", aTrickle, 1000, 300, 0, false,
       "The request took longer than its time limit of 0.3 s."},
      // A byte every 20 ms keeps the connection from going quiet but is far below the least rate.
      {"trickle below the least rate", aTrickle, 300, 5000, 0, false,
       "The connection moved fewer than 1024 bytes in 0.3 s; the request was ended."},
      {"reply body too large", bigReply, 0, 10000, 1000, false, tooLarge},
      {"error body too large", bigError, 0, 10000, 1000, false, tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TklvHTTPAPI_client client;
    EXPECT_EQ(client.StallTimeout(), 60000);
    client.SetStallTimeout(c.Stall);
    client.SetTotalTimeout(c.Total);
    client.SetMaxReplySize(c.MaxSize);
    try {
      if (c.Upload) client.Put(url(c.Peer), std::string(64 << 20, 'u'), nullptr);
      else client.Get(url(c.Peer), nullptr);
      ADD_FAILURE() << "no error";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(HTTPBrokenPeerIntegration, ResetMidReplyAndNonHTTPReplyAreErrors) {
  TRawPeer aReset([](int s) {
    ReadRequestHead(s);
    SendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    linger l{1, 0}; // close with a reset
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  TRawPeer notHttp([](int s) {
    ReadRequestHead(s);
    SendAll(s, "SSH-2.0-OpenSSH_9.2\r\nProtocol mismatch.\r\n");
  });
  TklvHTTPAPI_client client;
  for (int port : {aReset.Port(), notHttp.Port()}) {
    SCOPED_TRACE(port);
    EXPECT_THROW(client.Get("http://127.0.0.1:" + std::to_string(port) + "/", nullptr), EIdException);
    std::string reported;
    client.OnHTTPAPIException = [&](TObject*, Exception& e) { reported = e.Message(); };
    EXPECT_EQ(client.Get("http://127.0.0.1:" + std::to_string(port) + "/", nullptr), "");
    EXPECT_FALSE(reported.empty());
    client.OnHTTPAPIException = nullptr;
  }
}

// ---- TLS -----------------------------------------------------------------------------------

class HTTPTLSIntegration : public ::testing::Test {
protected:
  static void Serve(THTTPPeer& peer) {
    peer.Server().Get("/hello",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    peer.Start();
  }
};

TEST_F(HTTPTLSIntegration, ServerCertificateIsVerifiedByDefault) {
  THTTPPeer peer(PKI().ServerCert, PKI().ServerKey);
  Serve(peer);
  TklvHTTPAPI_client client;
  EXPECT_TRUE(client.TLSOptions().VerifyCertificate());
  EXPECT_THROW(client.Get(peer.URL("/hello"), nullptr), EIdTLSError); // the test CA is not trusted

  client.TLSOptions().SetRootCertFile(PKI().CACert);
  EXPECT_EQ(client.Get(peer.URL("/hello"), nullptr), "hello");
  // The scheme in any letter case selects TLS.
  EXPECT_EQ(client.Get("HtTpS://127.0.0.1:" + std::to_string(peer.Port()) + "/hello", nullptr), "hello");

  // An additional file of authorities is trusted besides the roots, never instead of them.
  struct TRoots {
    std::string Root, Additional;
  } roots[] = {{"", PKI().CACert}, {PKI().ClientCert, PKI().CACert}, {PKI().CACert, PKI().ClientCert}};
  for (const auto& r : roots) {
    TklvHTTPAPI_client adding;
    adding.TLSOptions().SetRootCertFile(r.Root);
    adding.TLSOptions().SetAdditionalRootCertFile(r.Additional);
    EXPECT_EQ(adding.Get(peer.URL("/hello"), nullptr), "hello") << r.Root << " + " << r.Additional;
  }

  TklvHTTPAPI_client unverified;
  unverified.TLSOptions().SetVerifyCertificate(false);
  EXPECT_EQ(unverified.Get(peer.URL("/hello"), nullptr), "hello");
}

// Authority files are read once per process and shared by every connection, yet a file that
// changes is read again: each request trusts what the file holds at that moment, also on a
// component whose connection (and TLS session) is kept from the request before.
TEST_F(HTTPTLSIntegration, ChangedAuthorityFileIsReadAgain) {
  THTTPPeer peer(PKI().ServerCert, PKI().ServerKey);
  Serve(peer);
  TTempDir dir;
  const std::string aFile = dir.File("authorities.pem");
  const std::string right = ReadFile(PKI().CACert);
  const std::string wrong = ReadFile(PKI().ClientCert); // a certificate, but not the server's issuer
  enum class TRoad { RootCertFile, SSL_CERT_FILE, AdditionalRootCertFile };
  for (TRoad road : {TRoad::RootCertFile, TRoad::SSL_CERT_FILE, TRoad::AdditionalRootCertFile}) {
    SCOPED_TRACE(static_cast<int>(road));
    TIdSSLIOHandlerSocketOpenSSL handler;
    if (road == TRoad::RootCertFile) handler.SSLOptions().RootCertFile = aFile;
    if (road == TRoad::SSL_CERT_FILE) ::setenv("SSL_CERT_FILE", aFile.c_str(), 1);
    if (road == TRoad::AdditionalRootCertFile) handler.SSLOptions().AdditionalRootCertFile = aFile;
    TIdHTTP http;
    http.SetIOHandler(&handler);
    struct TStep {
      const std::string* Content; // null: the file is gone
      bool Accepted;
    } steps[] = {{&wrong, false}, {&right, true}, {&right, true}, {&wrong, false}, {&right, true}, {nullptr, false}};
    int index = 0;
    for (const auto& s : steps) {
      SCOPED_TRACE(index++);
      if (s.Content) WriteFile(aFile, *s.Content);
      else std::filesystem::remove(aFile);
      if (s.Accepted) {
        EXPECT_EQ(http.Get(peer.URL("/hello")), "hello");
      } else {
        EXPECT_THROW(http.Get(peer.URL("/hello")), EIdTLSError);
      }
    }
    ::unsetenv("SSL_CERT_FILE");
  }
}

// With KeepConnections the calls of one client share a connection (told apart by the client's
// port the server sees); each call still sends its own header lines and no line of the call
// before, and a change of the trusted authorities is not served by the kept connection.
TEST_F(HTTPTLSIntegration, KeptConnectionServesLaterCallsWithTheirOwnSettings) {
  THTTPPeer peer(PKI().ServerCert, PKI().ServerKey);
  std::mutex lock;
  std::vector<int> ports;
  std::vector<std::string> lines; // Accept and X-Custom of each request
  peer.Server().Get("/seen", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(lock);
    ports.push_back(req.remote_port);
    lines.push_back(req.get_header_value("Accept") + "|" + req.get_header_value("X-Custom"));
    res.set_content("seen", "text/plain");
  });
  peer.Server().Post("/events", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(lock);
    ports.push_back(req.remote_port);
    lines.push_back(req.get_header_value("Accept") + "|" + req.get_header_value("X-Custom"));
    res.set_content("data: one\n\n", "text/event-stream");
  });
  peer.Start();
  TStringList custom;
  custom.Add("X-Custom: first");
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    {
      std::lock_guard l(lock);
      ports.clear();
      lines.clear();
    }
    TklvHTTPAPI_client client;
    client.SetKeepConnections(keep);
    client.TLSOptions().SetRootCertFile(PKI().CACert);
    EXPECT_EQ(client.Get(peer.URL("/seen"), &custom), "seen");
    int aEvents = 0;
    EXPECT_EQ(client.PostSSE(peer.URL("/events"), "{}", nullptr, nullptr,
                             [&](TklvIdHTTP&, const TklvSSEEvent&, bool&) { ++aEvents; }),
              "");
    EXPECT_EQ(aEvents, 1);
    EXPECT_EQ(client.Get(peer.URL("/seen"), nullptr), "seen");
    std::lock_guard l(lock);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), keep ? 1u : 3u);
    const std::string defaultAccept = TIdHTTPRequest().Accept();
    EXPECT_EQ(lines, (std::vector<std::string>{defaultAccept + "|first", "text/event-stream|", defaultAccept + "|"}));
  }
  TklvHTTPAPI_client client;
  client.SetKeepConnections(true);
  client.TLSOptions().SetRootCertFile(PKI().CACert);
  EXPECT_EQ(client.Get(peer.URL("/seen"), nullptr), "seen");
  client.TLSOptions().SetRootCertFile(PKI().ClientCert); // not the server's issuer
  EXPECT_THROW(client.Get(peer.URL("/seen"), nullptr), EIdTLSError);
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
  THTTPPeer peer(PKI().ServerCert, PKI().ServerKey); // certificate for 127.0.0.1 and localhost
  Serve(peer);
  struct TCase {
    const char* URIToCheck;
    bool Verify;
    bool Accepted;
  } cases[] = {
      {"", true, true},                      // the request's own host
      {"http://localhost", true, true},      // another name the certificate holds
      {"http://other.example", true, false}, // a name it does not hold
      {"http://[::1]", true, false},         // nor an address
      {"http://other.example", false, true}, // no verification: nothing checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URIToCheck);
    TCountingLockedHandler aHandler;
    aHandler.SSLOptions().RootCertFile = PKI().CACert;
    aHandler.SSLOptions().VerifyPeer = c.Verify;
    aHandler.SetURIToCheck(c.URIToCheck);
    TIdHTTP http;
    http.SetIOHandler(&aHandler);
    if (c.Accepted) {
      EXPECT_EQ(http.Get(peer.URL("/hello")), "hello");
    } else {
      EXPECT_THROW(http.Get(peer.URL("/hello")), EIdTLSError);
    }
    // Every read and write of the connection ran under the handler's lock.
    EXPECT_GT(aHandler.Taken, 0);
    EXPECT_EQ(aHandler.Held, 0);
  }
}

TEST_F(HTTPTLSIntegration, ClientCertificateWithEncryptedKey) {
  THTTPPeer peer(PKI().ServerCert, PKI().ServerKey, PKI().CACert);
  Serve(peer);
  TklvHTTPAPI_client client;
  client.TLSOptions().SetRootCertFile(PKI().CACert);
  EXPECT_THROW(client.Get(peer.URL("/hello"), nullptr), EIdException); // no certificate offered

  client.TLSOptions().SetCertFile(PKI().ClientCert);
  client.TLSOptions().SetKeyFile(PKI().ClientKey);
  client.TLSOptions().SetPassword("wrong");
  EXPECT_THROW(client.Get(peer.URL("/hello"), nullptr), EIdTLSError);
  client.TLSOptions().SetPassword(PKI().ClientKeyPassword);
  EXPECT_EQ(client.Get(peer.URL("/hello"), nullptr), "hello");
}

namespace {
std::mutex ALPNLock;
std::vector<std::string> ALPNOffered;
} // namespace

TEST_F(HTTPTLSIntegration, VersionsAndALPNOffered) {
  THTTPPeer peer([](SSL_CTX& ctx) {
    SSL_CTX_use_certificate_chain_file(&ctx, PKI().ServerCert.c_str());
    SSL_CTX_use_PrivateKey_file(&ctx, PKI().ServerKey.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION);
    SSL_CTX_set_alpn_select_cb(
        &ctx,
        [](SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen, void*) {
          std::lock_guard l(ALPNLock);
          ALPNOffered.clear();
          // The server speaks HTTP/1.1: it picks that when offered, else the first protocol.
          *out = in + 1;
          *outLen = in[0];
          for (unsigned i = 0; i < inLen; i += 1u + in[i]) {
            ALPNOffered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
            if (ALPNOffered.back() == "http/1.1") {
              *out = in + i + 1;
              *outLen = in[i];
            }
          }
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return true;
  });
  Serve(peer);
  // The chosen version is the lowest allowed: the API client's tls1_2 also takes TLS 1.3.
  TklvHTTPAPI_client client;
  client.TLSOptions().SetRootCertFile(PKI().CACert);
  for (TwsTLSVersions v : {tls1_2, tlsUndefined, tls1_3}) {
    client.TLSOptions().SetVersion(v);
    EXPECT_EQ(client.Get(peer.URL("/hello"), nullptr), "hello") << v;
  }
  // A server that speaks at most TLS 1.2 serves tls1_2 but not tls1_3.
  THTTPPeer old([](SSL_CTX& ctx) {
    SSL_CTX_use_certificate_chain_file(&ctx, PKI().ServerCert.c_str());
    SSL_CTX_use_PrivateKey_file(&ctx, PKI().ServerKey.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
    return true;
  });
  Serve(old);
  TklvHTTPAPI_client oldClient;
  oldClient.TLSOptions().SetRootCertFile(PKI().CACert);
  EXPECT_EQ(oldClient.Get(old.URL("/hello"), nullptr), "hello");
  oldClient.TLSOptions().SetVersion(tls1_3);
  EXPECT_THROW(oldClient.Get(old.URL("/hello"), nullptr), EIdTLSError);
  // HTTP/2 is offered only when asked for; a server that picks HTTP/1.1 serves it all the same.
  for (bool h2 : {false, true}) {
    client.SetOfferHTTP2(h2);
    EXPECT_EQ(client.Get(peer.URL("/hello"), nullptr), "hello");
    std::lock_guard l(ALPNLock);
    EXPECT_EQ(ALPNOffered, (h2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"}));
  }
  // Protocols of the caller's are offered as they are, HTTP/2 or not.
  client.TLSOptions().ALPNProtocols().Add("http/1.1");
  client.TLSOptions().ALPNProtocols().Add("klv-test");
  EXPECT_EQ(client.Get(peer.URL("/hello"), nullptr), "hello");
  std::lock_guard l(ALPNLock);
  EXPECT_EQ(ALPNOffered, (std::vector<std::string>{"http/1.1", "klv-test"}));
}
