// klv-openai end to end against an HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/klvTestHTTPS.h"
#include "tests/support/klvTestPython.h"

namespace {

using klvtest::PKI;
using klvtest::ReadFile;
using klvtest::WriteFile;

// Outcome of one run: the shell's exit status when the program ended normally, otherwise -1, plus
// what it wrote to standard output and standard error.
struct TResult {
  int ExitCode = -1;
  std::string Out, Err;
};

// Wraps aArg in single quotes for /bin/sh, so spaces, newlines and other shell characters reach
// the program unchanged; each embedded quote becomes '\'' (close, escaped quote, reopen), so it's
// becomes 'it'\''s'.
std::string Quote(const std::string& aArg) {
  std::string q = "'";
  for (char c : aArg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Each test gets a fresh HTTPS server and a fixed key, and the environment's base URL and
// organization are cleared so the machine's own settings cannot change what a test sends or where.
class CliIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    FServer = std::make_unique<klvtest::THTTPSServer>();
    setenv("OPENAI_API_KEY", "sk-cli", 1);
    unsetenv("OPENAI_BASE_URL");
    unsetenv("OPENAI_ORG_ID");
  }

  // The server's host with the /v1 prefix; each expected request target below starts with /v1.
  std::string BaseURL() const { return "https://" + FServer->Host() + "/v1"; }

  // Runs klv-openai with the server's base URL and the test CA in front of aArgs; standard input
  // is the file aIn (none: empty).
  TResult Run(const std::vector<std::string>& aArgs, bool aWithServer = true, const std::string& aOut = "",
              const std::string& aIn = "") {
    // The command is one shell line, so every piece goes through Quote, including arguments with
    // newlines such as the --to value in the usage cases.
    std::string cmd = Quote(KLV_OPENAI_EXE);
    // aWithServer false leaves out both options; the usage, help and version cases use it, and so
    // does any test that names its own --base-url.
    if (aWithServer) cmd += " --base-url " + Quote(BaseURL()) + " --ca-file " + Quote(PKI().CACert);
    for (const auto& a : aArgs) cmd += " " + Quote(a);
    // The out and err files in FDir are reused by every Run; the shell's > redirections truncate
    // them first, so each result holds only that run's output.
    const std::string out = aOut.empty() ? FDir.File("out") : aOut, err = FDir.File("err");
    // Standard input is /dev/null unless a file is given, so a command that falls back to reading
    // standard input finds it empty instead of waiting on the test's terminal.
    cmd += " <" + Quote(aIn.empty() ? "/dev/null" : aIn) + " >" + Quote(out) + " 2>" + Quote(err);
    const int status = std::system(cmd.c_str());
    TResult r;
    // std::system returns a wait status; a child killed by a signal has no exit code and is
    // reported as -1.
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // With a caller-chosen output path (such as /dev/full) nothing is read back and Out stays
    // empty.
    if (aOut.empty()) r.Out = ReadFile(out);
    r.Err = ReadFile(err);
    return r;
  }

  klvtest::TTempDir FDir;
  std::unique_ptr<klvtest::THTTPSServer> FServer;
};

// The key comes only from OPENAI_API_KEY, set in SetUp, while the organization header comes from
// the option.
TEST_F(CliIntegration, ListsModelsWithTheKeyFromTheEnvironment) {
  FServer->SetReply(200, R"({"object":"list","data":[]})");
  const TResult r = Run({"--organization", "org-1", "api", "models.list"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  // The list reply is printed as received, followed by one newline.
  EXPECT_EQ("{\"object\":\"list\",\"data\":[]}\n", r.Out);
  const auto req = FServer->Last();
  EXPECT_EQ("GET", req.Method);
  EXPECT_EQ("/v1/models", req.Target);
  EXPECT_EQ("Bearer sk-cli", req.Header("Authorization"));
  EXPECT_EQ("org-1", req.Header("OpenAI-Organization"));
}

// Two choices come back; each message's content goes on its own line, in order.
TEST_F(CliIntegration, ChatPrintsEachChoice) {
  FServer->SetReply(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Bonjour"}},)"
                         R"({"index":1,"message":{"role":"assistant","content":"Salut \u00e0 tous"}}]})");
  const TResult r = Run({"api", "chat.completions.create", "-m", "gpt-3.5-turbo", "-g", "system",
                         "Translate to French.", "-g", "user", "Hello", "-n", "2", "--temperature", "0.5"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ("Bonjour\nSalut \xC3\xA0 tous\n", r.Out);
  // top_p is sent as 1 although no option gave it, and the members follow the order model,
  // messages, n, temperature, top_p.
  EXPECT_EQ(R"({"model":"gpt-3.5-turbo","messages":[{"role":"system","content":"Translate to French."},)"
            R"({"role":"user","content":"Hello"}],"n":2,"temperature":0.5,"top_p":1})",
            FServer->Last().Body);
}

// No reply is set, so this checks only the request body: it holds no chat or completion members,
// just model and input.
TEST_F(CliIntegration, EmbeddingsSendOnlyTheirOwnMembers) {
  const TResult r = Run({"api", "embeddings.create", "-m", "text-embedding-ada-002", "-i", "The food was good"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ(R"({"model":"text-embedding-ada-002","input":"The food was good"})", FServer->Last().Body);
}

// The multipart request has three parts; the prompt is the second, and the file part carries only
// the file's base name, not the temporary directory's path.
TEST_F(CliIntegration, AudioTranslationPrintsTheText) {
  const std::string wav = FDir.File("clip.wav");
  WriteFile(wav, "RIFF-data");
  FServer->SetReply(200, R"({"text":"Where is the station?"})");
  const TResult r = Run({"api", "audio.translations.create", "-f", wav, "-m", "whisper-1", "--prompt", "Hello world"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ("Where is the station?\n", r.Out);
  const auto req = FServer->Last();
  EXPECT_EQ("/v1/audio/translations", req.Target);
  ASSERT_EQ(3u, req.Parts.size());
  EXPECT_EQ("Hello world", req.Parts[1].Data);
  EXPECT_EQ("clip.wav", req.Parts[2].Filename);
}

// With --stream the deltas are printed as they arrive and a newline ends the output; the closing
// done event's text is not printed again, so Out is "Hola mundo" and not the done text.
TEST_F(CliIntegration, StreamedTranscriptionPrintsThePiecesAsTheyCome) {
  const std::string wav = FDir.File("clip.wav");
  WriteFile(wav, "RIFF-data");
  // Builds one server-sent event: a data line and a blank line.
  auto piece = [](const std::string& aText) {
    return "data: {\"type\":\"transcript.text.delta\",\"delta\":\"" + aText + "\"}\n\n";
  };
  FServer->SetReply(klvtest::TReply{
      200,
      {},
      "text/event-stream",
      {piece("Hola"), piece(" mundo"), "data: {\"type\":\"transcript.text.done\",\"text\":\"Hola, mundo.\"}\n\n"}});
  TResult r = Run({"api", "audio.transcriptions.create", "-f", wav, "-m", "gpt-transcribe", "--languages", "es, en",
                   "--keywords", "Zaragoza,AVE", "--stream"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ("Hola mundo\n", r.Out);
  std::vector<std::string> fields;
  for (const auto& part : FServer->Last().Parts)
    fields.push_back(part.Name + "=" + (part.Filename.empty() ? part.Data : part.Filename));
  // The value "es, en" is split at the comma and trimmed into two languages[] fields; keywords
  // likewise, and --stream becomes a stream=true field after the file.
  EXPECT_EQ((std::vector<std::string>{"model=gpt-transcribe", "file=clip.wav", "languages[]=es", "languages[]=en",
                                      "keywords[]=Zaragoza", "keywords[]=AVE", "stream=true"}),
            fields);

  // A failure after a piece: the piece stays printed on a line of its own, the error goes to
  // standard error.
  const std::string error = R"({"type":"error","code":"audio_unreadable","message":"The audio could not be decoded."})";
  FServer->SetReply(klvtest::TReply{200, {}, "text/event-stream", {piece("Hola"), "data: " + error + "\n\n"}});
  r = Run({"api", "audio.transcriptions.create", "-f", wav, "-m", "gpt-transcribe", "--stream"});
  // A streamed error event fails the run with status 1 even though the HTTP status was 200; the
  // message repeats the status line and the event's JSON.
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_EQ("Hola\n", r.Out);
  EXPECT_EQ("klv-openai: HTTP/1.1 200 OK. " + error + "\n", r.Err);
}

TEST_F(CliIntegration, TranslatesTextFromTheCommandLineOrStandardInput) {
  // Server-sent event with an event: line naming the type before the data line.
  auto event = [](const std::string& aType, const std::string& aMembers) {
    return "event: " + aType + "\ndata: {\"type\":\"" + aType + "\"," + aMembers + "}\n\n";
  };
  const klvtest::TReply reply{200,
                              {},
                              "text/event-stream",
                              {event("response.output_text.delta", R"("delta":"Bonjour")"),
                               event("response.output_text.delta", R"("delta":", le monde")"),
                               event("response.output_text.done", R"("text":"Bonjour, le monde")"),
                               event("response.completed", R"("response":{"status":"completed"})")}};
  FServer->SetReply(reply);
  TResult r = Run({"api", "responses.translate", "--to", "French", "Hello, world"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ("Bonjour, le monde\n", r.Out);
  EXPECT_EQ("/v1/responses", FServer->Last().Target);
  const std::string body = FServer->Last().Body;
  // Without -m the request opens with the default model and the instructions; the text given on
  // the command line is the last content item.
  EXPECT_EQ(0u, body.find(R"({"model":"gpt-6-luna","instructions":")")) << body;
  EXPECT_NE(std::string::npos, body.find(R"("text":"Hello, world"}]}])")) << body;

  const std::string in = FDir.File("in.txt");
  WriteFile(in, "Hello, world\n");
  FServer->SetReply(reply);
  // -t is the short form of --to; the text comes from the file on standard input instead of an
  // argument.
  r = Run({"api", "responses.translate", "-t", "French", "-m", "gpt-6-sol"}, true, "", in);
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ("Bonjour, le monde\n", r.Out);
  // The default model name is 10 bytes long and starts at offset 10, right after {"model":", so
  // replace(10, 10, ...) swaps in the -m value; equal bodies also show that the trailing newline
  // of the input file is not sent.
  EXPECT_EQ(FServer->Last().Body, std::string(body).replace(10, 10, "gpt-6-sol")) << "only the model differs";
}

// A non-2xx reply writes nothing to standard output; standard error gets the status line and the
// raw body, and the exit status is 1.
TEST_F(CliIntegration, AFailingCallPrintsTheErrorAndExitsWithOne) {
  const std::string error = R"({"error":{"message":"No such File object: file-x","type":"invalid_request_error"}})";
  FServer->SetReply(404, error);
  const TResult r = Run({"api", "files.retrieve", "-i", "file-x"});
  EXPECT_EQ(1, r.ExitCode);
  EXPECT_EQ("", r.Out);
  EXPECT_EQ("klv-openai: HTTP/1.1 404 Not Found. " + error + "\n", r.Err);
  EXPECT_EQ("/v1/files/file-x", FServer->Last().Target);
}

TEST_F(CliIntegration, UsageErrorsExitWithTwo) {
  // Each case pairs arguments with a piece of the expected message; the --base-url cases reject
  // plain HTTP, a path other than /v1, user information, an empty port and a non-numeric port.
  const struct {
    std::vector<std::string> Args;
    const char* Message;
  } cases[] = {
      {{"api", "completions.create", "-p", "x"}, "-m/--model"},
      {{"api", "nosuch.command"}, "unknown command: nosuch.command"},
      {{"api", "models.list", "--bogus"}, "unrecognized argument: --bogus"},
      {{"--base-url", "http://127.0.0.1:1/v1", "api", "models.list"}, "https://HOST[:PORT]/v1"},
      {{"--base-url", "https://127.0.0.1:1/v2", "api", "models.list"}, "https://HOST[:PORT]/v1"},
      {{"--base-url", "https://user@evil/x/v1", "api", "models.list"}, "https://HOST[:PORT]/v1"},
      {{"--base-url", "https://127.0.0.1:/v1", "api", "models.list"}, "https://HOST[:PORT]/v1"},
      {{"--base-url", "https://127.0.0.1:44x/v1", "api", "models.list"}, "https://HOST[:PORT]/v1"},
      {{"api", "completions.create", "-m", "m", "-p", "x", "--temperature", "warm"}, "not a number"},
      {{"api", "completions.create", "-m", "m", "-p", "x", "--temperature", "nan"}, "not a finite number: nan"},
      {{"api", "chat.completions.create", "-m", "m", "-g", "user", "x", "--temperature", "inf"}, "not a finite number"},
      {{"api", "edits.create", "-m", "m", "--instruction", "x", "--temperature", "1e999"}, "not a finite number"},
      {{"api", "audio.translations.create", "-f", "x.wav", "-m", "m", "--temperature", "nan"}, "not a finite number"},
      {{"--timeout", "0", "api", "models.list"}, "--timeout"},
      {{"--timeout", "soon", "api", "models.list"}, "--timeout"},
      {{"api", "audio.transcriptions.create", "-f", "x.wav", "-m", "m", "--stream=yes"}, "--stream takes no value"},
      {{"api", "responses.translate", "--to", "French.\nAnd then", "Hi"}, "option --to: The target language"},
      {{"api", "responses.translate", "--to", "French"}, "no text to translate"},
      {{"api", "responses.translate", "--to", "French", "Hi", "again"}, "unrecognized argument: again"},
      {{}, "api"},
  };
  // Runs without the server's options and checks exit status 2, the case's message and the usage
  // text on standard error.
  auto expectUsageError = [this](const std::vector<std::string>& args, const char* message) {
    const TResult r = Run(args, false);
    EXPECT_EQ(2, r.ExitCode) << message;
    EXPECT_NE(std::string::npos, r.Err.find(message)) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("usage:")) << r.Err;
  };
  // The key is still set here, so each of these fails on its arguments alone.
  for (const auto& c : cases) expectUsageError(c.Args, c.Message);
  // Without a key nothing is sent to the public service.
  unsetenv("OPENAI_API_KEY");
  // With no key, the run stops with a usage error before any request is made.
  expectUsageError({"api", "models.list"}, "OPENAI_API_KEY");
  // Naming the public service's address changes nothing.
  expectUsageError({"--base-url", "https://api.openai.com/v1", "api", "models.list"}, "OPENAI_API_KEY");
  // Uppercase host, explicit port 443 and a trailing slash still count as the public service's
  // address, so the missing key is still reported.
  expectUsageError({"--base-url", "https://API.OpenAI.com:443/v1/", "api", "models.list"}, "OPENAI_API_KEY");
  // The server saw none of the runs above.
  EXPECT_TRUE(FServer->Requests().empty());
}

// Help exits 0 and prints to standard output, at the top level, under api and for a single
// command.
TEST_F(CliIntegration, HelpOnEveryLevel) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"api", "--help"}, {"api", "images.edit", "--help"}}) {
    const TResult r = Run(args, false);
    EXPECT_EQ(0, r.ExitCode);
    EXPECT_EQ(0u, r.Out.find("usage: klv-openai")) << r.Out;
  }
  // The api help lists the commands, including fine_tunes.events; a command's help lists its own
  // options, such as images.edit's --mask.
  EXPECT_NE(std::string::npos, Run({"api", "--help"}, false).Out.find("fine_tunes.events"));
  EXPECT_NE(std::string::npos, Run({"api", "images.edit", "--help"}, false).Out.find("--mask FILE"));
}

// Whatever the command cannot use is a failure with a clear message and exit status 1: a status
// other than 2xx, a reply that is not JSON where JSON is expected, a reply without the expected
// members, and standard output that cannot be written.
TEST_F(CliIntegration, RepliesTheCommandCannotUseExitWithOne) {
  const std::string wav = FDir.File("clip.wav");
  WriteFile(wav, "RIFF-data");
  const std::vector<std::string> models{"api", "models.list"};
  const std::vector<std::string> chat{"api", "chat.completions.create", "-m", "m", "-g", "user", "hi"};
  const std::vector<std::string> audio{"api", "audio.transcriptions.create", "-f", wav, "-m", "whisper-1"};
  // Each case sets the reply status, body and content type; the command must exit 1, print nothing
  // to standard output and put exactly Err on standard error.
  const struct {
    const char* Name;
    int Status;
    std::string Body, ContentType;
    std::vector<std::string> Args;
    std::string Err;
  } cases[] = {
      {"HTML page", 200, "<html><body>Sign in</body></html>", "text/html", models,
       "klv-openai: the reply is not a JSON object: <html><body>Sign in</body></html>\n"},
      {"invalid JSON", 200, R"({"object":"list",)", "application/json", models,
       "klv-openai: the reply is not a JSON object: {\"object\":\"list\",\n"},
      {"redirect", 302, "moved", "text/plain", models, "klv-openai: HTTP/1.1 302 Found. moved\n"},
      {"chat without choices", 200, R"({"error":null})", "application/json", chat,
       "klv-openai: the reply holds no choices: {\"error\":null}\n"},
      {"audio JSON without text", 200, R"({"task":"x"})", "application/json", audio,
       "klv-openai: the reply holds no text: {\"task\":\"x\"}\n"},
      {"audio plain text for JSON", 200, "Hello", "text/plain", audio,
       "klv-openai: the reply is not a JSON object: Hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FServer->SetReply(c.Status, c.Body, c.ContentType);
    const TResult r = Run(c.Args);
    EXPECT_EQ(1, r.ExitCode);
    EXPECT_EQ("", r.Out);
    EXPECT_EQ(c.Err, r.Err);
  }
  FServer->SetReply(200, R"({"object":"list","data":[]})");
  // Writes to /dev/full fail, so the printed list cannot be written and the run must exit 1 with
  // its own message.
  const TResult full = Run(models, true, "/dev/full");
  EXPECT_EQ(1, full.ExitCode);
  EXPECT_EQ("klv-openai: cannot write to standard output\n", full.Err);
}

TEST_F(CliIntegration, AudioReplyFormatsOtherThanJSONArePrintedAsSent) {
  const std::string wav = FDir.File("clip.wav");
  WriteFile(wav, "RIFF-data");
  const std::string verbose = R"({"task":"translate","language":"spanish","duration":1.5,"text":"Hi","segments":[]})";
  const std::string srt = "1\n00:00:00,000 --> 00:00:01,500\nHi\n";
  // Only json is reduced to its text; verbose_json, srt and text are printed as received, and
  // verbose_json, which has no trailing newline, gets one.
  const struct {
    const char* Format;
    std::string Reply, ContentType, Out;
  } cases[] = {
      {"verbose_json", verbose, "application/json", verbose + "\n"},
      {"srt", srt, "text/plain", srt},
      {"text", "Hi\n", "text/plain", "Hi\n"},
      {"json", R"({"text":"Hi"})", "application/json", "Hi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    FServer->SetReply(200, c.Reply, c.ContentType);
    const TResult r =
        Run({"api", "audio.translations.create", "-f", wav, "-m", "whisper-1", "--response-format", c.Format});
    EXPECT_EQ(0, r.ExitCode) << r.Err;
    EXPECT_EQ(c.Out, r.Out);
  }
}

// A value the user gave is sent, also when it is the one the request would leave out.
TEST_F(CliIntegration, ZeroTemperatureIsSent) {
  // A temperature of 0 and max_tokens of 0 still appear in the body, for both the chat and the
  // completions command.
  FServer->SetReply(200, R"({"choices":[]})");
  TResult r = Run({"api", "chat.completions.create", "-m", "m", "-g", "user", "hi", "--temperature", "0"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_NE(std::string::npos, FServer->Last().Body.find(R"("temperature":0)")) << FServer->Last().Body;
  FServer->SetReply(200, R"({"choices":[]})");
  r = Run({"api", "completions.create", "-m", "m", "-p", "hi", "--temperature", "0", "--max-tokens", "0"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_NE(std::string::npos, FServer->Last().Body.find(R"("temperature":0)")) << FServer->Last().Body;
  EXPECT_NE(std::string::npos, FServer->Last().Body.find(R"("max_tokens":0)")) << FServer->Last().Body;
}

// A long error body is cut to fit a 64 KiB limit without splitting a UTF-8 character, and a note
// gives the cut length and the full size.
TEST_F(CliIntegration, ErrorBodiesAreCutAt64KiB) {
  std::string body;
  while (body.size() < 100000) body += "\xC3\xA9"; // é: the cut must not split it
  // With one leading byte every character starts at an odd offset; offset 65535 starts one, so a
  // cut at 65536 bytes would split it and the cut backs off to 65535.
  body = "x" + body;                               // so that byte 65536 is in the middle of one
  FServer->SetReply(500, body, "text/plain");
  const TResult r = Run({"api", "models.list"});
  EXPECT_EQ(1, r.ExitCode);
  const std::string head = "klv-openai: HTTP/1.1 500 Internal Server Error. ";
  // The expected text keeps 65535 of the 100001 body bytes, then a newline and the note.
  EXPECT_EQ(head + body.substr(0, 65535) + "\n[error body cut at 65535 of " + std::to_string(body.size()) + " bytes]\n",
            r.Err);
}

// --version needs no server; the organization comes from OPENAI_ORG_ID, and -o overrides it.
TEST_F(CliIntegration, VersionOrganizationFromTheEnvironmentAndTimeout) {
  const TResult v = Run({"--version"}, false);
  EXPECT_EQ(0, v.ExitCode);
  EXPECT_EQ("klv-openai 2023.5.0\n", v.Out);

  setenv("OPENAI_ORG_ID", "org-env", 1);
  FServer->SetReply(200, R"({"data":[]})");
  EXPECT_EQ(0, Run({"api", "models.list"}).ExitCode);
  EXPECT_EQ("org-env", FServer->Last().Header("OpenAI-Organization"));
  EXPECT_EQ(0, Run({"-o", "org-option", "api", "models.list"}).ExitCode);
  EXPECT_EQ("org-option", FServer->Last().Header("OpenAI-Organization"));
  unsetenv("OPENAI_ORG_ID");

  // A server that never answers: the call ends at the time limit.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listener, 4));
  socklen_t len = sizeof addr;
  // Port 0 in bind let the kernel pick a free port; getsockname reads it back.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
  // No --ca-file is needed, since the handshake never gets far enough to check a certificate.
  const TResult t = Run({"--base-url", silent, "--timeout", "0.3", "api", "models.list"}, false);
  close(listener);
  EXPECT_EQ(1, t.ExitCode);
  // The limit is reported in seconds, just as it was given.
  EXPECT_EQ("klv-openai: The request took longer than its time limit of 0.3 s.\n", t.Err);
}

// OPENAI_BASE_URL replaces --base-url, while --ca-file is still given so the test certificate is
// accepted; fine_tunes.cancel turns into a POST to the fine-tunes path.
TEST_F(CliIntegration, BaseURLFromTheEnvironment) {
  setenv("OPENAI_BASE_URL", BaseURL().c_str(), 1);
  FServer->SetReply(200, R"({"id":"ft-1"})");
  const TResult r = Run({"--ca-file", PKI().CACert, "api", "fine_tunes.cancel", "-i", "ft-1"}, false);
  unsetenv("OPENAI_BASE_URL");
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ("/v1/fine-tunes/ft-1/cancel", FServer->Last().Target);
  EXPECT_EQ("POST", FServer->Last().Method);
}

} // namespace

// realtime.translate against the realtime translation stand-in: an 8 kHz stereo file is mixed
// down, resampled to 24 kHz and streamed; the translation is printed and the speech written.
TEST_F(CliIntegration, RealtimeTranslatePrintsTheTranslationAndWritesTheSpeech) {
  // A Python peer serves the realtime session over TLS with the test server certificate; the
  // "normal" argument is passed through to the script.
  klvtest::TPythonPeer peer(std::string(KLV_SOURCE_ROOT) + "/tests/openai/realtime_peer.py",
                            {"normal", PKI().ServerCert, PKI().ServerKey});
  // 4000 stereo frames of two 16-bit samples each, 16000 bytes in all; at 8000 Hz that is 0.5 s.
  // The sample value is i, masked to 15 bits so it stays non-negative.
  std::string samples;
  for (int i = 0; i < 4000; ++i)
    for (int channel = 0; channel < 2; ++channel)
      samples += std::string{static_cast<char>(i & 0xFF), static_cast<char>((i >> 8) & 0x7F)};
  // Little-endian encoding of v in n bytes, as the WAV header fields need.
  const auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // The 44-byte PCM header: RIFF size is 36 plus the data size, fmt chunk 16 bytes, format 1, 2
  // channels, 8000 Hz, 32000 bytes per second (8000 x 2 channels x 2 bytes), block align 4, 16
  // bits.
  WriteFile(FDir.File("in.wav"), "RIFF" + le(36 + samples.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) +
                                     le(8000, 4) + le(32000, 4) + le(4, 2) + le(16, 2) + "data" +
                                     le(samples.size(), 4) + samples);
  const std::string aBase = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/v1";
  const TResult r = Run({"--base-url", aBase, "--ca-file", PKI().CACert, "api", "realtime.translate", "-f",
                         FDir.File("in.wav"), "--to", "de", "-o", FDir.File("speech.wav"), "--fast"},
                        false);
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  // The first printed line begins with "[0+".
  EXPECT_EQ(r.Out.rfind("[0+", 0), 0u) << r.Out;
  EXPECT_NE(r.Err.find("the service reports: just a test"), std::string::npos) << r.Err;
  const std::string aSpeech = ReadFile(FDir.File("speech.wav"));
  ASSERT_GT(aSpeech.size(), 44u);
  // Offset 24 of the output's header holds the sample rate, which must be 24000.
  EXPECT_EQ(aSpeech.substr(24, 4), le(24000, 4));
  // 0.5 s of the file (less the resampler's last sample) and 2 s of silence, all sent back.
  EXPECT_NEAR(static_cast<double>(aSpeech.size() - 44), (12000 + 48000) * 2.0, 8.0);
  // The peer reports the session update it received; the target language from --to must be in it.
  const std::string report = peer.ReadLine();
  EXPECT_NE(report.find("\"update\": {\"audio\": {\"output\": {\"language\": \"de\"}}}"), std::string::npos) << report;

  // Without --to the command is a usage error naming the missing option.
  const TResult usage = Run({"api", "realtime.translate", "-f", FDir.File("in.wav")}, false);
  EXPECT_EQ(2, usage.ExitCode);
  EXPECT_NE(usage.Err.find("--to"), std::string::npos) << usage.Err;
}
