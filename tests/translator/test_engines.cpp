// The engines' edges in the translator: notices of models the service shuts down, and the advice
// a person gets when the service no longer has what the engine uses.
#include <gtest/gtest.h>

#include "tests/support/klvTestHTTPS.h"
#include "translator/klvTranslator_Controller.h"

using namespace klv;

// The cases run in order on one controller, so the third depends on the second: asking again on
// the same day gives nothing, and reordering them would break that check.
TEST(TranslatorEnginesIntegration, ShutdownNoticesNameTheEngineToSwitchToOncePerDay) {
  klvtest::THTTPSServer server;
  // The test server's certificate comes from the test CA, and pointing SSL_CERT_FILE at that CA
  // lets the HTTPS client accept it; the variable is removed at the end so other tests keep the
  // usual trust store.
  setenv("SSL_CERT_FILE", klvtest::PKI().CACert.c_str(), 1);
  klvtest::TReply aWhisper;
  aWhisper.Body = R"({"id":"whisper-1","object":"model","shutdown_date":"2027-02-26"})";
  server.SetReplyFor("/v1/models/whisper-1", aWhisper);
  klvtest::TReply gone;
  gone.Status = 404;
  // A 404 whose error code is model_not_found is what the Transcribe case turns into the "no
  // longer offers" notice.
  gone.Body = R"({"error":{"code":"model_not_found","message":"The model does not exist"}})";
  server.SetReplyFor("/v1/models/gpt-transcribe", gone);
  klvtest::TReply aLuna;
  // A null shutdown date adds no notice: the Transcribe case expects only the one about the
  // transcription model.
  aLuna.Body = R"({"id":"gpt-6-luna","object":"model","shutdown_date":null})";
  server.SetReplyFor("/v1/models/gpt-6-luna", aLuna);

  TklvTranslatorController controller;
  // A path that cannot exist keeps the test away from any real settings file.
  controller.SetSettingsFileName("/nonexistent/klv.ini");
  controller.SetOpenAIBaseURL("https://" + server.Host() + "/v1");
  controller.SetShutdownChecksEverywhere(true);
  controller.SetFallbackAPIKey("sk-test");
  // An empty notice list means the check must give nothing that day.
  const struct {
    TklvEngine Engine;
    const char* Today;
    std::vector<std::string> Notices;
  } cases[] = {
      {TklvEngine::Whisper, "2026-12-16", {}},
      {TklvEngine::Whisper,
       "2027-02-01",
       {"The model whisper-1 shuts down on 2027-02-26: switch to \"Transcribe and translate\" or \"Live "
        "translation\" on the configuration page."}},
      {TklvEngine::Whisper, "2027-02-01", {}}, // once a day
      {TklvEngine::Whisper,
       "2027-03-01",
       {"The model whisper-1 was shut down on 2027-02-26: switch to \"Transcribe and translate\" or \"Live "
        "translation\" on the configuration page."}},
      {TklvEngine::Transcribe,
       "2027-03-02",
       {"The service no longer offers the model gpt-transcribe: choose another model or engine on the "
        "configuration page."}},
  };
  // Far ahead of the date nothing is expected; before the date the notice says "shuts down on",
  // after it "was shut down on".
  for (const auto& c : cases) {
    controller.Settings().Engine = c.Engine;
    EXPECT_EQ(controller.CheckModelShutdowns(c.Today), c.Notices) << c.Today;
  }
  unsetenv("SSL_CERT_FILE");
}

// The engine is set first because the advice names the other engines; a 404 gives that advice
// whatever the body holds.
TEST(TranslatorEngines, AnEndpointOrModelThatIsGoneBecomesAdvice) {
  TklvTranslatorController controller;
  controller.Settings().Engine = TklvEngine::Whisper;
  EXPECT_EQ(controller.ExplainError(EIdHTTPProtocolException(404, "HTTP/1.1 404 Not Found", "{}")),
            "The service no longer offers what \"Whisper translation\" uses (404): choose \"Transcribe and "
            "translate\" or \"Live translation\" on the configuration page.");
  // A 400 gives the same advice when the body's error code is model_not_found; only that phrase is
  // checked.
  EXPECT_NE(controller
                .ExplainError(EIdHTTPProtocolException(400, "HTTP/1.1 400 Bad Request",
                                                       R"({"error":{"code":"model_not_found"}})"))
                .find("no longer offers"),
            std::string::npos);
  // Other error replies: the status in words and the service's own message, never the raw body.
  EXPECT_EQ(controller.ExplainError(EIdHTTPProtocolException(500, "HTTP/1.1 500 Oops", "x")),
            "The service answered 500 Oops.");
  // The status line's text after the reason phrase is dropped, the line break in the message
  // becomes a space, and its quotes stay.
  EXPECT_EQ(controller.ExplainError(EIdHTTPProtocolException(
                429, "HTTP/1.1 429 Too Many Requests. {\"error\":{}}",
                R"({"error":{"message":"Rate limit \"reached\"\nfor gpt","type":"requests"}})")),
            "The service answered 429 Too Many Requests: Rate limit \"reached\" for gpt.");
}

// A server of one's own that answers with a shutdown date gets the notice too; one that does not
// list its models gets none.
TEST(TranslatorEnginesIntegration, ShutdownNoticesFromAnyServerThatGivesADate) {
  klvtest::THTTPSServer server;
  setenv("SSL_CERT_FILE", klvtest::PKI().CACert.c_str(), 1);
  klvtest::TReply dated;
  dated.Body = R"({"id":"gpt-realtime-translate","object":"model","shutdown_date":"2027-01-10"})";
  server.SetReplyFor("/v1/models/gpt-realtime-translate", dated);
  klvtest::TReply unknown;
  unknown.Status = 404;
  // A bare 404 without model_not_found counts as a server that does not list its models, so it
  // gives no notice.
  server.SetReplyFor("/v1/models/whisper-1", unknown);

  TklvTranslatorController controller;
  controller.SetSettingsFileName("/nonexistent/klv.ini");
  // The URL comes from the settings and no shutdown-check switch is set, yet the dated model still
  // gets its notice.
  controller.Settings().ServerURL = "https://" + server.Host() + "/v1";
  controller.Settings().Engine = TklvEngine::Live;
  EXPECT_EQ(controller.CheckModelShutdowns("2027-01-01"),
            std::vector<std::string>{"The model gpt-realtime-translate shuts down on 2027-01-10: choose another model "
                                     "or engine on the configuration page."});
  controller.Settings().Engine = TklvEngine::Whisper;
  EXPECT_TRUE(controller.CheckModelShutdowns("2027-01-02").empty()) << "a server that does not list its models";
  // Two checks made two requests: each one asked only about the model of its own engine.
  EXPECT_EQ(server.Requests().size(), 2u);
  unsetenv("SSL_CERT_FILE");
}
