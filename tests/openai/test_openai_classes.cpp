// Request bodies and reply reading of the OpenAI request and reply classes.
#include <gtest/gtest.h>

#include <functional>

#include "json/klvJSON.h"
#include "openai/klvHTTP_API_OpenAI.h"

using namespace klv;

namespace {

// Name labels the case in failure output, Write builds a request and serialises it, and Expected
// is the exact JSON text, so member order and escaping both matter.
struct TBodyCase {
  const char* Name;
  std::function<std::string()> Write;
  const char* Expected;
};

// Members with defaults (n, temperature, top_p, best_of) are written even when never set, and
// optional ones only after a setter. Setting a numeric member to 0 or a string to empty leaves it
// out, as the fine-tune and embeddings cases show.
TEST(OpenAIRequest, BodiesHaveTheMembersInOrderAndOnlyWhenSet) {
  const TBodyCase cases[] = {
      {"completion with an empty Model still sends it", [] { return TklvOpenAIClass_Request_Completion().AsString(); },
       R"({"best_of":1,"model":"","n":1,"temperature":1,"top_p":1})"},
      {"completion with every member",
       [] {
         // Every setter is called, and the expected text shows that output order is fixed by the
         // class, not by the order of the calls; top_p set to 0 is left out altogether.
         TklvOpenAIClass_Request_Completion r;
         r.SetModel("m");
         r.SetPrompt("p");
         r.SetTemperature(0.7);
         r.SetTop_p(0);
         r.SetN(2);
         r.SetStream(true);
         r.SetStop({"\n", "END"});
         r.SetMaxTokens(16);
         r.SetPresence_penalty(0.5);
         r.SetFrequency_penalty(-1.5);
         r.SetBestOf(3);
         // The bias is given as JSON text and is written as a nested object, not as a quoted
         // string.
         r.SetLogit_bias(R"({"50256":-100})");
         r.SetUser("u");
         return r.AsString();
       },
       R"({"best_of":3,"frequency_penalty":-1.5,"logit_bias":{"50256":-100},"max_tokens":16,)"
       R"("model":"m","prompt":"p","n":2,"presence_penalty":0.5,"stop":["\n","END"],"stream":true,)"
       R"("temperature":0.7,"user":"u"})"},
      {"chat message on its own",
       [] {
         // role is written as user although only content and name were set, and it sits between
         // them.
         TklvOpenAIClass_Request_Completion_Message m;
         m.SetContent("c");
         m.SetName("n");
         return m.AsString();
       },
       R"({"content":"c","role":"user","name":"n"})"},
      {"edit",
       [] {
         TklvOpenAIClass_Request_Edit r;
         r.SetModel("text-davinci-edit-001");
         r.SetInstruction("Fix the spelling");
         r.SetInput("Wat day");
         return r.AsString();
       },
       R"({"model":"text-davinci-edit-001","input":"Wat day","instruction":"Fix the spelling","n":1,"temperature":1,"top_p":1})"},
      {"moderation",
       [] {
         TklvOpenAIClass_Request_Moderation r;
         r.SetInput("text");
         return r.AsString();
       },
       R"({"input":"text"})"},
      {"fine-tune with classification betas",
       [] {
         TklvOpenAIClass_Request_FineTune r;
         // compute_classification_metrics false is written with the betas, while n_epochs and
         // prompt_loss_weight set to 0 are omitted.
         r.SetClassificationBetas({0.5, 1, 2.25});
         r.SetNEpochs(0);
         r.SetPromptLossWeight(0);
         return r.AsString();
       },
       R"({"classification_betas":[0.5,1,2.25],"compute_classification_metrics":false})"},
      {"embeddings without the image members",
       [] {
         TklvOpenAIClass_Request_Embeddings r;
         // Zero n and empty response_format drop the members that otherwise appear with defaults,
         // compare n:1 and response_format url in the image edit case.
         r.SetN(0);
         r.SetResponseFormat("");
         r.SetModel("m");
         r.SetInput("i");
         r.SetUser("u");
         return r.AsString();
       },
       R"({"model":"m","input":"i","user":"u"})"},
      {"image edit",
       [] {
         TklvOpenAIClass_Request_Image_Edit r;
         r.SetSize("256x256");
         r.SetUser("u");
         r.SetPrompt("a hat");
         // Forward slashes in paths are written escaped as \/.
         r.SetImage("/x/cat.png");
         r.SetMask("/x/mask.png");
         return r.AsString();
       },
       R"({"n":1,"response_format":"url","size":"256x256","user":"u","prompt":"a hat","image":"\/x\/cat.png","mask":"\/x\/mask.png"})"},
      {"translation with every member",
       [] {
         TklvOpenAIClass_Request_Translation r;
         r.SetResponseFormat("json");
         // Temperature is a string member in this class and is written quoted.
         r.SetTemperature("0.2");
         // Backslashes are doubled in the output.
         r.SetFilename("C:\\rec\\a.wav");
         r.SetPrompt("p");
         r.SetModel("whisper-1");
         return r.AsString();
       },
       R"({"model":"whisper-1","prompt":"p","file":"C:\\rec\\a.wav","temperature":"0.2","response_format":"json"})"},
      {"transcription with language",
       [] {
         TklvOpenAIClass_Request_Transcription r;
         r.SetModel("whisper-1");
         r.SetFilename("a.wav");
         r.SetLanguage("es");
         return r.AsString();
       },
       R"({"model":"whisper-1","file":"a.wav","language":"es"})"},
      {"transcription with languages, keywords and stream",
       [] {
         TklvOpenAIClass_Request_Transcription r;
         r.SetModel("gpt-transcribe");
         r.SetFilename("a.wav");
         r.SetPrompt("p");
         // prompt is placed before file whatever the setter order, and languages, keywords and
         // stream follow file.
         r.SetLanguages({"es", "en"});
         r.SetKeywords({"AVE"});
         r.SetStream(true);
         return r.AsString();
       },
       R"({"model":"gpt-transcribe","prompt":"p","file":"a.wav","languages":["es","en"],"keywords":["AVE"],"stream":true})"},
      {"response: the input as a message of its own",
       [] {
         // The plain input string is wrapped as one user message holding one input_text part, and
         // store false is added.
         TklvOpenAIClass_Request_Response r;
         r.SetModel("gpt-6-luna");
         r.SetInstructions("Translate.");
         r.SetInput("say \"hi\"\n");
         return r.AsString();
       },
       R"({"model":"gpt-6-luna","instructions":"Translate.","input":[{"type":"message","role":"user","content":)"
       R"([{"type":"input_text","text":"say \"hi\"\n"}]}],"store":false})"},
      {"text is escaped; a leading bracket stays a string",
       [] {
         TklvOpenAIClass_Request_Image r;
         r.SetN(0);
         r.SetResponseFormat("");
         r.SetUser("[Music]");
         r.SetPrompt("say \"hi\"\\\n\tcaf\xC3\xA9");
         return r.AsString();
       },
       R"({"user":"[Music]","prompt":"say \"hi\"\\\n\tcaf\u00E9"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Expected, c.Write()) << c.Name;
}

// A second AsString must update the members written before, not append copies. The model changes
// from a to b, the messages grow to two, and the stop array ends as y and z after the earlier x.
// stop was first set after the first write and ends up after top_p.
TEST(OpenAIRequest, WritingAgainUpdatesTheSameMembers) {
  TklvOpenAIClass_Request_ChatCompletion r;
  r.SetModel("a");
  r.AddMessage("user", "one");
  r.AsString();
  r.SetModel("b");
  r.AddMessage("user", "two");
  r.SetStop({"x"});
  r.AsString();
  r.SetStop({"y", "z"});
  EXPECT_EQ(R"({"model":"b","messages":[{"role":"user","content":"one"},{"role":"user","content":"two"}],)"
            R"("n":1,"temperature":1,"top_p":1,"stop":["y","z"]})",
            r.AsString());
}

// ---- Replies ----

TEST(OpenAIReply, ModelsWithNestedArrays) {
  // Nested data and permission arrays become child objects held by pointer and reached with ->
  // through the arrays.
  auto r = TklvOpenAIClass::Create<TklvOpenAIClass_Response_Models>(
      R"({"object":"list","data":[{"id":"m1","object":"model","created":1686935002,"owned_by":"org",)"
      R"("root":"m1","permission":[{"id":"p1","allow_view":true,"allow_sampling":true,"is_blocking":false,)"
      R"("organization":"*","created":5}]},{"id":"m2"}]})");
  ASSERT_EQ(2u, r->Data().size());
  EXPECT_EQ("list", r->_Object());
  const auto& m1 = *r->Data()[0];
  EXPECT_EQ("m1", m1.Id());
  EXPECT_EQ(1686935002, m1.Created());
  EXPECT_EQ("org", m1.OwnedBy());
  ASSERT_EQ(1u, m1.Permission().size());
  EXPECT_TRUE(m1.Permission()[0]->AllowView());
  EXPECT_TRUE(m1.Permission()[0]->AllowSampling());
  // allow_fine_tuning is absent from the JSON and reads false.
  EXPECT_FALSE(m1.Permission()[0]->AllowFineTuning());
  EXPECT_EQ("*", m1.Permission()[0]->Organization());
  EXPECT_EQ("m2", r->Data()[1]->Id());
  // An item without permission gets an empty array, not an error.
  EXPECT_TRUE(r->Data()[1]->Permission().empty());

  EXPECT_TRUE(TklvOpenAIClass::Create<TklvOpenAIClass_Response_Models>(R"({"data":[]})")->Data().empty());
}

TEST(OpenAIReply, NestedObjectsExistEvenWhenMissing) {
  auto chat = TklvOpenAIClass::Create<TklvOpenAIClass_Response_ChatCompletion>(
      R"({"id":"c1","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"Hi there"}},)"
      R"({"index":1}]})");
  ASSERT_EQ(2u, chat->Choices().size());
  EXPECT_EQ("Hi there", chat->Choices()[0]->_Message().Content());
  EXPECT_EQ("assistant", chat->Choices()[0]->_Message().Role());
  EXPECT_EQ(1, chat->Choices()[1]->_Index());
  EXPECT_EQ("", chat->Choices()[1]->_Message().Content());
  // usage is absent, yet the value object reads 0 tokens.
  EXPECT_EQ(0, chat->Usage().TotalTokens());

  auto completion = TklvOpenAIClass::Create<TklvOpenAIClass_Response_Completion>(
      R"({"model":"m","choices":[{"text":"x","index":0}]})");
  // Unlike the chat reply, the completion reply's Usage is a pointer, null until usage appears in
  // the JSON.
  EXPECT_EQ(nullptr, completion->Usage());
  EXPECT_EQ("m", completion->Model());
  completion = TklvOpenAIClass::Create<TklvOpenAIClass_Response_Completion>(
      R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_NE(nullptr, completion->Usage());
  EXPECT_EQ(3, completion->Usage()->TotalTokens());

  auto moderation = TklvOpenAIClass::Create<TklvOpenAIClass_Response_Moderation>(
      R"({"id":"mod","results":[{"flagged":true,"categories":{"hate":true,"self-harm":true,"violence/graphic":true}}]})");
  ASSERT_EQ(1u, moderation->Results().size());
  const auto& result = *moderation->Results()[0];
  EXPECT_TRUE(result.Flagged());
  EXPECT_TRUE(result.Categories().Hate());
  EXPECT_TRUE(result.Categories().SelfHarm());
  // Keys containing - and / map to SelfHarm and ViolenceGraphic.
  EXPECT_TRUE(result.Categories().ViolenceGraphic());
  EXPECT_FALSE(result.Categories().Sexual());
  // category_scores is missing entirely, so its scores read 0.
  EXPECT_EQ(0, result.CategoryScores().Hate());
  EXPECT_EQ(0, result.CategoryScores().ViolenceGraphic());

  auto fineTune = TklvOpenAIClass::Create<TklvOpenAIClass_Response_FineTune>(
      R"({"id":"ft-1","created_at":1669599635,"status":"cancelled","events":[{"level":"info","message":"Job created"}],)"
      R"("training_files":[{"id":"file-1","bytes":1547}]})");
  // hyperparams is missing, so its numbers read 0.
  EXPECT_EQ(0, fineTune->Hyperparams().NEpochs());
  EXPECT_EQ(0, fineTune->Hyperparams().PromptLossWeight());
  EXPECT_EQ(1669599635, fineTune->CreatedAt());
  ASSERT_EQ(1u, fineTune->Events().size());
  EXPECT_EQ("Job created", fineTune->Events()[0]->_Message());
  ASSERT_EQ(1u, fineTune->TrainingFiles().size());
  EXPECT_EQ(1547, fineTune->TrainingFiles()[0]->Bytes());
  // result_files is absent, which gives an empty array.
  EXPECT_TRUE(fineTune->ResultFiles().empty());
}

TEST(OpenAIReply, ShutdownDateWhenAnnounced) {
  auto list = TklvOpenAIClass::Create<TklvOpenAIClass_Response_Models>(
      R"({"object":"list","data":[{"id":"whisper-1","shutdown_date":"2027-02-26"},)"
      R"({"id":"gpt-transcribe","shutdown_date":null},{"id":"gpt-6-luna"}]})");
  ASSERT_EQ(3u, list->Data().size());
  EXPECT_EQ("2027-02-26", list->Data()[0]->ShutdownDate());
  // A null shutdown_date and a missing one (the next item) both read as an empty string.
  EXPECT_EQ("", list->Data()[1]->ShutdownDate());
  EXPECT_EQ("", list->Data()[2]->ShutdownDate());
  // A single model object is read by the same class as the list items.
  auto model = TklvOpenAIClass::Create<TklvOpenAI_Response_Model_Class>(
      R"({"id":"gpt-4o","object":"model","created":1715367049,"owned_by":"system","shutdown_date":"2027-01-14"})");
  EXPECT_EQ("2027-01-14", model->ShutdownDate());
  EXPECT_EQ("system", model->OwnedBy());
}

TEST(OpenAIReply, ResponseTextIsThatOfTheMessageItems) {
  auto r = TklvOpenAIClass::Create<TklvOpenAIClass_Response_Response>(
      R"({"id":"resp_1","object":"response","status":"incomplete","model":"gpt-6-luna","output":[)"
      R"({"type":"reasoning","content":[{"type":"output_text","text":"not this"}]},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Bon"},)"
      R"({"type":"refusal","refusal":"no"},{"type":"output_text","text":"jour \u00e0 tous"}]}]})");
  EXPECT_EQ("Bonjour \xC3\xA0 tous", r->OutputText());
  EXPECT_EQ("incomplete", r->Status());
  EXPECT_EQ("gpt-6-luna", r->Model());
  // Output still holds both items; only OutputText filters them.
  ASSERT_EQ(2u, r->Output().size());
  EXPECT_EQ("assistant", r->Output()[1]->Role());
  EXPECT_EQ("refusal", r->Output()[1]->Content()[1]->Type());
}

// The target language is written into the instructions; names of every script pass.
TEST(OpenAITranslation, InstructionsNameTheLanguageAndAskForTheTranslationOnly) {
  for (const char* language :
       {"French", "Brazilian Portuguese", "Chinese (Traditional, Taiwan)", "Hawai'i Creole", "N\xE2\x80\x99Ko",
        "Fran\xC3\xA7"
        "ais",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9",
        "ISO 639-3 nds", "Sr-Latn."}) {
    // The name must appear verbatim after " into " and before a period, and the text must also ask
    // for the translation only.
    const std::string text = OpenAITranslationInstructions(language);
    EXPECT_NE(std::string::npos, text.find(std::string(" into ") + language + ".")) << text;
    EXPECT_NE(std::string::npos, text.find("translation only")) << text;
  }
  // Control characters, quotes, colons, slashes and several multi-byte sequences are refused, each
  // with EArgumentException.
  for (const char* language : {"French\n", "French\t", "\"French\"", "French: x", "French/German", "French\xE2\x80\x8B",
                               "\xEF\xBC\x8C", "French\xF0\x9F\x98\x80"})
    EXPECT_THROW(OpenAITranslationInstructions(language), EArgumentException) << language;
}

TEST(OpenAIReply, EmbeddingsKeepTheNumbersInOrder) {
  auto r = TklvOpenAIClass::Create<TklvOpenAIClass_Response_Embeddings>(
      R"({"object":"list","model":"ada","data":[{"object":"embedding","index":0,"embedding":[0.1,-2,3e-3]},)"
      R"({"index":1,"embedding":[4,5.5,-6.25]}],"usage":{"prompt_tokens":8,"total_tokens":9}})");
  ASSERT_EQ(2u, r->Data().size());
  // The doubles are compared exactly; 3e-3 and 0.003 are the same literal value.
  EXPECT_EQ((TklvArrayOfDouble{0.1, -2, 0.003}), r->Data()[0]->Embedding());
  EXPECT_EQ((TklvArrayOfDouble{4, 5.5, -6.25}), r->Data()[1]->Embedding());
  EXPECT_EQ(1, r->Data()[1]->_Index());
  // This reply's Usage is a value object reached with a dot, like the chat reply's.
  EXPECT_EQ(9, r->Usage().TotalTokens());
}

// A JSON null reads like an absent member: empty strings, zero numbers, default nested objects and
// empty arrays.
TEST(OpenAIReply, NullMembersReadLikeMissingOnes) {
  auto f = TklvOpenAIClass::Create<TklvOpenAIClass_Response_FineTune>(
      R"({"id":null,"model":"curie","status":null,"created_at":null,"hyperparams":null,"events":null})");
  EXPECT_EQ("", f->Id());
  EXPECT_EQ("", f->Status());
  EXPECT_EQ("curie", f->Model());
  EXPECT_EQ(0, f->CreatedAt());
  EXPECT_EQ(0, f->Hyperparams().NEpochs());
  EXPECT_TRUE(f->Events().empty());
  auto chat = TklvOpenAIClass::Create<TklvOpenAIClass_Response_ChatCompletion>(
      R"({"choices":[{"index":0,"finish_reason":null,"message":{"role":"assistant","content":null}}]})");
  ASSERT_EQ(1u, chat->Choices().size());
  EXPECT_EQ("", chat->Choices()[0]->FinishReason());
  EXPECT_EQ("", chat->Choices()[0]->_Message().Content());
  EXPECT_EQ("", TklvOpenAIClass::Create<TklvOpenAIClass_Response_Translation>(R"({"text":null})")->Text());
}

TEST(OpenAIReply, ATextThatIsNotAJSONObjectGivesAnEmptyReply) {
  // An empty text, plain prose, caption-like lines and a top-level array all give empty values
  // rather than an exception.
  for (const char* text : {"", "Hello there", "1\n00:00:00,000 --> 00:00:01,000\nHi", "[{\"text\":\"x\"}]"}) {
    auto r = TklvOpenAIClass::Create<TklvOpenAIClass_Response_Translation>(text);
    EXPECT_EQ("", r->Text()) << text;
    auto f = TklvOpenAIClass::Create<TklvOpenAIClass_Response_FineTune>(text);
    EXPECT_EQ("", f->Id()) << text;
    EXPECT_EQ(0, f->CreatedAt()) << text;
  }
}

TEST(OpenAIReply, AudioTextIsUTF8WithEscapesResolved) {
  const struct {
    const char* Reply;
    const char* Text;
  } cases[] = {
      {R"({"text":"Hola"})", "Hola"},
      {"{\"text\":\"\xC2\xBFQu\xC3\xA9?\"}", "\xC2\xBFQu\xC3\xA9?"},
      {R"({"text":"\u00bfQu\u00e9?"})", "\xC2\xBFQu\xC3\xA9?"},
      {R"({"text":"a\nb"})", "a\nb"},
      {R"({"text":"tab\there \"q\" \/ \\"})", "tab\there \"q\" / \\"},
      // A byte that is not UTF-8 becomes U+FFFD, the rest is kept.
      {"{\"text\":\"a\xFF"
       "b\xC3\"}",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
  };
  // In the last case the lead byte cut off by the closing quote is also replaced, by exactly one
  // U+FFFD.
  for (const auto& c : cases) {
    EXPECT_EQ(c.Text, TklvOpenAIClass::Create<TklvOpenAIClass_Response_Translation>(c.Reply)->Text()) << c.Reply;
    EXPECT_EQ(c.Text, TklvOpenAIClass::Create<TklvOpenAIClass_Response_Transcription>(c.Reply)->Text()) << c.Reply;
  }
}

// An unknown escape letter stops parsing, and the exact message text is compared, so changing the
// parser's wording breaks this test.
TEST(OpenAIReply, BadEscapesRaise) {
  try {
    TklvOpenAIClass::Create<TklvOpenAIClass_Response_Translation>(R"({"text":"ab\xcd"})");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ("Invalid code at position 3", e.what());
  }
}

// Assign copies every option, the nested log options included; the defaults are checked on freshly
// built objects.
TEST(OpenAIOptions, AssignCopiesEveryValue) {
  TklvHTTPOpenAI_Options a, b;
  a.SetApiKey("k");
  a.SetOrganization("o");
  a.SetHost("127.0.0.1:8443");
  a.SetTranslationModel("gpt-6-sol");
  a.SetKeepConnections(false);
  a.LogOptions().SetEnabled(true);
  a.LogOptions().SetFileName("log.txt");
  b.Assign(a);
  EXPECT_EQ("k", b.ApiKey());
  EXPECT_EQ("o", b.Organization());
  EXPECT_EQ("127.0.0.1:8443", b.Host());
  EXPECT_EQ("gpt-6-sol", b.TranslationModel());
  EXPECT_FALSE(b.KeepConnections());
  EXPECT_TRUE(b.LogOptions().Enabled());
  EXPECT_EQ("log.txt", b.LogOptions().FileName());
  EXPECT_EQ("api.openai.com", TklvHTTPOpenAI_Options().Host());
  EXPECT_EQ("gpt-6-luna", TklvHTTPOpenAI_Options().TranslationModel());
  EXPECT_TRUE(TklvHTTPOpenAI_Options().KeepConnections());
  EXPECT_EQ("https", TklvHTTPOpenAI_Options().Scheme());
  EXPECT_EQ("/v1", TklvHTTPOpenAI_Options().BasePath());

  TklvHTTP_API_OpenAI api;
  EXPECT_EQ("https://api.openai.com/v1", api.GetBaseURL());
  api.SetOpenAIOptions(a);
  EXPECT_EQ("https://127.0.0.1:8443/v1", api.GetBaseURL());
  // A server on this machine over plain HTTP, one under a path prefix.
  a.SetScheme("http");
  a.SetBasePath("/openai/v1");
  b.Assign(a);
  EXPECT_EQ("http", b.Scheme());
  EXPECT_EQ("/openai/v1", b.BasePath());
  api.SetOpenAIOptions(a);
  EXPECT_EQ("http://127.0.0.1:8443/openai/v1", api.GetBaseURL());
  TklvHTTPOpenAILog_Options log;
  // Assigning a different options type raises EConvertError instead of copying part of it.
  EXPECT_THROW(log.Assign(a), EConvertError);
}

// Letters, digits and - . _ ~ stay as they are, and everything else is percent-encoded with
// uppercase hex. A segment that is exactly . or .. has its dots encoded too, so it cannot act as a
// path step, while the dots in ../files stay.
TEST(OpenAIPath, IdentifiersStayOnePathSegment) {
  const struct {
    const char* Id;
    const char* Segment;
  } cases[] = {
      {"ft-AF1WoRqd3aJAHsqc9NY7iL8F", "ft-AF1WoRqd3aJAHsqc9NY7iL8F"},
      {"davinci:ft-personal-2023-01-01.v2_x~", "davinci%3Aft-personal-2023-01-01.v2_x~"},
      {"../files", "..%2Ffiles"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a?b#c d", "a%3Fb%23c%20d"},
      {"\xC3\xA9", "%C3%A9"},
  };
  // Expected comes first, so a failure names the wanted segment, and the id is printed as the case
  // label.
  for (const auto& c : cases) EXPECT_EQ(c.Segment, TklvHTTP_API_OpenAI::EncodePathSegment(c.Id)) << c.Id;
}

} // namespace
