// klv-openai end to end against an HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "tests/support/klvTestHTTPS.h"

namespace {

using klvtest::PKI;
using klvtest::ReadFile;
using klvtest::WriteFile;

struct TResult {
  int ExitCode = -1;
  std::string Out, Err;
};

std::string Quote(const std::string& aArg) {
  std::string q = "'";
  for (char c : aArg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class CliIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    FServer = std::make_unique<klvtest::THTTPSServer>();
    setenv("OPENAI_API_KEY", "sk-cli", 1);
    unsetenv("OPENAI_BASE_URL");
  }

  std::string BaseURL() const { return "https://" + FServer->Host() + "/v1"; }

  // Runs klv-openai with the server's base URL and the test CA in front of aArgs.
  TResult Run(const std::vector<std::string>& aArgs, bool aWithServer = true) {
    std::string cmd = Quote(KLV_OPENAI_EXE);
    if (aWithServer) cmd += " --base-url " + Quote(BaseURL()) + " --ca-file " + Quote(PKI().CACert);
    for (const auto& a : aArgs) cmd += " " + Quote(a);
    const std::string out = FDir.File("out"), err = FDir.File("err");
    cmd += " >" + Quote(out) + " 2>" + Quote(err);
    const int status = std::system(cmd.c_str());
    TResult r;
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.Out = ReadFile(out);
    r.Err = ReadFile(err);
    return r;
  }

  klvtest::TTempDir FDir;
  std::unique_ptr<klvtest::THTTPSServer> FServer;
};

TEST_F(CliIntegration, ListsModelsWithTheKeyFromTheEnvironment) {
  FServer->SetReply(200, R"({"object":"list","data":[]})");
  const TResult r = Run({"--organization", "org-1", "api", "models.list"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ("{\"object\":\"list\",\"data\":[]}\n", r.Out);
  const auto req = FServer->Last();
  EXPECT_EQ("GET", req.Method);
  EXPECT_EQ("/v1/models", req.Target);
  EXPECT_EQ("Bearer sk-cli", req.Header("Authorization"));
  EXPECT_EQ("org-1", req.Header("OpenAI-Organization"));
}

TEST_F(CliIntegration, ChatPrintsEachChoice) {
  FServer->SetReply(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Bonjour"}},)"
                         R"({"index":1,"message":{"role":"assistant","content":"Salut \u00e0 tous"}}]})");
  const TResult r = Run({"api", "chat.completions.create", "-m", "gpt-3.5-turbo", "-g", "system", "Translate to French.",
                         "-g", "user", "Hello", "-n", "2", "--temperature", "0.5"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ("Bonjour\nSalut \xC3\xA0 tous\n", r.Out);
  EXPECT_EQ(R"({"model":"gpt-3.5-turbo","messages":[{"role":"system","content":"Translate to French."},)"
            R"({"role":"user","content":"Hello"}],"n":2,"temperature":0.5,"top_p":1})",
            FServer->Last().Body);
}

TEST_F(CliIntegration, EmbeddingsSendOnlyTheirOwnMembers) {
  const TResult r = Run({"api", "embeddings.create", "-m", "text-embedding-ada-002", "-i", "The food was good"});
  EXPECT_EQ(0, r.ExitCode) << r.Err;
  EXPECT_EQ(R"({"model":"text-embedding-ada-002","input":"The food was good"})", FServer->Last().Body);
}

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
      {{}, "api"},
  };
  auto expectUsageError = [this](const std::vector<std::string>& Args, const char* Message) {
    const TResult r = Run(Args, false);
    EXPECT_EQ(2, r.ExitCode) << Message;
    EXPECT_NE(std::string::npos, r.Err.find(Message)) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("usage:")) << r.Err;
  };
  for (const auto& c : cases) expectUsageError(c.Args, c.Message);
  // Without a key nothing is sent to the public service.
  unsetenv("OPENAI_API_KEY");
  expectUsageError({"api", "models.list"}, "OPENAI_API_KEY");
  EXPECT_TRUE(FServer->Requests().empty());
}

TEST_F(CliIntegration, HelpOnEveryLevel) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"api", "--help"}, {"api", "images.edit", "--help"}}) {
    const TResult r = Run(args, false);
    EXPECT_EQ(0, r.ExitCode);
    EXPECT_EQ(0u, r.Out.find("usage: klv-openai")) << r.Out;
  }
  EXPECT_NE(std::string::npos, Run({"api", "--help"}, false).Out.find("fine_tunes.events"));
  EXPECT_NE(std::string::npos, Run({"api", "images.edit", "--help"}, false).Out.find("--mask FILE"));
}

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
