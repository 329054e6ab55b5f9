// The OpenAI client against an HTTPS server on 127.0.0.1: header lines, paths, bodies, uploads,
// replies and errors as they reach the wire and the caller.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>

#include "base/klvSysUtils.h"
#include "openai/klvHTTP_API_OpenAI.h"
#include "tests/support/klvTestHTTPS.h"

using namespace klv;
using klvtest::PKI;
using klvtest::ReadFile;
using klvtest::TRequest;
using klvtest::WriteFile;

namespace {

// A small valid WAV file: 16 kHz mono 16-bit, a few samples, with a NUL and high bytes.
std::string SmallWAV() {
  // The length 8 is passed explicitly because the literal starts with a NUL byte; built from the
  // bare char pointer, the string would stop at that first byte and be empty.
  std::string pcm = std::string("\x00\x10\xFF\x7F\x00\x80\x01\x00", 8);
  // Writes v as n bytes, least significant first. For example, le(16000, 4) turns 0x3E80 into the
  // bytes 0x80, 0x3E, 0x00, 0x00.
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // The RIFF size is 36 plus the data size, so 44 for the 8 sample bytes: the whole file minus
  // "RIFF" and the size field itself. The byte rate of 32000 is 16000 samples × 2 bytes per frame,
  // which matches the block align of 2.
  return "RIFF" + le(36 + static_cast<uint32_t>(pcm.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
         le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(static_cast<uint32_t>(pcm.size()), 4) + pcm;
}

// Each test gets a fresh HTTPS server, a client aimed at it with key "sk-test", and a WAV file in
// its own temporary folder. The server keeps every request, so tests read back what reached the
// wire.
class OpenAIIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    // The server is made first because the client's host is read from it.
    FServer = std::make_unique<klvtest::THTTPSServer>();
    FApi.OpenAIOptions().SetHost(FServer->Host());
    FApi.OpenAIOptions().SetApiKey("sk-test");
    // The client checks the test server's certificate against the test PKI's CA.
    FApi.TLSOptions().SetRootCertFile(PKI().CACert);
    FWav = FDir.File("speech.wav");
    WriteFile(FWav, SmallWAV());
  }

  // Declared first, so it is built before and destroyed after the server and the client, which are
  // torn down in reverse order of declaration.
  klvtest::TTempDir FDir;
  std::unique_ptr<klvtest::THTTPSServer> FServer;
  TklvHTTP_API_OpenAI FApi;
  std::string FWav;
};

TEST_F(OpenAIIntegration, HeaderLinesCarryKeyAndOrganizationOnlyWhenSet) {
  // With the fixture's key and no organization set, the key travels as a Bearer value and no
  // organization header line is sent.
  FApi._GetModels();
  TRequest r = FServer->Last();
  EXPECT_EQ("Bearer sk-test", r.Header("Authorization"));
  EXPECT_FALSE(r.HasHeader("OpenAI-Organization"));

  FApi.OpenAIOptions().SetOrganization("org-123");
  // Clearing the key in the same call that sets the organization shows that both headers are
  // settled per request from the current options.
  FApi.OpenAIOptions().SetApiKey("");
  FApi._CreateModeration("x");
  r = FServer->Last();
  ASSERT_TRUE(r.HasHeader("Authorization"));
  // An empty key still yields an Authorization line: the word Bearer followed only by spaces or
  // nothing. find_first_not_of from position 6 returns npos both for "Bearer" and for "Bearer ".
  EXPECT_EQ("Bearer", r.Header("Authorization").substr(0, 6));
  EXPECT_EQ(std::string::npos, r.Header("Authorization").find_first_not_of(' ', 6));
  EXPECT_EQ("org-123", r.Header("OpenAI-Organization"));
  EXPECT_EQ("application/json", r.Header("Content-Type"));
  // The basic moderation call sends only the input member.
  EXPECT_EQ(R"({"input":"x"})", r.Body);
}

// A key or organisation with a line break would add header lines of its own: refused before
// anything is sent, the key never shown in the message.
TEST_F(OpenAIIntegration, KeyOrOrganizationWithLineBreaksIsRefused) {
  // Each case holds the key, the organization, and the header name the error message must mention.
  struct TCase {
    const char* Key;
    const char* Organization;
    const char* Header;
  } cases[] = {{"sk-1\r\nX-Injected: 1", "", "Authorization"},
               {"sk-1\n", "", "Authorization"},
               {"sk-1", "org\r\nX-Injected: 1", "OpenAI-Organization"}};
  // Both options are set in every case so no value carries over from the previous one. The third
  // case has a clean key, so its error can only come from the organization.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Header);
    FApi.OpenAIOptions().SetApiKey(c.Key);
    FApi.OpenAIOptions().SetOrganization(c.Organization);
    try {
      FApi._CreateModeration("x");
      ADD_FAILURE() << "no error";
    } catch (const EIdInvalidHeader& e) {
      EXPECT_NE(std::string::npos, e.Message().find(c.Header)) << e.Message();
      // The message must not contain the key's text, even in the organization case where the key
      // is valid.
      EXPECT_EQ(std::string::npos, e.Message().find("sk-1")) << e.Message();
    }
  }
  // None of the three refusals let a request through.
  EXPECT_TRUE(FServer->Requests().empty());
}

TEST_F(OpenAIIntegration, EveryEndpointHasItsMethodAndPath) {
  // _UploadFile needs an existing file; one JSON line is enough because only method and target are
  // checked. The image edit and variation rows reuse the WAV, since file contents do not matter
  // here.
  const std::string jsonl = FDir.File("train.jsonl");
  WriteFile(jsonl, "{}\n");
  // Identifiers are percent-encoded into one path segment. The colon of a model name becomes %3A,
  // and ".." becomes %2E%2E, so it cannot act as a parent-folder segment.
  const struct {
    std::function<void()> Call;
    const char* Method;
    const char* Target;
  } cases[] = {
      {[&] { FApi.GetModels(); }, "GET", "/v1/models"},
      {[&] { FApi.GetModel("text-davinci-003"); }, "GET", "/v1/models/text-davinci-003"},
      {[&] { FApi._CreateCompletion("m", "p"); }, "POST", "/v1/completions"},
      {[&] { FApi._CreateChatCompletion("m", "hi", "user"); }, "POST", "/v1/chat/completions"},
      {[&] { FApi._CreateEdit("m", "fix", ""); }, "POST", "/v1/edits"},
      {[&] { FApi._CreateImage("a cat"); }, "POST", "/v1/images/generations"},
      {[&] { FApi._CreateImageEdit(FWav, "hat"); }, "POST", "/v1/images/edits"},
      {[&] { FApi._CreateImageVariations(FWav); }, "POST", "/v1/images/variations"},
      {[&] { FApi._CreateEmbeddings("m", "i"); }, "POST", "/v1/embeddings"},
      {[&] { FApi._CreateTranscriptionFromFile("whisper-1", FWav); }, "POST", "/v1/audio/transcriptions"},
      {[&] { FApi._CreateTranslationFromFile("whisper-1", FWav); }, "POST", "/v1/audio/translations"},
      {[&] { FApi.ListFiles(); }, "GET", "/v1/files"},
      {[&] { FApi._UploadFile(jsonl, "fine-tune"); }, "POST", "/v1/files"},
      {[&] { FApi.DeleteFile("file-1"); }, "DELETE", "/v1/files/file-1"},
      {[&] { FApi.RetrieveFile("file-1"); }, "GET", "/v1/files/file-1"},
      {[&] { FApi.RetrieveFileContent("file-1"); }, "GET", "/v1/files/file-1/content"},
      {[&] { FApi._CreateFineTune("file-1"); }, "POST", "/v1/fine-tunes"},
      {[&] { FApi.ListFineTunes(); }, "GET", "/v1/fine-tunes"},
      {[&] { FApi.RetrieveFineTune("ft-1"); }, "GET", "/v1/fine-tunes/ft-1"},
      {[&] { FApi.CancelFineTune("ft-1"); }, "POST", "/v1/fine-tunes/ft-1/cancel"},
      {[&] { FApi.ListFineTuneEvents("ft-1"); }, "GET", "/v1/fine-tunes/ft-1/events"},
      {[&] { FApi.DeleteFineTuneModel("curie:ft-x"); }, "DELETE", "/v1/models/curie%3Aft-x"},
      {[&] { FApi._CreateModeration("i"); }, "POST", "/v1/moderations"},
      // An identifier cannot reach another path.
      {[&] { FApi.RetrieveFile("../models?x#y"); }, "GET", "/v1/files/..%2Fmodels%3Fx%23y"},
      {[&] { FApi.DeleteFile(".."); }, "DELETE", "/v1/files/%2E%2E"},
  };
  // Counts the requests expected so far. Each call must add exactly one, so a call that sends
  // nothing or sends twice fails at its own row.
  size_t expected = 0;
  for (const auto& c : cases) {
    c.Call();
    const auto requests = FServer->Requests();
    // ASSERT stops at the first miscount, so later rows are not compared against the wrong back()
    // request.
    ASSERT_EQ(++expected, requests.size()) << c.Target;
    EXPECT_EQ(c.Method, requests.back().Method) << c.Target;
    EXPECT_EQ(c.Target, requests.back().Target);
  }
}

TEST_F(OpenAIIntegration, JSONBodiesReachTheServerUnchanged) {
  // Doubles are written with a full stop also under a comma locale.
  const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
  // If this locale is not installed, setlocale returns null and leaves the locale as it was. The
  // cases then still run, and the note at the end reports it.
  const bool commaLocale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  const struct {
    const char* Name;
    std::function<void()> Call;
    const char* Body;
  } cases[] = {
      {"completion with only Model",
       [&] {
         // With only the model set, the expected body holds the defaults best_of 1, n 1,
         // temperature 1 and top_p 1, with members in name order.
         TklvOpenAIClass_Request_Completion r;
         r.SetModel("text-davinci-003");
         FApi.CreateCompletion(r);
       },
       R"({"best_of":1,"model":"text-davinci-003","n":1,"temperature":1,"top_p":1})"},
      {"chat with three messages",
       [&] {
         TklvOpenAIClass_Request_ChatCompletion r;
         r.SetModel("gpt-3.5-turbo");
         r.AddMessage("system", "You translate.");
         r.AddMessage("user", "\xC2\xBFQu\xC3\xA9 \"tal\"?\n");
         r.AddMessage("assistant", "[Music]");
         FApi.CreateChatCompletion(r);
       },
       R"({"model":"gpt-3.5-turbo","messages":[{"role":"system","content":"You translate."},)"
       R"({"role":"user","content":"\u00BFQu\u00E9 \"tal\"?\n"},{"role":"assistant","content":"[Music]"}],)"
       R"("n":1,"temperature":1,"top_p":1})"},
      {"logit bias as an object and doubles",
       [&] {
         TklvOpenAIClass_Request_Completion r;
         r.SetModel("m");
         // The bias is given as JSON text and expected as a nested object, not as a quoted string.
         r.SetLogit_bias(R"({"50256":-100})");
         // 0.7 and 1.5 are the values whose decimal point a comma locale would change.
         r.SetTemperature(0.7);
         r.SetPresence_penalty(1.5);
         FApi.CreateCompletion(r);
       },
       R"({"best_of":1,"logit_bias":{"50256":-100},"model":"m","n":1,"presence_penalty":1.5,"temperature":0.7,"top_p":1})"},
      {"fine-tune with only TrainingFile",
       [&] {
         TklvOpenAIClass_Request_FineTune r;
         // With only the training file set, the expected defaults are
         // compute_classification_metrics false, n_epochs 4 and prompt_loss_weight 0.01.
         r.SetTrainingFile("file-abc");
         FApi.CreateFineTune(r);
       },
       R"({"compute_classification_metrics":false,"n_epochs":4,"prompt_loss_weight":0.01,"training_file":"file-abc"})"},
      {"embeddings with defaults",
       [&] {
         // Here the expected members are not in name order: n and response_format come before
         // model and input.
         TklvOpenAIClass_Request_Embeddings r;
         r.SetModel("text-embedding-ada-002");
         r.SetInput("Hi");
         FApi.CreateEmbeddings(r);
       },
       R"({"n":1,"response_format":"url","model":"text-embedding-ada-002","input":"Hi"})"},
  };
  // Whole bodies are compared, so a changed member order or an added default fails too.
  for (const auto& c : cases) {
    c.Call();
    EXPECT_EQ(c.Body, FServer->Last().Body) << c.Name;
    EXPECT_EQ("application/json", FServer->Last().Header("Content-Type")) << c.Name;
  }
  // The locale is restored after the loop, so the remaining checks and later tests run in the
  // saved locale.
  std::setlocale(LC_ALL, savedLocale.c_str());
  if (!commaLocale) std::cerr << "note: no comma locale installed; doubles checked in the C locale\n";

  // The underscore methods send only the members they are given, with none of the defaults the
  // request objects add.
  FApi._CreateChatCompletion("m", "Hi", "system");
  EXPECT_EQ(R"({"model":"m","messages":[{"role":"system","content":"Hi"}]})", FServer->Last().Body);
  // An empty input is left out of the edit body entirely.
  FApi._CreateEdit("m", "fix", "");
  EXPECT_EQ(R"({"model":"m","instruction":"fix"})", FServer->Last().Body);
  // Unlike the edit's input, an empty model and prompt are still sent, as empty strings.
  FApi._CreateCompletion("", "");
  EXPECT_EQ(R"({"model":"","prompt":""})", FServer->Last().Body);

  // The reply persists until it is set again; here it feeds the typed cancel result.
  FServer->SetReply(200, R"({"id":"ft-1","status":"cancelled","hyperparams":{"n_epochs":4}})");
  auto fineTune = FApi.CancelFineTune("ft-1");
  // Cancel is a POST with an empty body that still declares JSON as its content type.
  EXPECT_EQ("", FServer->Last().Body);
  EXPECT_EQ("application/json", FServer->Last().Header("Content-Type"));
  EXPECT_EQ("cancelled", fineTune->Status());
  // The nested hyperparams object is parsed into its own typed accessor.
  EXPECT_EQ(4, fineTune->Hyperparams().NEpochs());
}

TEST_F(OpenAIIntegration, TranslationUploadHasModelThenFile) {
  // The reply carries raw UTF-8 bytes inside the JSON string, and Text() must return the same
  // bytes.
  FServer->SetReply(200, "{\"text\":\"\xC2\xBFQu\xC3\xA9?\"}");
  TklvOpenAIClass_Request_Translation request;
  request.SetFilename(FWav);
  request.SetModel("whisper-1");
  auto reply = FApi.CreateTranslationFromFile(request);
  EXPECT_EQ("\xC2\xBFQu\xC3\xA9?", reply->Text());

  TRequest r = FServer->Last();
  EXPECT_EQ("/v1/audio/translations", r.Target);
  EXPECT_EQ("Bearer sk-test", r.Header("Authorization"));
  ASSERT_TRUE(r.Multipart);
  // The request-object method sends exactly model then file when no optional fields are set.
  ASSERT_EQ(2u, r.Parts.size());
  EXPECT_EQ("model", r.Parts[0].Name);
  EXPECT_EQ("whisper-1", r.Parts[0].Data);
  // A text field carries no filename; only file parts have one.
  EXPECT_EQ("", r.Parts[0].Filename);
  EXPECT_EQ("file", r.Parts[1].Name);
  // Only the base name of the temporary path is sent as the part's filename.
  EXPECT_EQ("speech.wav", r.Parts[1].Filename);
  EXPECT_EQ("audio/x-wav", r.Parts[1].ContentType);
  // The whole file, including its NUL and high bytes, arrives unchanged.
  EXPECT_EQ(SmallWAV(), r.Parts[1].Data);

  // Text fields travel as they are, between "model" and "file".
  TklvOpenAIClass_Request_Translation prompted;
  prompted.SetFilename(FWav);
  prompted.SetModel("whisper-1");
  prompted.SetPrompt("Hello world");
  // Temperature is set as text here and travels exactly as written.
  prompted.SetTemperature("0.2");
  FApi.CreateTranslationFromFile(prompted);
  r = FServer->Last();
  // The prompt goes before the file and the temperature after it, so text fields are not all
  // grouped on one side.
  ASSERT_EQ(4u, r.Parts.size());
  EXPECT_EQ("model", r.Parts[0].Name);
  EXPECT_EQ("prompt", r.Parts[1].Name);
  EXPECT_EQ("Hello world", r.Parts[1].Data);
  EXPECT_EQ("file", r.Parts[2].Name);
  EXPECT_EQ("temperature", r.Parts[3].Name);
  EXPECT_EQ("0.2", r.Parts[3].Data);

  // The basic methods send the file first.
  FApi._CreateTranscriptionFromFile("whisper-1", FWav);
  // The basic transcription call puts the file before the model, the reverse of the request-object
  // methods.
  r = FServer->Last();
  ASSERT_EQ(2u, r.Parts.size());
  EXPECT_EQ("file", r.Parts[0].Name);
  EXPECT_EQ("model", r.Parts[1].Name);
}

TEST_F(OpenAIIntegration, ImageUploadsSendNumbersAsTextAndFilesAsParts) {
  const std::string image = FDir.File("cat.png");
  const std::string mask = FDir.File("mask.png");
  WriteFile(image, "PNG-image");
  WriteFile(mask, "PNG-mask");
  // A variation with only an image sends the defaults n and response_format as text parts first,
  // then the image as a file part.
  TklvOpenAIClass_Request_Image_Variation variation;
  variation.SetImage(image);
  FApi.CreateImageVariation(variation);
  TRequest r = FServer->Last();
  ASSERT_EQ(3u, r.Parts.size());
  EXPECT_EQ("n", r.Parts[0].Name);
  EXPECT_EQ("1", r.Parts[0].Data);
  EXPECT_EQ("response_format", r.Parts[1].Name);
  EXPECT_EQ("url", r.Parts[1].Data);
  EXPECT_EQ("image", r.Parts[2].Name);
  EXPECT_EQ("cat.png", r.Parts[2].Filename);
  EXPECT_EQ("PNG-image", r.Parts[2].Data);

  TklvOpenAIClass_Request_Image_Edit edit;
  edit.SetImage(image);
  edit.SetMask(mask);
  edit.SetPrompt("un chapeau \xC3\xA0 plumes");
  FApi.CreateImageEdit(edit);
  r = FServer->Last();
  // Image, mask and prompt give five parts. The prompt is third and the mask comes last.
  ASSERT_EQ(5u, r.Parts.size());
  EXPECT_EQ("prompt", r.Parts[2].Name);
  EXPECT_EQ("un chapeau \xC3\xA0 plumes", r.Parts[2].Data);
  EXPECT_EQ("mask", r.Parts[4].Name);
  EXPECT_EQ("mask.png", r.Parts[4].Filename);
  EXPECT_EQ("PNG-mask", r.Parts[4].Data);
}

TEST_F(OpenAIIntegration, AMissingUploadFileFailsBeforeSending) {
  bool eventCalled = false;
  // The handler is set only to show that a missing file bypasses it.
  FApi.OnHTTPAPIException = [&](TObject*, Exception&) { eventCalled = true; };
  TklvOpenAIClass_Request_Translation request;
  request.SetFilename(FDir.File("missing.wav"));
  request.SetModel("whisper-1");
  // The open error is thrown straight to the caller before any connection is made.
  EXPECT_THROW(FApi.CreateTranslationFromFile(request), EFOpenError);
  EXPECT_FALSE(eventCalled);
  EXPECT_TRUE(FServer->Requests().empty());
}

TEST_F(OpenAIIntegration, ErrorRepliesRaiseOrReachTheEvent) {
  const std::string error =
      R"({"error":{"message":"Incorrect API key provided: sk-test.","type":"invalid_request_error","code":"invalid_api_key"}})";
  // The error reply persists for every call in this test.
  FServer->SetReply(401, error);
  TklvOpenAIClass_Request_Translation request;
  request.SetFilename(FWav);
  request.SetModel("whisper-1");
  try {
    FApi.CreateTranslationFromFile(request);
    FAIL() << "no error";
  } catch (const Exception& e) {
    // Without a handler, the message is the status line, ". ", and the reply body as received.
    EXPECT_EQ("HTTP/1.1 401 Unauthorized. " + error, e.Message());
  }

  std::string seen;
  // Once a handler is set, errors go to it with the client as sender instead of being thrown.
  FApi.OnHTTPAPIException = [&](TObject* sender, Exception& e) {
    EXPECT_EQ(&FApi, sender);
    seen = e.Message();
  };
  auto reply = FApi.CreateTranslationFromFile(request);
  EXPECT_EQ("HTTP/1.1 401 Unauthorized. " + error, seen);
  // With the handler, typed calls return an empty reply object rather than null.
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ("", reply->Text());
  auto models = FApi.GetModels();
  EXPECT_TRUE(models->Data().empty());
  // The basic methods return an empty string on an error reply.
  EXPECT_EQ("", FApi._GetModels());
}

TEST_F(OpenAIIntegration, NonJSONRepliesGiveEmptyTypedRepliesAndUnchangedBasicReplies) {
  const std::string srt = "1\n00:00:00,000 --> 00:00:01,500\nHello\n";
  // The third argument is the reply's content type, here not JSON.
  FServer->SetReply(200, srt, "text/plain");
  TklvOpenAIClass_Request_Transcription request;
  request.SetFilename(FWav);
  request.SetModel("whisper-1");
  request.SetResponseFormat("srt");
  // A non-JSON reply yields an empty typed text.
  EXPECT_EQ("", FApi.CreateTranscriptionFromFile(request)->Text());
  // The basic call hands back the body as it arrived.
  EXPECT_EQ(srt, FApi._CreateTranscriptionFromFile("whisper-1", FWav));
}

// The recording is speech: it is written into a new private folder of the user's runtime folder
// (else of the temporary folder), created exclusively with mode 0600, and deleted with its
// folder after the upload. A link planted under the old fixed name is never followed.
TEST_F(OpenAIIntegration, RecordAndSendUsesAPrivateFileAndDeletesIt) {
  // Records what the device found at the path it was given, before writing.
  struct TSeenFile {
    std::string Name;
    unsigned FileMode = 0, FolderMode = 0;
    bool Empty = false;
  };
  // A device that notes what it was given to write into.
  class TNotingDevice : public TklvCaptureDevice_File {
  public:
    TNotingDevice(const std::string& aSource, TSeenFile& aSeen) : TklvCaptureDevice_File(aSource), FSeen(aSeen) {}
    // Runs when the client asks the device to write the recording, so the stat calls see the state
    // the client prepared.
    void SaveToFile(const std::string& aFileName) override {
      // lstat reports a symbolic link as itself rather than its target. Masking with 07777 keeps
      // the permission and special bits and drops the file-type bits.
      struct stat file {
      }, folder{};
      ::lstat(aFileName.c_str(), &file);
      ::stat(std::filesystem::path(aFileName).parent_path().c_str(), &folder);
      // Empty is true only for a regular file of size 0. A followed link or a file the device made
      // itself would not qualify.
      FSeen = {aFileName, file.st_mode & 07777u, folder.st_mode & 07777u, S_ISREG(file.st_mode) && file.st_size == 0};
      // The base device then writes the actual recording.
      TklvCaptureDevice_File::SaveToFile(aFileName);
    }

  private:
    TSeenFile& FSeen;
  };
  const std::string source = FDir.File("spoken.wav");
  // The bytes after the WAV let the upload check tell a recording of the source apart from a plain
  // copy of it.
  WriteFile(source, SmallWAV() + "extra");
  TSeenFile seen;
  // The factory makes a new device for every recording, and all of them write into the same seen
  // record.
  FApi.SetCaptureDeviceFactory([&] { return std::make_unique<TNotingDevice>(source, seen); });
  // Separate runtime and temporary folders let the recording's location show which variable was
  // used.
  const std::string runtime = FDir.File("run"), tmp = FDir.File("tmp");
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(tmp);
  const std::string victim = FDir.File("victim.txt");
  WriteFile(victim, "keep me");
  // The link sits under the fixed name in the temporary folder. A client writing straight to that
  // name would change the victim file.
  std::filesystem::create_symlink(victim, tmp + "/klvTranslation.wav");

  // Returns nullopt for an unset variable, so the restore below can unset it rather than set it to
  // empty.
  auto saveEnv = [](const char* aName) -> std::optional<std::string> {
    const char* v = std::getenv(aName);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto oldRuntime = saveEnv("XDG_RUNTIME_DIR"), oldTmp = saveEnv("TMPDIR");
  // TMPDIR stays set for both passes; only XDG_RUNTIME_DIR is toggled.
  setenv("TMPDIR", tmp.c_str(), 1);
  FServer->SetReply(200, R"({"text":"Hello"})");
  for (const bool withRuntime : {true, false}) {
    SCOPED_TRACE(withRuntime ? "XDG_RUNTIME_DIR" : "TMPDIR");
    if (withRuntime) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    TklvOpenAIClass_Request_Translation request;
    request.SetModel("whisper-1");
    // Records through the factory's device, then uploads the recording.
    auto reply = FApi.CreateTranslation(request, 1500);
    EXPECT_EQ("Hello", reply->Text());
    // The request's filename is updated to the path the device wrote.
    EXPECT_EQ(seen.Name, request.Filename());
    const std::filesystem::path file(seen.Name);
    EXPECT_EQ("klvTranslation.wav", file.filename());
    // Two parent_path steps: the file sits in a new folder directly under the chosen base folder.
    EXPECT_EQ(withRuntime ? runtime : tmp, file.parent_path().parent_path().string());
    EXPECT_EQ(0600u, seen.FileMode);
    EXPECT_EQ(0700u, seen.FolderMode);
    EXPECT_TRUE(seen.Empty);                                   // created by the client before the device wrote
    EXPECT_FALSE(std::filesystem::exists(file.parent_path())); // deleted after the upload
    TRequest r = FServer->Last();
    ASSERT_EQ(2u, r.Parts.size());
    EXPECT_EQ("klvTranslation.wav", r.Parts[1].Filename);
    // The recording holds what was heard: the short source's samples, not the bytes after them.
    EXPECT_EQ(SmallWAV(), r.Parts[1].Data);
  }
  // The basic call too, and also when the upload fails.
  FServer->SetReply(500, "{}");
  // The loop's last pass left XDG_RUNTIME_DIR unset, so this call records under the temporary
  // folder as well.
  EXPECT_THROW(FApi._CreateTranscription("whisper-1", 1000), EIdHTTPProtocolException);
  EXPECT_EQ("/v1/audio/transcriptions", FServer->Last().Target);
  // The basic call sends the file first, so its filename is in part 0.
  EXPECT_EQ("klvTranscription.wav", FServer->Last().Parts[0].Filename);
  // The folder is gone even though the upload raised.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(seen.Name).parent_path()));
  EXPECT_EQ("keep me", ReadFile(victim));
  // Both the TMPDIR pass and the basic call made folders here, yet only the link remains.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(tmp), {})); // only the planted link

  // Restores both variables to their state before the test, unsetting those that were absent.
  if (oldRuntime) setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  if (oldTmp) setenv("TMPDIR", oldTmp->c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST_F(OpenAIIntegration, RecordingFailuresCarryTheirMessages) {
  // A device that cannot be opened; a device that records nothing.
  class TNoFile : public TklvCaptureDevice_File {
  public:
    using TklvCaptureDevice_File::TklvCaptureDevice_File;
    // Writes nothing, so no recording file is produced.
    void SaveToFile(const std::string&) override {}
  };
  const std::string source = FDir.File("spoken.wav");
  WriteFile(source, SmallWAV());
  const struct {
    TklvCaptureDeviceFactory Factory;
    const char* Message;
  } cases[] = {
      {[this] { return std::make_unique<TklvCaptureDevice_File>(FDir.File("absent.wav")); }, "MCI error"},
      {[source] { return std::make_unique<TNoFile>(source); }, "The audio file has not been created."},
  };
  for (const auto& c : cases) {
    FApi.SetCaptureDeviceFactory(c.Factory);
    TklvOpenAIClass_Request_Transcription request;
    request.SetFilename(FDir.File("rec.wav"));
    // A file already at the target name must not be taken for a new recording: the
    // missing-recording error is still expected.
    WriteFile(request.Filename(), "an earlier recording");
    try {
      FApi.CreateTranscription(request, 100);
      ADD_FAILURE() << "no error for " << c.Message;
    } catch (const Exception& e) {
      // what() must equal the message exactly.
      EXPECT_STREQ(c.Message, e.what());
    }
  }
  // Neither failure reaches the server.
  EXPECT_TRUE(FServer->Requests().empty());
}

// The transcriptions and responses endpoints (the roads of transcribing and of translating text)
// keep their connection between calls; the translations endpoint opens one per call even when
// the client keeps connections; the other endpoints keep theirs only when it does.
TEST_F(OpenAIIntegration, NewerEndpointsKeepTheirConnectionTranslationsOpenOnePerCall) {
  TklvOpenAIClass_Request_Translation translation;
  translation.SetModel("whisper-1");
  translation.SetFilename(FWav);
  TklvOpenAIClass_Request_Transcription transcription;
  transcription.SetModel("gpt-4o-transcribe");
  transcription.SetFilename(FWav);
  struct TCase {
    const char* Name;
    bool ClientKeeps;
    std::function<void()> Call;
    // Read from the remote ports of the two requests: 1 means the second call reused the first
    // call's connection.
    size_t Connections; // of two calls
  } cases[] = {
      {"translations", false, [&] { FApi.CreateTranslationFromFile(translation); }, 2},
      {"translations, the client keeping connections", true, [&] { FApi.CreateTranslationFromFile(translation); }, 2},
      {"transcriptions", false, [&] { FApi.CreateTranscriptionFromFile(transcription); }, 1},
      {"transcriptions streamed", false, [&] { FApi.CreateTranscriptionStream(transcription, {}); }, 1},
      {"responses", false, [&] { FApi.TranslateText("Hallo", "English"); }, 1},
      {"models", false, [&] { FApi._GetModels(); }, 2},
      {"models, the client keeping connections", true, [&] { FApi._GetModels(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Set per case, so every row starts from a known client setting.
    FApi.SetKeepConnections(c.ClientKeeps);
    const size_t before = FServer->Requests().size();
    c.Call();
    c.Call();
    const auto requests = FServer->Requests();
    ASSERT_EQ(before + 2, requests.size());
    // Both requests of one connection share a client port, so the set's size counts the
    // connections used.
    EXPECT_EQ(c.Connections, (std::set<int>{requests[before].RemotePort, requests[before + 1].RemotePort}.size()));
  }
  // Switched off, the newer endpoints open a connection per call too.
  FApi.SetKeepConnections(false);
  // Both the client switch and the options switch are turned off.
  FApi.OpenAIOptions().SetKeepConnections(false);
  FApi.TranslateText("Hallo", "English");
  FApi.TranslateText("Hallo", "English");
  const auto requests = FServer->Requests();
  // Two consecutive translations now arrive from different client ports.
  EXPECT_NE(requests[requests.size() - 2].RemotePort, requests.back().RemotePort);
}

TEST_F(OpenAIIntegration, LogOptionsApplyToTheNextCall) {
  const std::string log = FDir.File("traffic.log");
  FApi._GetModels();
  // While logging is not enabled, no log file is created.
  EXPECT_FALSE(std::filesystem::exists(log));
  FApi.OpenAIOptions().LogOptions().SetFileName(log);
  FApi.OpenAIOptions().LogOptions().SetEnabled(true);
  FApi._GetModels();
  const std::string text = ReadFile(log);
  EXPECT_NE(std::string::npos, text.find("Sent ")) << text;
  EXPECT_NE(std::string::npos, text.find("GET /v1/models")) << text;
  // The Authorization value is not written to the log.
  EXPECT_EQ(std::string::npos, text.find("sk-test")) << "the key is not logged";

  // A new file name alone is taken over too.
  const std::string second = FDir.File("second.log");
  FApi.OpenAIOptions().LogOptions().SetFileName(second);
  FApi._ListFiles();
  EXPECT_NE(std::string::npos, ReadFile(second).find("GET /v1/files"));
  // After the file name changes, the earlier log gets no new entries.
  EXPECT_EQ(std::string::npos, ReadFile(log).find("GET /v1/files"));
}

} // namespace
