// The desktop program's windows, offscreen: start-up with and without a key, the tray and bar
// pictures through the pipeline's events, the pages and controls, the bar's placement, closing
// and "Exit", the engine controls, the growing caption with its source line and errors shown on
// the bar. One test starts the real program on a virtual display with a tray host.
#include <gtest/gtest.h>

// Before Qt's headers: GLib names a member "signals", which Qt defines as a word of its own.
#include "tests/platform/klvSecretServiceStandIn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>

#include "app/klvSvgPicture.h"
#include "app/klvTranslatorApp.h"
#include "app/klvTranslatorWindow.h"
#include "base/klvMainThread.h"
#include "tests/support/klvTestPython.h"
#include "tests/translator/klvTranslatorFakes.h"

extern char** environ;

using namespace klv;
using klvtest::TTranslatorRig;

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "klv_test_app";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return a;
  }();
  return *app;
}

class TranslatorWindowGui : public ::testing::Test {
protected:
  void SetUp() override {
    App();
    Errors.clear();
    TklvTranslatorWindow::ErrorHandler() = [this](const QString& m) { Errors.push_back(m.toStdString()); };
  }
  // A window over a controller pointed at the rig, with this settings file text.
  std::unique_ptr<TklvTranslatorWindow> Make(const std::string& settings) {
    Rig.WriteSettings(settings + "[SPEECHTOTEXT]\nFilename=" + Rig.Dir.File("rec.wav") + "\n");
    auto c = std::make_unique<TklvTranslatorController>();
    Rig.Prepare(*c);
    return std::make_unique<TklvTranslatorWindow>(std::move(c));
  }
  // The log's lines without the time each begins with; a line without one fails the test.
  // The log's lines without their time in front and without the round trip a translation line
  // ends with (" (1.4 s)"); RoundTrips counts the lines that had one.
  static QStringList Lines(TklvTranslatorWindow& w, int* roundTrips = nullptr) {
    static const QRegularExpression time(QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] "));
    static const QRegularExpression took(QStringLiteral("^\\[translation\\] .+( \\([0-9]+\\.[0-9] s\\))$"));
    QStringList lines;
    for (const auto& line : w.MemoLog()->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      EXPECT_TRUE(time.match(line).hasMatch()) << "no HH:MM:SS in front: " << line.toStdString();
      QString text = line.mid(9);
      if (const auto m = took.match(text); m.hasMatch()) {
        text.chop(m.capturedLength(1));
        if (roundTrips) ++*roundTrips;
      }
      lines << text;
    }
    return lines;
  }
  // Runs the event loop until Done holds, for at most ten seconds.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      klv::MainThreadQueue().ProcessPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Runs the event loop until no utterance waits for its translation (ten seconds at most).
  static bool Settle(TklvTranslatorWindow& w) {
    const bool settled = WaitFor([&w] { return !w.Controller().Busy(); });
    klv::MainThreadQueue().ProcessPending();
    QCoreApplication::processEvents();
    return settled;
  }
  static QStringList MenuTexts(QMenu* m) {
    QStringList t;
    for (auto* a : m->actions()) t << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return t;
  }
  static QAction* Item(QMenu* m, const QString& aText) {
    for (auto* a : m->actions())
      if (a->text() == aText) return a;
    return nullptr;
  }

  TTranslatorRig Rig;
  std::vector<std::string> Errors;
};

const char* const ManualNoSpeech =
    "[OPENAI]\nAPI_KEY=sk-gui\n[TEXTTOSPEECH]\nEnabled=0\n[SPEECHTOTEXT]\nAudioRecorder=0\n";

TEST_F(TranslatorWindowGui, StartUpWithAndWithoutAKey) {
  struct TCase {
    const char* What;
    std::string Settings;
    bool WindowVisible;
    QString Page;
    int Tray, Button;
    QStringList Log;
  };
  const TCase cases[] = {
      {"with a key", ManualNoSpeech, false, "tabLog", 0, 1, {"#audio start"}},
      {"without a key", "[TEXTTOSPEECH]\nEnabled=0\n", true, "tabConfiguration", 1, 0, {}},
  };
  for (const auto& c : cases) {
    auto w = Make(c.Settings);
    w->FormCreate();
    EXPECT_EQ(w->isVisible(), c.WindowVisible) << c.What;
    EXPECT_EQ(w->PageMain()->currentWidget()->objectName(), c.Page) << c.What;
    EXPECT_EQ(w->TrayImageIndex(), c.Tray) << c.What;
    ASSERT_NE(w->FormControls(), nullptr);
    EXPECT_TRUE(w->FormControls()->isVisible()) << c.What;
    EXPECT_EQ(w->FormControls()->ButtonImageIndex(), c.Button) << c.What;
    EXPECT_EQ(Lines(*w), c.Log) << c.What;
    EXPECT_EQ(w->Controller().AudioRecorderMCI().Recording(), c.Log.size() == 1) << c.What;
    w->Controller().StopListening();
  }
}

// The program's start-up: until the event loop runs only the tray icon is up and nothing is read;
// once it runs, the secret service is looked for before the keys are read (a key kept there
// starts listening at once), a key nobody can give here asks for the key again, and an error of
// the start goes to the initialization error with nothing started.
TEST_F(TranslatorWindowGui, TheStartUpFinishesOnceTheEventLoopRuns) {
  klvtest::TTempDir busDir;
  klvtest::TPrivateBus bus(busDir.Path());
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon runs a private bus";
  klvtest::TSecretServiceStandIn service(bus.Address());
  ASSERT_TRUE(service.Running());
  std::string kept;
  {
    klvtest::TSessionBusAddress address(bus.Address());
    TklvSecretStore store(Rig.KeyFile());
    ASSERT_TRUE(store.ConnectSecretService());
    kept = store.Protect("sk-kept");
  }
  const std::string noBus = "unix:path=" + busDir.Path() + "/no-bus";
  const std::string rest = "[TEXTTOSPEECH]\nEnabled=0\n[SPEECHTOTEXT]\nAudioRecorder=0\n";
  const struct {
    const char* What;
    std::string Bus, Settings;
    QString Secrets; // the first log line begins so
    bool Listening, Configuration, Fails;
  } cases[] = {
      {"a key in the secret service", bus.Address(), "[OPENAI]\nAPI_KEY=" + kept + "\n" + rest,
       "Secrets are kept in the desktop's secret service", true, false, false},
      {"that key without a session bus", noBus, "[OPENAI]\nAPI_KEY=" + kept + "\n" + rest,
       "Secrets are kept in the settings file", false, true, false},
      {"a voice settings file that cannot be read", noBus,
       "[OPENAI]\nAPI_KEY=sk-gui\n[TEXTTOSPEECH]\nEnabled=1\nProvider=1\n[TEXTTOSPEECH.GOOGLE]\nSettings=" +
           Rig.Dir.File("none.json") + "\n",
       "Secrets are kept in the settings file", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    klvtest::TSessionBusAddress address(c.Bus);
    auto w = Make(c.Settings);
    const int reads = service.Reads();
    std::vector<std::string> failures;
    StartTranslatorWindow(*w, false, [&](const std::exception& e) { failures.push_back(e.what()); });
    EXPECT_TRUE(w->TrayIcon()->isVisible());
    EXPECT_FALSE(w->SettingsLoaded());
    EXPECT_EQ(service.Reads(), reads) << "no key is read before the event loop runs";
    EXPECT_TRUE(Lines(*w).isEmpty());
    ASSERT_TRUE(WaitFor([&] { return w->FormControls() || !failures.empty(); }));
    const QStringList lines = Lines(*w);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].startsWith(c.Secrets)) << lines[0].toStdString();
    EXPECT_EQ(w->Controller().AudioRecorderMCI().Recording(), c.Listening);
    EXPECT_EQ(lines.contains(QStringLiteral("#audio start")), c.Listening);
    EXPECT_EQ(w->isVisible(), c.Configuration);
    EXPECT_EQ(!w->Controls().lblAPIKeyUnreadable->isHidden(), c.Configuration) << "the key is asked for again";
    EXPECT_EQ(failures.size(), c.Fails ? 1u : 0u);
    EXPECT_EQ(w->FormControls() == nullptr, c.Fails) << "no bar after a failed start";
    w->Controller().StopListening();
  }
  EXPECT_TRUE(Errors.empty());
  klvtest::DisconnectSecretService();
}

TEST_F(TranslatorWindowGui, AStartUpErrorIsRaisedForTheInitializationBox) {
  auto w = Make("[OPENAI]\nAPI_KEY=sk-gui\n[TEXTTOSPEECH]\nEnabled=1\nProvider=1\n[TEXTTOSPEECH.GOOGLE]\nSettings=" +
                Rig.Dir.File("none.json") + "\n");
  EXPECT_THROW(w->FormCreate(), EFOpenError);
  EXPECT_FALSE(w->Controller().AudioRecorderMCI().Recording());
}

// Tray picture, bar button picture, bar text and log lines through the pipeline's events, the
// user acting on the bar's button.
TEST_F(TranslatorWindowGui, ListeningStateTable) {
  auto w = Make("[TEXTTOSPEECH]\nEnabled=0\n[SPEECHTOTEXT]\nAudioRecorder=0\n");
  w->FormCreate();
  w->Controls().txtAPIKey->setText(QStringLiteral("sk-typed"));
  auto* bar = w->FormControls();
  struct TStep {
    const char* What;
    std::function<void()> Do;
    int Tray, Button;
    QString Text;
    QStringList Log; // whole log after the step
  };
  const std::vector<TStep> steps = {
      {"button while idle: start", [&] { bar->ControlButton()->click(); }, 0, 1, "", {"#audio start"}},
      {"button while listening: stop, translated, restarted (no voice)",
       [&] { bar->ControlButton()->click(); },
       0,
       1,
       "Hello",
       {"#audio start", "#audio stop", "[translation] Hello", "#audio start"}},
      {"an empty translation clears the bar and stays idle",
       [&] {
         Rig.Server.SetReply(200, "{\"text\":\"\"}");
         Item(bar->PopupMenu(), "Stop")->trigger();
       },
       1,
       0,
       "",
       {"#audio start", "#audio stop", "[translation] Hello", "#audio start", "#audio stop", "[translation] "}},
      {"tray Start",
       [&] { Item(w->TrayMenu(), "Start")->trigger(); },
       0,
       1,
       "",
       {"#audio start", "#audio stop", "[translation] Hello", "#audio start", "#audio stop", "[translation] ",
        "#audio start"}},
  };
  for (const auto& s : steps) {
    s.Do();
    ASSERT_TRUE(Settle(*w)) << s.What;
    EXPECT_EQ(w->TrayImageIndex(), s.Tray) << s.What;
    EXPECT_EQ(bar->ButtonImageIndex(), s.Button) << s.What;
    EXPECT_EQ(bar->Listening(), s.Button == 1) << s.What;
    EXPECT_EQ(bar->TranslationLabel()->text(), s.Text) << s.What;
    EXPECT_EQ(Lines(*w), s.Log) << s.What;
  }
  int roundTrips = 0;
  Lines(*w, &roundTrips);
  EXPECT_EQ(roundTrips, 1) << "the translation's line tells how long it took";
  EXPECT_EQ(Rig.Server.Last().Header("Authorization"), "Bearer sk-typed") << "typed values apply at the next start";
  EXPECT_TRUE(Errors.empty());
  w->Controller().StopListening();
}

// The translator's own failures reach the bar and the log in words, never a box, and the program
// goes on (listening pauses until the user mends the cause).
TEST_F(TranslatorWindowGui, ErrorsOfTheTranslatorsWorkGoToTheBarAndTheLog) {
  const struct {
    int Status;
    const char* Body;
    std::string Shown;
  } cases[] = {
      {401, "{\"error\":{\"message\":\"bad key\"}}",
       "The service answered 401 Unauthorized: bad key (check the API key on the configuration page)."},
      {404, "{\"error\":{\"code\":\"model_not_found\"}}",
       "The service no longer offers what \"Whisper translation\" uses (404): choose \"Transcribe and translate\" "
       "or \"Live translation\" on the configuration page."},
  };
  for (const auto& c : cases) {
    Errors.clear();
    auto w = Make(ManualNoSpeech);
    w->FormCreate();
    Rig.Server.SetReply(c.Status, c.Body);
    w->FormControls()->ControlButton()->click();
    ASSERT_TRUE(Settle(*w)) << c.Status;
    EXPECT_TRUE(Errors.empty()) << c.Status;
    EXPECT_EQ(w->TrayImageIndex(), 1);
    const QStringList lines = Lines(*w);
    ASSERT_EQ(lines.size(), 3) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(lines.mid(0, 2), (QStringList{"#audio start", "#audio stop"}));
    EXPECT_TRUE(lines[2].contains(QString::fromStdString(c.Shown))) << lines[2].toStdString();
    EXPECT_TRUE(w->FormControls()->Translation().contains(QString::fromStdString(c.Shown)));
    EXPECT_TRUE(w->FormControls()->StatusLabel()->text().startsWith(QStringLiteral("Paused: ")))
        << w->FormControls()->StatusLabel()->text().toStdString();
    EXPECT_EQ(w->Controls().btnStartStop->text(), "Start") << "listening paused: Start is what helps";
    // Started again: the error of before goes, and no round trip is told for the failed one.
    Rig.Server.SetReply(200, "{\"text\":\"Hello\"}");
    w->Controls().btnStartStop->click();
    EXPECT_EQ(w->Controls().btnStartStop->text(), "Stop");
    EXPECT_EQ(w->FormControls()->TranslationLabel()->text(), "");
    EXPECT_EQ(w->FormControls()->StatusLabel()->text(), "Listening");
    w->Controller().StopListening();
  }
}

// A change on the configuration page while listening is taken at the next utterance; the one
// being recorded is translated as it began. Start without a key for the public service sends
// nothing and says where the key goes.
TEST_F(TranslatorWindowGui, ChangesWhileListeningAndStartWithoutAKey) {
  auto w = Make(ManualNoSpeech);
  w->FormCreate();
  EXPECT_EQ(w->Controls().btnStartStop->text(), "Stop");
  w->Controls().txtAPIKey->setText(QStringLiteral("sk-typed"));
  ASSERT_TRUE(WaitFor([&] { return !w->SavePending(); }));
  auto* bar = w->FormControls();
  for (const char* key : {"Bearer sk-gui", "Bearer sk-typed"}) {
    bar->ControlButton()->click(); // manual: the stop ends the utterance; a new one begins
    ASSERT_TRUE(Settle(*w));
    EXPECT_EQ(Rig.Server.Last().Header("Authorization"), key);
  }
  // The stand-in's streams: a transcript, a translation.
  const auto sse = [](const char* type, const std::string& text) {
    return klvtest::TReply(200, "", "text/event-stream",
                           {"data: {\"type\":\"" + std::string(type) + "\",\"text\":\"" + text + "\"}\n\n"});
  };
  Rig.Server.SetReplyFor("/v1/audio/transcriptions", sse("transcript.text.done", "Hallo"));
  Rig.Server.SetReplyFor("/v1/responses", sse("response.output_text.done", "Hello"));
  w->Controls().cboEngine->setCurrentIndex(1); // transcribe and translate
  ASSERT_TRUE(WaitFor([&] { return !w->SavePending(); }));
  bar->ControlButton()->click();
  ASSERT_TRUE(Settle(*w));
  EXPECT_EQ(Rig.Server.Requests().back().Target, "/v1/audio/translations") << "the utterance as it began";
  bar->ControlButton()->click();
  ASSERT_TRUE(Settle(*w));
  EXPECT_EQ(Rig.Server.Requests()[3].Target, "/v1/audio/transcriptions") << "the next one";
  Rig.Server.SetReplyFor("/v1/audio/transcriptions",
                         sse("transcript.text.done", "")); // nothing said: no recording starts after it
  w->Controls().btnStartStop->click();
  EXPECT_EQ(w->Controls().btnStartStop->text(), "Start");
  ASSERT_TRUE(Settle(*w));
  EXPECT_FALSE(w->Controller().Running());

  // No key, and the public service: nothing is recorded or sent, the page for the key opens.
  const size_t sent = Rig.Server.Requests().size();
  w->hide();
  w->Controller().SetOpenAIBaseURL("");
  w->Controls().txtAPIKey->clear();
  w->Controls().btnStartStop->click();
  EXPECT_FALSE(w->Controller().AudioRecorderMCI().Recording());
  EXPECT_FALSE(w->Controller().Running());
  EXPECT_EQ(bar->TranslationLabel()->text(), "Enter your OpenAI API key on the configuration page");
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->PageMain()->currentWidget(), w->TabConfiguration());
  EXPECT_TRUE(Errors.empty()) << "no box";
  EXPECT_EQ(Rig.Server.Requests().size(), sent);
}

// The tray icon: a click shows or hides the window (a double click's first click has done so);
// "Configuration" opens the configuration page.
TEST_F(TranslatorWindowGui, TheTrayIconShowsAndHidesTheWindow) {
  auto w = Make(ManualNoSpeech);
  w->FormCreate();
  w->PageMain()->setCurrentWidget(w->TabLog());
  ASSERT_FALSE(w->isVisible());
  emit w->TrayIcon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->PageMain()->currentWidget(), w->TabLog()) << "as it was left";
  emit w->TrayIcon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(w->isVisible());
  emit w->TrayIcon()->activated(QSystemTrayIcon::Trigger);
  emit w->TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(w->isVisible()) << "a double click shows it once";
  w->hide();
  Item(w->TrayMenu(), "Configuration")->trigger();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->PageMain()->currentWidget(), w->TabConfiguration());
  w->Controller().StopListening();
}

TEST_F(TranslatorWindowGui, PagesControlsAndMenus) {
  auto w = Make("");
  EXPECT_EQ(w->windowTitle(), "OpenAI Translator - Kelvora Software");
  EXPECT_EQ(w->size(), QSize(959, 697).boundedTo(QGuiApplication::primaryScreen()->availableGeometry().size()))
      << "as large as the screen has room for";
  EXPECT_EQ(w->Controls().btnStartStop->text(), "Start");
  EXPECT_EQ(w->PageMain()->tabText(0), "Log");
  EXPECT_EQ(w->PageMain()->tabText(1), "Configuration");
  QStringList labels;
  for (auto* l : w->TabConfiguration()->findChildren<QLabel*>()) labels << l->text();
  for (const char* text :
       {"OpenAI API Key:", "Quick Configuration:", "Language:", "Model:", "Filename:", "Audio Recorder:", "Provider:",
        "Settings Filename:", "Voice Id:", "Access Key:", "Secret Key:", "Region:"})
    EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
  EXPECT_EQ(w->Controls().chkTextToSpeech->text(), "Text To Speech");
  EXPECT_EQ(w->Controls().txtAPIKey->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w->Controls().txtTextToSpeechAmazonSecretKey->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w->Controls().txtTextToSpeechAmazonAccessKey->echoMode(), QLineEdit::Normal);
  const struct {
    QComboBox* Box;
    int Rows, Chosen;
  } lists[] = {
      {w->Controls().cboQuickConfiguration, 7, 0},           {w->Controls().cboSpeechToTextLanguage, 165, 38},
      {w->Controls().cboSpeechToTextAudioRecorder, 2, 1},    {w->Controls().cboTextToSpeechProviders, 4, 0},
      {w->Controls().cboTextToSpeechGoogleVoices, 415, 102}, {w->Controls().cboTextToSpeechAmazonVoices, 90, 23}};
  for (const auto& l : lists) {
    EXPECT_FALSE(l.Box->isEditable()) << "a list accepts only its rows";
    EXPECT_EQ(l.Box->count(), l.Rows);
    EXPECT_EQ(l.Box->currentIndex(), l.Chosen);
  }
  const QStringList menu{"Start", "Stop", "-", "Configuration", "Show Bar", "-", "Exit"};
  EXPECT_EQ(MenuTexts(w->TrayMenu()), menu);
  w->ShowFormControls();
  EXPECT_EQ(MenuTexts(w->FormControls()->PopupMenu()), menu);

  // The provider list shows its provider's page; a row outside the list leaves it with no row.
  EXPECT_EQ(w->Controls().cboTextToSpeechProviders->itemText(3), "Live voice");
  for (int i : {3, 2, 1, 0}) {
    w->Controls().cboTextToSpeechProviders->setCurrentIndex(i);
    emit w->Controls().cboTextToSpeechProviders->activated(i);
    EXPECT_EQ(w->PageTextToSpeech()->currentIndex(), i);
  }
  Rig.WriteSettings("[TEXTTOSPEECH.AMAZON]\nVoiceId=400\n");
  w->Controller().LoadSettings();
  w->SettingsToControls();
  EXPECT_EQ(w->Controls().cboTextToSpeechAmazonVoices->currentIndex(), -1);
}

// The engine controls show the settings and write what the user chooses into them and the file.
TEST_F(TranslatorWindowGui, EngineControlsLoadAndStore) {
  const struct {
    const char* Stored; // the [ENGINE] section
    int Engine;
    QString Into;
    bool IntoEnabled, ShowSource, Detect, Headphones;
  } loads[] = {
      {"", 0, "English", false, false, true, false},
      {"[ENGINE]\nEngine=transcribe\nTranslateInto=de\nShowSource=1\nDetectLanguage=0\nHeadphones=1\n", 1, "German",
       true, true, false, true},
      {"[ENGINE]\nEngine=live\nTranslateInto=ja\nShowSource=0\nDetectLanguage=1\nHeadphones=0\n", 2, "Japanese", true,
       false, true, false},
      {"[ENGINE]\nEngine=whisper\nTranslateInto=fr\n", 0, "French", false, false, true, false},
  };
  for (const auto& l : loads) {
    auto w = Make(l.Stored);
    w->Controller().LoadSettings();
    w->SettingsToControls();
    EXPECT_EQ(w->Controls().cboEngine->currentIndex(), l.Engine) << l.Stored;
    EXPECT_EQ(w->Controls().cboTranslateInto->currentText(), l.Into) << l.Stored;
    EXPECT_EQ(w->Controls().cboTranslateInto->isEnabled(), l.IntoEnabled) << l.Stored;
    EXPECT_EQ(w->Controls().lblTranslateIntoNote->isHidden(), l.IntoEnabled) << "\"into English only\" for Whisper";
    EXPECT_EQ(w->Controls().chkShowSource->isChecked(), l.ShowSource) << l.Stored;
    EXPECT_EQ(w->Controls().chkDetectLanguage->isChecked(), l.Detect) << l.Stored;
    EXPECT_EQ(w->Controls().chkHeadphones->isChecked(), l.Headphones) << l.Stored;
  }

  auto w = Make("");
  EXPECT_EQ(w->Controls().cboEngine->count(), 3);
  EXPECT_EQ(w->Controls().cboEngine->itemText(0), "Whisper translation");
  EXPECT_EQ(w->Controls().cboEngine->itemText(1), "Transcribe and translate");
  EXPECT_EQ(w->Controls().cboEngine->itemText(2), "Live translation");
  EXPECT_EQ(w->Controls().cboTranslateInto->count(), static_cast<int>(TargetLanguages().size()));
  const struct {
    std::function<void()> Do;
    std::string Key; // the line the file holds afterwards
  } stores[] = {
      {[&] { w->Controls().cboEngine->setCurrentIndex(2); }, "Engine=live"},
      {[&] { w->Controls().cboTranslateInto->setCurrentIndex(w->Controls().cboTranslateInto->findText("Polish")); },
       "TranslateInto=pl"},
      {[&] { w->Controls().chkShowSource->click(); }, "ShowSource=1"},
      {[&] { w->Controls().chkDetectLanguage->click(); }, "DetectLanguage=0"},
      {[&] { w->Controls().chkHeadphones->click(); }, "Headphones=1"},
      {[&] { w->Controls().cboEngine->setCurrentIndex(1); }, "Engine=transcribe"},
  };
  for (const auto& s : stores) {
    s.Do();
    w->Controller().SaveSettings();
    const std::string saved = klvtest::ReadFile(Rig.SettingsFile());
    EXPECT_NE(saved.find(s.Key + "\n"), std::string::npos) << s.Key << "\n" << saved;
  }
  EXPECT_TRUE(w->Controls().cboTranslateInto->isEnabled());
  EXPECT_TRUE(w->Controls().txtSpeechToTextModel->isHidden()) << "the Whisper model only under Whisper";
  w->Controls().cboEngine->setCurrentIndex(0);
  EXPECT_EQ(w->Controller().Settings().Engine, TklvEngine::Whisper);
  EXPECT_FALSE(w->Controls().cboTranslateInto->isEnabled()) << "Whisper translates into English only";
  EXPECT_FALSE(w->Controls().txtSpeechToTextModel->isHidden());
}

// The caption grows with the translation and ends with the final text; the source line shows
// above it only with "Show source and translation"; errors go to the bar and the log, no box.
TEST_F(TranslatorWindowGui, TheBarFollowsTheTranslationItsSourceAndErrors) {
  auto w = Make("[TEXTTOSPEECH]\nEnabled=0\n");
  w->FormCreate();
  auto& c = w->Controller();
  auto* bar = w->FormControls();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->SourceLabel()->isHidden()) << "no source line by default";
  EXPECT_EQ(bar->height(), TklvTranslatorControls::BarHeight);

  w->Controls().chkShowSource->click();
  QCoreApplication::processEvents(); // the bar's new size reaches its layout
  EXPECT_TRUE(c.Settings().ShowSource);
  EXPECT_FALSE(bar->SourceLabel()->isHidden());
  EXPECT_EQ(bar->height(), TklvTranslatorControls::BarHeight + bar->SourceLineHeight());
  EXPECT_LT(bar->SourceLabel()->font().pointSize(), bar->TranslationLabel()->font().pointSize());
  const auto above =
      bar->SourceLabel()->mapTo(bar, QPoint(0, 0)).y() < bar->TranslationLabel()->mapTo(bar, QPoint(0, 0)).y();
  EXPECT_TRUE(above) << "the source line is above the translation";

  const struct {
    std::function<void()> Do;
    QString Source, Caption;
  } steps[] = {
      {[&] { c.OnSourceText("Guten"); }, "Guten", ""},
      {[&] { c.OnTranslationSoFar("Good"); }, "Guten", "Good"},
      {[&] { c.OnSourceText("Guten Morgen"); }, "Guten Morgen", "Good"},
      {[&] { c.OnTranslationSoFar("Good morn"); }, "Guten Morgen", "Good morn"},
      {[&] { c.OnTranslation("Good morning."); }, "Guten Morgen", "Good morning."},
      // The next caption: the source of the one before does not stay.
      {[&] { c.OnTranslationSoFar("Wh"); }, "", "Wh"},
      {[&] { c.OnTranslation("What?"); }, "", "What?"},
      // A source after a final translation begins the next caption, not above the old one.
      {[&] { c.OnSourceText("Wie"); }, "Wie", ""},
      {[&] { c.OnTranslation("How?"); }, "Wie", "How?"},
  };
  for (const auto& s : steps) {
    s.Do();
    EXPECT_EQ(bar->SourceLabel()->text(), s.Source);
    EXPECT_EQ(bar->TranslationLabel()->text(), s.Caption);
  }

  w->Controls().chkShowSource->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(bar->SourceLabel()->isHidden());
  EXPECT_EQ(bar->SourceLabel()->text(), "") << "hiding clears the line";
  EXPECT_EQ(bar->History(), (QStringList{"Good morning.", "What?"})) << "the finished translations above the next";
  EXPECT_EQ(bar->height(), TklvTranslatorControls::BarHeight + bar->HistoryLabel()->height());

  c.OnError("The live session ended:\nconnection lost", true);
  EXPECT_EQ(bar->TranslationLabel()->text(), "The live session ended:\nconnection lost");
  EXPECT_EQ(Lines(*w), (QStringList{"The live session ended: connection lost"})) << "one log line";
  EXPECT_TRUE(Errors.empty()) << "no box";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // A message goes with the next state: here the next caption, then listening starting.
  c.OnTranslationSoFar("Hi");
  EXPECT_EQ(bar->TranslationLabel()->text(), "Hi");
  EXPECT_FALSE(bar->History().contains(QStringLiteral("The live session ended:\nconnection lost")));
  c.OnError("Listening paused: no input", false);
  c.OnListeningChanged(true);
  EXPECT_EQ(bar->TranslationLabel()->text(), "");
}

// The presets say what they set, change only the languages, and listening goes on.
TEST_F(TranslatorWindowGui, PresetsSayWhatTheySetAndListeningGoesOn) {
  auto w = Make(ManualNoSpeech + std::string("[ENGINE]\nEngine=transcribe\nTranslateInto=de\n"));
  w->FormCreate();
  auto* presets = w->Controls().cboQuickConfiguration;
  const std::string desktop = FindTargetLanguage(DesktopTargetLanguage())->Name;
  EXPECT_EQ(presets->itemText(4).toStdString(), "I speak: Spanish / Translate into: " + desktop);
  w->Controls().cboEngine->setCurrentIndex(0);
  EXPECT_EQ(presets->itemText(4), "I speak: Spanish / Translate into: English") << "Whisper gives English only";
  w->Controls().cboTextToSpeechGoogleVoices->setCurrentIndex(5);
  presets->setCurrentIndex(6);
  emit presets->activated(6);
  EXPECT_EQ(w->Controls().cboSpeechToTextLanguage->currentText(), "pl-Polish");
  EXPECT_FALSE(w->Controls().chkDetectLanguage->isChecked()) << "the preset's language is the spoken one";
  EXPECT_EQ(w->Controls().cboTextToSpeechGoogleVoices->currentIndex(), 5);
  EXPECT_TRUE(w->Controller().Listening());
  EXPECT_TRUE(w->Controller().AudioRecorderMCI().Recording()) << "listening goes on";
  EXPECT_EQ(Lines(*w), QStringList{"#audio start"});
  w->Controller().StopListening();
}

TEST_F(TranslatorWindowGui, TheBarIsAFloatingSubtitleStrip) {
  EXPECT_EQ(TklvTranslatorControls::Placement(QRect(0, 0, 1920, 1040), QRect(0, 0, 1920, 1080), 57),
            QRect(0, 1080 - 40 - 57, 1920, 57));
  EXPECT_EQ(TklvTranslatorControls::Placement(QRect(0, 30, 1280, 690), QRect(0, 0, 2560, 720), 57),
            QRect(0, 720 - 57, 2560, 57))
      << "a panel at the top; two screens side by side";
  TklvTranslatorControls bar;
  const auto flags = bar.windowFlags();
  EXPECT_TRUE(flags & Qt::FramelessWindowHint);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool) << "not in the task bar";
  // Dark translucent background, opaque light text.
  EXPECT_TRUE(bar.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_EQ(bar.windowOpacity(), 1.0);
  const QImage look = bar.grab().toImage();
  const QColor background = look.pixelColor(1, 1);
  EXPECT_EQ(background.alpha(), TklvTranslatorControls::BackgroundAlpha);
  EXPECT_LT(background.lightness(), 40);
  EXPECT_GT(bar.TranslationLabel()->palette().color(QPalette::WindowText).lightness(), 220);
  EXPECT_EQ(bar.TranslationLabel()->font().pointSize(), 20);
  bar.SetFontSize(40);
  EXPECT_EQ(bar.SourceLabel()->font().pointSize(), 24) << "the source line follows the size";
  EXPECT_GT(bar.SourceLineHeight(), 30);
  bar.SetFontSize(20);
  EXPECT_TRUE(bar.TranslationLabel()->wordWrap());
  EXPECT_EQ(bar.TranslationLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(bar.ControlButton()->width(), 55);
  EXPECT_EQ(bar.ControlButton()->iconSize(), QSize(48, 48));
  int starts = 0, stops = 0;
  bar.OnControlStart = [&] { ++starts; };
  bar.OnControlStop = [&] { ++stops; };
  bar.ControlButton()->click();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(bar.ButtonImageIndex(), 0) << "the picture changes only when the state is reported";
  bar.SetListening(true);
  bar.ControlButton()->click();
  EXPECT_EQ(stops, 1);
  bar.show();
  EXPECT_EQ(bar.geometry().bottom() + 1, QGuiApplication::primaryScreen()->availableGeometry().bottom() + 1);
  EXPECT_EQ(bar.x(), 0);
}

// A long translation grows the bar upwards (its bottom stays) until every line shows; beyond the
// line limit the newest lines show. The finished translations before it stay above, dimmer.
TEST_F(TranslatorWindowGui, TheBarShowsTheWholeTranslationAndTheOnesBefore) {
  TklvTranslatorControls bar;
  bar.show();
  const QRect rest(0, 500, 800, 57);
  bar.SetRestGeometry(rest);
  QCoreApplication::processEvents();
  auto* label = bar.TranslationLabel();
  const int line = QFontMetrics(label->font()).lineSpacing();
  // Every line of the label's text fits in the label as laid out.
  auto whole = [&] { return label->heightForWidth(label->width()) <= label->height(); };
  auto lines = [&] { return label->heightForWidth(label->width()) / line; };

  const QString two = QStringLiteral(
      "Good morning! Could you tell me where the train station is? I have to catch "
      "the train to the airport in twenty minutes.");
  QString many;
  for (int i = 1; i <= 12; ++i) many += QStringLiteral("Sentence number %1 of a long speech. ").arg(i);
  many += QStringLiteral("The end.");
  const struct {
    const char* What;
    QString Text;
    int MaxLines;
    bool Cut;
  } cases[] = {
      {"one line", QStringLiteral("Hello."), 3, false},
      {"two or three lines, whole", two, 3, false},
      {"more than the limit: its first page", many, 3, true},
      {"a limit of one line", many, 1, true},
  };
  for (const auto& c : cases) {
    bar.SetMaxLines(c.MaxLines);
    bar.SetTranslation(c.Text);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar.Translation(), c.Text) << c.What;
    EXPECT_EQ(bar.geometry().bottom(), rest.bottom()) << c.What << ": grows upwards";
    EXPECT_EQ(bar.width(), rest.width()) << c.What;
    EXPECT_TRUE(whole()) << c.What << ": " << label->height() << " px for " << lines() << " lines";
    EXPECT_LE(lines(), c.MaxLines) << c.What;
    if (c.Cut) {
      EXPECT_EQ(lines(), c.MaxLines) << c.What;
      EXPECT_TRUE(c.Text.startsWith(label->text())) << c.What << ": its beginning";
      EXPECT_LT(label->text().size(), c.Text.size()) << c.What;
      // Page by page to its end, each page shown for as long as it takes to read.
      EXPECT_TRUE(bar.PageTimer()->isActive()) << c.What;
      EXPECT_GE(bar.PageTimer()->interval(), 2000) << c.What;
      QString shown = label->text();
      const int height = bar.height();
      while (bar.Page() + 1 < bar.Pages()) {
        bar.NextPage();
        EXPECT_EQ(bar.height(), height) << c.What << ": a page is as high as the first";
        shown += QLatin1Char(' ') + label->text();
      }
      EXPECT_FALSE(bar.PageTimer()->isActive()) << c.What << ": the last page stays";
      EXPECT_EQ(shown.simplified(), c.Text.simplified()) << c.What << ": every word was shown";
      // A new caption begins at its first page.
      const int last = bar.Page();
      bar.SetTranslation(c.Text + QStringLiteral(" More."));
      EXPECT_EQ(bar.Page(), last) << c.What << ": the text that grows stays on its page";
      bar.SetTranslation(QStringLiteral("Next. ") + c.Text);
      EXPECT_EQ(bar.Page(), 0) << c.What;
    } else {
      EXPECT_EQ(label->text(), c.Text) << c.What;
    }
  }
  bar.SetMaxLines(3);
  bar.SetTranslation(two);
  QCoreApplication::processEvents();
  EXPECT_GE(lines(), 2) << "the case needs a wrapped text";
  EXPECT_GT(bar.height(), TklvTranslatorControls::BarHeight);
  bar.SetTranslation(QString());
  QCoreApplication::processEvents();
  EXPECT_EQ(bar.geometry(), rest) << "back to its rest";

  // The history: finished translations move up when the next text comes; messages, steps of a
  // growing translation and empty translations are not kept; the newest HistoryLines show.
  const struct {
    QString Text;
    bool Final;
    QStringList Shown;
  } steps[] = {
      {"One", false, {}},
      {"One.", true, {}},
      {"Tw", false, {"One."}},
      {"Two.", true, {"One."}},
      {"", true, {"One.", "Two."}},
      {"The service is not reachable", false, {"One.", "Two."}},
      {"Three.", true, {"One.", "Two."}},
      {"Four.", true, {"Two.", "Three."}},
  };
  for (const auto& s : steps) {
    bar.SetTranslation(s.Text, s.Final);
    EXPECT_EQ(bar.HistoryLabel()->text(), s.Shown.join('\n')) << s.Text.toStdString();
    EXPECT_EQ(bar.HistoryLabel()->isVisibleTo(&bar), !s.Shown.isEmpty()) << s.Text.toStdString();
  }
  EXPECT_LT(bar.HistoryLabel()->font().pointSize(), label->font().pointSize());
  EXPECT_LT(bar.HistoryLabel()->palette().color(QPalette::WindowText).lightness(),
            label->palette().color(QPalette::WindowText).lightness())
      << "dimmer";
  const int withHistory = bar.height();
  bar.SetHistoryLines(0);
  EXPECT_TRUE(bar.HistoryLabel()->isHidden());
  EXPECT_LT(bar.height(), withHistory);

  bar.SetFontSize(32);
  EXPECT_EQ(label->font().pointSize(), 32);
  EXPECT_GT(bar.HistoryLabel()->font().pointSize(), 12) << "the history follows the size";
}

// The bar grows away from the screen edge it rests nearer to and never leaves the work area.
TEST_F(TranslatorWindowGui, TheBarGrowsAwayFromItsEdgeAndStaysOnTheScreen) {
  const QRect work(0, 0, 1280, 690), desktop(0, 0, 1280, 690);
  const struct {
    const char* What;
    QRect Rest;
    int Height;
    QRect Grown;
  } cases[] = {
      {"at the top: downwards", QRect(0, 0, 1280, 57), 150, QRect(0, 0, 1280, 150)},
      {"at the bottom: upwards", QRect(0, 633, 1280, 57), 150, QRect(0, 540, 1280, 150)},
      {"in the upper half: downwards", QRect(100, 200, 600, 57), 150, QRect(100, 200, 600, 150)},
      {"in the lower half: upwards", QRect(100, 500, 800, 57), 300, QRect(100, 257, 800, 300)},
      {"above the work area (left there before): moved in", QRect(0, -12, 1280, 57), 120, QRect(0, 0, 1280, 120)},
      {"grown down to the bottom: moved up", QRect(0, 300, 1280, 57), 500, QRect(0, 190, 1280, 500)},
      {"taller than the work area", QRect(0, 633, 1280, 57), 1000, QRect(0, 0, 1280, 690)},
      {"beyond the right edge", QRect(1000, 0, 600, 57), 57, QRect(680, 0, 600, 57)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TklvTranslatorControls::Grown(c.Rest, c.Height, work, desktop), c.Grown) << c.What;

  // The bar itself at the top of the screen with a long translation.
  TklvTranslatorControls bar;
  bar.show();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect rest(area.left(), area.top(), 400, TklvTranslatorControls::BarHeight);
  bar.SetRestGeometry(rest);
  bar.SetTranslation(QStringLiteral("A translation long enough to need a few lines in a narrow bar at the top."));
  QCoreApplication::processEvents();
  EXPECT_EQ(bar.geometry().top(), rest.top()) << "grows downwards";
  EXPECT_GT(bar.height(), rest.height());
  EXPECT_TRUE(area.contains(bar.geometry())) << bar.geometry().y();
}

// The window fits the screen beside the bar: as large as it can be up to its size, never under
// the bar, with the configuration page scrolling.
TEST_F(TranslatorWindowGui, TheWindowFitsTheScreenBesideTheBar) {
  const QRect screen(0, 0, 1280, 720);
  const QSize wanted(959, 697);
  const struct {
    const char* What;
    QRect Bar;
    QMargins Frame;
    QRect Fitted;
  } cases[] = {
      {"no bar", QRect(), QMargins(), QRect(160, 11, 959, 697)},
      {"a bar at the bottom", QRect(0, 663, 1280, 57), QMargins(), QRect(160, 0, 959, 663)},
      {"a bar at the top", QRect(0, 0, 1280, 90), QMargins(), QRect(160, 90, 959, 630)},
      {"a title bar of 30 pixels", QRect(0, 663, 1280, 57), QMargins(1, 30, 1, 1), QRect(160, 30, 959, 632)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TklvTranslatorWindow::FittedGeometry(wanted, screen, c.Bar, c.Frame), c.Fitted) << c.What;

  auto w = Make("[TEXTTOSPEECH]\nEnabled=0\n");
  w->FormCreate();
  ASSERT_TRUE(w->isVisible()) << "no key: the configuration opens";
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(area.contains(w->frameGeometry()));
  EXPECT_FALSE(w->frameGeometry().intersects(w->FormControls()->Reach())) << "not under the bar, however it grows";
  EXPECT_TRUE(w->FormControls()->Reach().contains(w->FormControls()->frameGeometry()));
  auto* scroll = w->TabConfiguration()->findChild<QScrollArea*>(QStringLiteral("scrollConfiguration"));
  ASSERT_NE(scroll, nullptr);
  EXPECT_TRUE(scroll->widget()->isAncestorOf(w->Controls().txtAPIKey));
}

// The bar is dragged and resized by its edges; where it rests is saved and the next start puts
// it there. "Show Bar" in either menu hides it, the tray's shows it again; that is saved too.
TEST_F(TranslatorWindowGui, TheBarMovesResizesHidesAndIsRemembered) {
  auto w = Make("[TEXTTOSPEECH]\nEnabled=0\n");
  w->FormCreate();
  auto* bar = w->FormControls();
  const QRect start = bar->geometry();
  ASSERT_FALSE(bar->Placed());
  auto mouse = [&](QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
    QMouseEvent e(type, bar->mapFromGlobal(global), global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                  buttons, Qt::NoModifier);
    QApplication::sendEvent(bar, &e);
  };
  auto drag = [&](QPoint from, QPoint by) {
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
    mouse(QEvent::MouseMove, from + by / 2, Qt::LeftButton);
    mouse(QEvent::MouseMove, from + by, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, from + by, Qt::NoButton);
  };
  drag(start.center(), QPoint(0, -200));
  EXPECT_EQ(bar->geometry(), start.translated(0, -200)) << "dragged by its middle";
  const QRect moved = bar->geometry();
  drag(QPoint(moved.left() + 2, moved.center().y()), QPoint(150, 0));
  drag(QPoint(moved.right() - 2, moved.center().y()), QPoint(-250, 0));
  drag(QPoint(moved.center().x(), moved.top() + 2), QPoint(0, -40));
  const QRect rest(moved.left() + 150, moved.top() - 40, moved.width() - 400, moved.height() + 40);
  EXPECT_EQ(bar->geometry(), rest) << "resized by the left, right and top edges";
  EXPECT_TRUE(w->SavePending());

  Item(w->TrayMenu(), "Show Bar")->trigger();
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(w->TrayShowBarAction()->isChecked());
  ASSERT_TRUE(w->SaveSettingsNow());
  const std::string saved = klvtest::ReadFile(Rig.SettingsFile());
  EXPECT_NE(saved.find("BarVisible=0\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("BarWidth=" + std::to_string(rest.width()) + "\n"), std::string::npos) << saved;
  Item(w->TrayMenu(), "Show Bar")->trigger();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->geometry(), rest);
  Item(bar->PopupMenu(), "Show Bar")->trigger();
  EXPECT_FALSE(bar->isVisible()) << "hidden from its own menu";
  EXPECT_FALSE(w->Controls().chkShowBar->isChecked());
  EXPECT_EQ(w->isVisible(), !QSystemTrayIcon::isSystemTrayAvailable()) << "no tray: the page that brings it back";
  w->Controls().chkShowBar->click();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(w->TrayShowBarAction()->isChecked());
  Item(bar->PopupMenu(), "Show Bar")->trigger();
  w->Controls().spnBarFontSize->setValue(26);
  ASSERT_TRUE(w->SaveSettingsNow());
  w.reset();

  // The next start: where it was left, hidden, with its type size.
  auto c = std::make_unique<TklvTranslatorController>();
  Rig.Prepare(*c);
  auto again = std::make_unique<TklvTranslatorWindow>(std::move(c));
  again->FormCreate();
  ASSERT_NE(again->FormControls(), nullptr);
  EXPECT_FALSE(again->FormControls()->isVisible());
  EXPECT_FALSE(again->TrayShowBarAction()->isChecked());
  EXPECT_EQ(again->FormControls()->TranslationLabel()->font().pointSize(), 26);
  Item(again->TrayMenu(), "Show Bar")->trigger();
  EXPECT_EQ(again->FormControls()->geometry(), rest);

  // A place off every screen (a screen gone) falls back to the bottom of the screen.
  again->FormControls()->SetRestGeometry(QRect(-5000, -5000, 600, 57));
  EXPECT_EQ(again->FormControls()->geometry(), start);
}

// "Server:" on the configuration page: an address typed there is saved and used at the next
// start of listening; one that is refused says why beside the box.
TEST_F(TranslatorWindowGui, TheServerOnTheConfigurationPage) {
  auto w = Make(ManualNoSpeech);
  w->FormCreate();
  const struct {
    std::string Typed;
    bool Refused;
  } cases[] = {
      {"http://10.0.0.2/v1", true},
      {"https://gw.example.com/team/openai/v1", false},
      {"http://127.0.0.1:8080", false},
      {"  ", false},
  };
  for (const auto& c : cases) {
    w->Controls().txtServer->setText(QString::fromStdString(c.Typed));
    EXPECT_EQ(w->Controller().Settings().ServerURL, c.Typed == "  " ? "" : c.Typed);
    EXPECT_EQ(w->Controls().lblServerNote->isHidden(), !c.Refused) << c.Typed;
  }
  w->Controls().txtServer->setText(QString::fromStdString("https://" + Rig.Server.Host() + "/prefix/v1"));
  w->Controller().StopListening();
  ASSERT_TRUE(Settle(*w));
  w->StartListening();
  w->Controller().StopListening();
  ASSERT_TRUE(Settle(*w));
  EXPECT_EQ(Rig.Server.Last().Target, "/prefix/v1/audio/translations");
  ASSERT_TRUE(w->SaveSettingsNow());
  EXPECT_NE(klvtest::ReadFile(Rig.SettingsFile()).find("[SERVER]\nURL=https://" + Rig.Server.Host() + "/prefix/v1\n"),
            std::string::npos);
  EXPECT_TRUE(Errors.empty());
}

// "Input:" on the configuration page: the sound server's sources by description, stored by name;
// a monitor is recorded as what the computer plays. Needs the test sound server.
TEST_F(TranslatorWindowGui, TheInputOnTheConfigurationPage) {
  auto w = Make(ManualNoSpeech);
  w->FormCreate();
  const int monitor = w->Controls().cboInput->findData(QStringLiteral("vsink.monitor"));
  if (monitor < 0) GTEST_SKIP() << "no test sound server (scripts/test-services.sh start)";
  EXPECT_EQ(w->Controls().cboInput->itemText(0), "Default input");
  EXPECT_EQ(w->Controls().cboInput->currentIndex(), 0);
  EXPECT_GE(w->Controls().cboInput->findData(QStringLiteral("vmic")), 0);
  EXPECT_TRUE(w->Controls().cboInput->itemText(monitor).endsWith(QStringLiteral("(what the computer plays)")));
  EXPECT_NE(w->Controls().cboInput->itemText(monitor), "vsink.monitor") << "by description";

  w->Controller().StopListening();
  ASSERT_TRUE(Settle(*w));
  w->Controls().cboInput->setCurrentIndex(monitor);
  emit w->Controls().cboInput->activated(monitor);
  EXPECT_EQ(w->Controller().Settings().InputSource, "vsink.monitor");
  EXPECT_TRUE(w->Controller().InputIsMonitor());
  w->StartListening();
  EXPECT_TRUE(w->Controller().AudioRecorderMCI().Recording()) << "the monitor is recorded";
  w->Controller().AudioRecorderMCI().Stop();
  ASSERT_TRUE(w->SaveSettingsNow());
  EXPECT_NE(klvtest::ReadFile(Rig.SettingsFile()).find("[INPUT]\nSource=vsink.monitor\n"), std::string::npos);
  EXPECT_TRUE(Errors.empty());

  // A source the server does not have (unplugged) keeps its row and its name.
  Rig.WriteSettings(std::string(ManualNoSpeech) + "[INPUT]\nSource=usb-headset\n");
  w->Controller().LoadSettings();
  w->SettingsToControls();
  EXPECT_EQ(w->Controls().cboInput->currentText(), "usb-headset (not connected)");
  EXPECT_FALSE(w->Controller().InputIsMonitor());
}

// A capture device of the rig whose level the test sets.
class TLevelCapture : public klvtest::TFakeCaptureDevice {
public:
  explicit TLevelCapture(const int& aLevel) : FLevel(aLevel) {}
  int Level() override { return FLevel; }

private:
  const int& FLevel;
};

// The way utterances are cut and its sensitivity on the configuration page, applied to the
// recorder at once and stored under [LEVEL]; the meter shows the recorder's level and threshold
// while the page is shown, and nothing while it does not listen.
TEST_F(TranslatorWindowGui, LevelCuttingSensitivityAndTheMeterOnTheConfigurationPage) {
  auto w = Make(ManualNoSpeech);
  int level = 40;
  w->Controller().AudioRecorderMCI().SetCaptureDeviceFactory(
      [&level] { return std::make_unique<TLevelCapture>(level); });
  w->FormCreate();
  auto& options = w->Controller().AudioRecorderMCI().MCIOptions();
  EXPECT_EQ(w->Controls().cboLevelCutting->currentIndex(), TklvTranslatorWindow::LevelCuttingFixed);
  EXPECT_FALSE(w->Controls().sldSensitivity->isEnabled());
  EXPECT_FALSE(w->LevelMeterTimer()->isActive()) << "the page is not shown";
  w->ShowConfiguration();
  w->PageMain()->setCurrentWidget(w->TabConfiguration());
  EXPECT_TRUE(w->LevelMeterTimer()->isActive());
  auto* meter = w->Controls().mtrInputLevel;
  ASSERT_TRUE(WaitFor([&] { return meter->Active() && meter->Level() == 40; }));
  EXPECT_EQ(meter->Threshold(), 1);
  EXPECT_TRUE(meter->Sound());
  const int fixedMark = meter->ThresholdX();

  // Above the room's noise: a room at levels 1 and 2 raises the threshold by the margin (12 dB).
  w->Controls().cboLevelCutting->setCurrentIndex(TklvTranslatorWindow::LevelCuttingNoiseFloor);
  emit w->Controls().cboLevelCutting->activated(TklvTranslatorWindow::LevelCuttingNoiseFloor);
  EXPECT_TRUE(w->Controller().Settings().NoiseFloor);
  EXPECT_TRUE(options.NoiseFloor()) << "applied at once";
  EXPECT_TRUE(w->Controls().sldSensitivity->isEnabled());
  EXPECT_EQ(w->Controls().lblSensitivity->text(), "12 dB above the room's noise");
  level = 1;
  ASSERT_TRUE(WaitFor([&] { return meter->Level() == 1; }));
  level = 2;
  ASSERT_TRUE(WaitFor([&] { return meter->Level() == 2 && meter->Threshold() == 3; }));
  EXPECT_FALSE(meter->Sound()) << "room noise is silence";
  EXPECT_GT(meter->ThresholdX(), fixedMark);
  EXPECT_LT(meter->ThresholdX(), meter->width());
  w->Controls().sldSensitivity->setValue(w->Controls().sldSensitivity->maximum()); // the most sensitive: no margin
  EXPECT_EQ(w->Controller().Settings().NoiseMargin, 0);
  EXPECT_EQ(options.NoiseMargin(), 0);
  ASSERT_TRUE(WaitFor([&] { return meter->Threshold() == 1 && meter->Sound(); }));

  // Voice detection: four steps of sensitivity.
  w->Controls().cboLevelCutting->setCurrentIndex(TklvTranslatorWindow::LevelCuttingVoice);
  emit w->Controls().cboLevelCutting->activated(TklvTranslatorWindow::LevelCuttingVoice);
  EXPECT_EQ(w->Controls().sldSensitivity->maximum(), 3);
  EXPECT_EQ(w->Controls().sldSensitivity->value(), 1);
  w->Controls().sldSensitivity->setValue(3);
  EXPECT_TRUE(options.VoiceDetection());
  EXPECT_FALSE(options.NoiseFloor());
  EXPECT_EQ(options.VoiceSensitivity(), 3);
  EXPECT_TRUE(w->Controls().lblSensitivity->text().startsWith(QStringLiteral("most sensitive")));

  w->PageMain()->setCurrentWidget(w->TabLog());
  EXPECT_FALSE(w->LevelMeterTimer()->isActive()) << "the page is hidden";
  Rig.Server.SetReply(200, "{\"text\":\"\"}"); // an empty translation: listening stays stopped
  w->Controller().StopListening();
  ASSERT_TRUE(Settle(*w));
  ASSERT_FALSE(w->Controller().AudioRecorderMCI().Recording());
  w->PageMain()->setCurrentWidget(w->TabConfiguration());
  EXPECT_FALSE(meter->Active());
  EXPECT_EQ(w->Controls().lblInputLevel->text().toStdString(), "not listening");

  ASSERT_TRUE(w->SaveSettingsNow());
  EXPECT_NE(klvtest::ReadFile(Rig.SettingsFile())
                .find("[LEVEL]\nNoiseFloor=0\nNoiseMargin=0\nVoiceDetection=1\nVoiceSensitivity=3\n"),
            std::string::npos);
  EXPECT_TRUE(Errors.empty());
}

// The log page keeps what was said: "Copy" puts the run's translations with their times on the
// clipboard, "Save as TXT / SRT" writes them; the daily file can be turned off.
TEST_F(TranslatorWindowGui, TheTranscriptIsCopiedAndSaved) {
  auto w = Make(ManualNoSpeech);
  w->FormCreate();
  EXPECT_TRUE(w->Controls().chkTranscript->isChecked()) << "on by default";
  for (int i = 0; i < 2; ++i) {
    w->Controller().StopListening();
    ASSERT_TRUE(Settle(*w));
  }
  ASSERT_EQ(w->Controller().Transcript().size(), 2u);
  w->Controls().btnCopyTranscript->click();
  const QString copied = QGuiApplication::clipboard()->text();
  static const QRegularExpression line(
      QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] \\[translation\\] Hello$"));
  const QStringList lines = copied.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << copied.toStdString();
  for (const auto& l : lines) EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();

  const QString txt = QString::fromStdString(Rig.Dir.File("saved.txt"));
  const QString srt = QString::fromStdString(Rig.Dir.File("saved.srt"));
  EXPECT_EQ(w->SaveTranscript(txt, false), "");
  EXPECT_EQ(w->SaveTranscript(srt, true), "");
  EXPECT_EQ(QString::fromStdString(klvtest::ReadFile(txt.toStdString())), copied);
  EXPECT_EQ(klvtest::ReadFile(srt.toStdString()), TranscriptSRT(w->Controller().Transcript()));
  EXPECT_EQ(klvtest::ReadFile(srt.toStdString()).rfind("1\n00:00:00,000 --> ", 0), 0u);
  // Private like the day's files, also a file that was there before with wider permissions.
  ::chmod(txt.toStdString().c_str(), 0644);
  EXPECT_EQ(w->SaveTranscript(txt, false), "");
  for (const QString& f : {txt, srt}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.toStdString().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f.toStdString();
  }
  EXPECT_TRUE(w->SaveTranscript(QString::fromStdString(Rig.Dir.File("no/such/dir/x.txt")), false)
                  .startsWith(QStringLiteral("The transcript is not saved: ")));

  w->Controls().chkTranscript->click();
  EXPECT_FALSE(w->Controller().Settings().Transcript);
  ASSERT_TRUE(w->SaveSettingsNow());
  EXPECT_NE(klvtest::ReadFile(Rig.SettingsFile()).find("[TRANSCRIPT]\nEnabled=0\n"), std::string::npos);
  EXPECT_TRUE(Errors.empty());
  w->Controller().StopListening();
}

TEST_F(TranslatorWindowGui, ClosingHidesAndExitFromEitherMenuSavesAndEnds) {
  for (const char* menu : {"tray", "bar"}) {
    auto w = Make(ManualNoSpeech);
    w->FormCreate();
    w->ShowConfiguration();
    w->close();
    EXPECT_FALSE(w->isVisible()) << "closing hides";
    EXPECT_TRUE(w->Controller().Listening()) << "and listening goes on";
    w->Controls().txtSpeechToTextModel->setText(QStringLiteral("model-") + menu);
    QMenu* m = std::string(menu) == "tray" ? w->TrayMenu() : w->FormControls()->PopupMenu();
    QTimer::singleShot(0, [m] { Item(m, "Exit")->trigger(); });
    EXPECT_EQ(QApplication::exec(), 0) << menu; // returns: the program's loop has ended
    w->FormDestroy();
    const std::string saved = klvtest::ReadFile(Rig.SettingsFile());
    EXPECT_NE(saved.find(std::string("Model=model-") + menu), std::string::npos) << saved;
    EXPECT_EQ(saved.find("sk-gui"), std::string::npos) << "the key is saved protected";
    EXPECT_FALSE(w->TrayIcon()->isVisible());
    w->Controller().StopListening();
  }
}

// Every change of a control reaches the file without Exit: the window is destroyed as a killed
// program would leave it (no FormDestroy), and the file holds the change.
TEST_F(TranslatorWindowGui, AChangedSettingIsSavedWithoutExit) {
  const struct {
    const char* What;
    std::function<void(TklvTranslatorWindow&)> Do;
    std::string Line; // a line the file holds afterwards
  } cases[] = {
      {"a text box",
       [](TklvTranslatorWindow& w) { w.Controls().txtSpeechToTextModel->setText(QStringLiteral("whisper-9")); },
       "Model=whisper-9"},
      {"a list", [](TklvTranslatorWindow& w) { w.Controls().cboTextToSpeechAmazonVoices->setCurrentIndex(7); },
       "VoiceId=7"},
      {"a check box", [](TklvTranslatorWindow& w) { w.Controls().chkHeadphones->click(); }, "Headphones=1"},
      {"the engine", [](TklvTranslatorWindow& w) { w.Controls().cboEngine->setCurrentIndex(2); }, "Engine=live"},
      {"the key", [](TklvTranslatorWindow& w) { w.Controls().txtAPIKey->setText(QStringLiteral("sk-new")); },
       "API_KEY=klvsecret1:"},
  };
  for (const auto& c : cases) {
    auto w = Make("[TEXTTOSPEECH]\nEnabled=0\n");
    w->Controller().LoadSettings();
    w->SettingsToControls();
    EXPECT_FALSE(w->SavePending()) << "loading the controls is no change";
    c.Do(*w);
    EXPECT_TRUE(w->SavePending()) << c.What;
    EXPECT_TRUE(WaitFor([&] { return !w->SavePending(); })) << c.What;
    w.reset();
    const std::string saved = klvtest::ReadFile(Rig.SettingsFile());
    EXPECT_NE(saved.find(c.Line), std::string::npos) << c.What << "\n" << saved;
  }
}

// A save that fails says why on the configuration page and in the log, keeps what was entered,
// shows no box, and is made good by the next save that works.
TEST_F(TranslatorWindowGui, AFailedSaveShowsTheReasonAndKeepsTheValues) {
  auto w = Make("[TEXTTOSPEECH]\nEnabled=0\n");
  w->Controller().LoadSettings();
  w->SettingsToControls();
  const std::string good = Rig.SettingsFile();
  klvtest::WriteFile(Rig.Dir.File("plainfile"), "x");
  const std::string bad = Rig.Dir.File("plainfile") + "/klv-translator.ini";
  w->Controller().SetSettingsFileName(bad);
  w->Controls().txtSpeechToTextModel->setText(QStringLiteral("kept-model"));
  ASSERT_TRUE(WaitFor([&] { return !w->SavePending(); }));
  const QString reason =
      QString::fromStdString("The settings are not saved: Unable to write to " + bad + ": Not a directory");
  EXPECT_EQ(w->Controls().lblSettingsStatus->text(), reason);
  EXPECT_FALSE(w->Controls().lblSettingsStatus->isHidden());
  w->Controls().txtSpeechToTextModel->setText(QStringLiteral("kept-model-2"));
  ASSERT_TRUE(WaitFor([&] { return !w->SavePending(); }));
  EXPECT_EQ(Lines(*w), QStringList{reason}) << "in the log once";
  EXPECT_TRUE(Errors.empty()) << "no box";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(w->Controls().txtSpeechToTextModel->text(), "kept-model-2");
  EXPECT_EQ(w->Controller().Settings().Model, "kept-model-2");

  w->Controller().SetSettingsFileName(good);
  w->Controls().chkHeadphones->click();
  ASSERT_TRUE(WaitFor([&] { return !w->SavePending(); }));
  EXPECT_TRUE(w->Controls().lblSettingsStatus->isHidden());
  EXPECT_EQ(Lines(*w), (QStringList{reason, "The settings are saved"}));
  const std::string saved = klvtest::ReadFile(good);
  EXPECT_NE(saved.find("Model=kept-model-2\n"), std::string::npos) << saved;
}

// A saved key that cannot be opened here (its key file is gone) is kept in the file, and the
// configuration page asks for it again beside its field until something is typed there.
TEST_F(TranslatorWindowGui, AKeyThatCannotBeReadIsAskedForAgain) {
  auto w = Make("[TEXTTOSPEECH]\nEnabled=0\n");
  w->Controller().Settings().APIKey = "sk-lost";
  w->Controller().Settings().AmazonSecretKey = "aws-lost";
  w->Controller().SaveSettings();
  const std::string stored = klvtest::ReadFile(Rig.SettingsFile());
  w->Controller().SetSecretStore(TklvSecretStore(Rig.Dir.File("another.key")));
  w->Controller().Settings() = TklvTranslatorSettings{};
  w->Controller().LoadSettings();
  w->SettingsToControls();
  for (QLabel* note : {w->Controls().lblAPIKeyUnreadable, w->Controls().lblAmazonSecretKeyUnreadable}) {
    EXPECT_FALSE(note->isHidden());
    EXPECT_EQ(note->text(), "the saved key cannot be read on this machine; enter it again");
  }
  EXPECT_EQ(w->Controls().txtAPIKey->text(), "");
  w->Controls().txtAPIKey->setText(QStringLiteral("sk-again"));
  EXPECT_TRUE(w->Controls().lblAPIKeyUnreadable->isHidden()) << "a value typed in its place";
  EXPECT_FALSE(w->Controls().lblAmazonSecretKeyUnreadable->isHidden());
  ASSERT_TRUE(WaitFor([&] { return !w->SavePending(); }));
  const std::string saved = klvtest::ReadFile(Rig.SettingsFile());
  // The stored text of a key of the file.
  const auto valueOf = [](const std::string& text, const std::string& key) {
    const size_t at = text.find("\n" + key + "=") + key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(valueOf(saved, "SecretKey"), valueOf(stored, "SecretKey")) << "the unreadable secret stays as it was";
  EXPECT_EQ(w->Controller().SecretStore().Unprotect(valueOf(saved, "API_KEY")), "sk-again");
}

// The program's icons are drawn from their SVG text at the size each place asks for, as the
// picture drawn directly at that size, once per size, and never stretched.
TEST(SvgIconGui, AnIconIsDrawnAtEachSizeAskedFor) {
  App();
  const QString file = QStringLiteral(":/icons/tray-idle.svg");
  const QIcon icon = LoadSvgIcon(file);
  ASSERT_FALSE(icon.isNull());
  for (int side : {16, 22, 37}) {
    const QPixmap drawn = icon.pixmap(side, side);
    EXPECT_EQ(drawn.size(), QSize(side, side));
    EXPECT_EQ(drawn.toImage(), LoadSvgPicture(file, side, side).toImage()) << side;
  }
  EXPECT_EQ(icon.pixmap(22, 22).cacheKey(), icon.pixmap(22, 22).cacheKey());
  // A place that is not square (a tray slot of 22 x 30) gets the square picture, centred.
  EXPECT_EQ(icon.pixmap(QSize(22, 30)).size(), QSize(22, 22));
  QImage slot(22, 30, QImage::Format_ARGB32_Premultiplied);
  slot.fill(Qt::transparent);
  {
    QPainter painter(&slot);
    icon.paint(&painter, slot.rect());
  }
  EXPECT_EQ(slot.copy(0, 4, 22, 22), LoadSvgPicture(file, 22, 22).toImage().convertToFormat(slot.format()));
  EXPECT_TRUE(LoadSvgIcon(QStringLiteral(":/icons/no-such-icon.svg")).isNull());
}

// A virtual display of 1280 x 720 with a tray host along its bottom; programs started on it, and
// its windows as xwininfo sees them.
class TVirtualDisplay {
public:
  TVirtualDisplay() {
    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    if (pipe(fds) != 0) return;
    FXvfb = fork();
    if (FXvfb == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) return;
    Display = ":" + number;
    FTray = Spawn(
        {"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "100", "--height", "32"},
        {});
    // The tray host must be up before a program asks for a tray.
    for (int i = 0; i < 100 && Tree().find("\"panel\"") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TVirtualDisplay() {
    for (pid_t pid : {FTray, FXvfb})
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
  }
  static bool Available() {
    for (const char* tool : {"Xvfb", "trayer", "xwininfo"})
      if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) return false;
    return true;
  }
  // Starts a program on the display (standard output and error to ErrFile, or nowhere).
  pid_t Spawn(std::vector<std::string> args, std::vector<std::string> extra, const std::string& errFile = "") const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) &&
          std::strncmp(*e, "WAYLAND_DISPLAY=", 16) && std::strncmp(*e, "XDG_CONFIG_HOME=", 16))
        env.push_back(*e);
    env.push_back("DISPLAY=" + Display);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const char* err = errFile.empty() ? "/dev/null" : errFile.c_str();
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // The window tree of the display.
  std::string Tree() const {
    std::string out;
    if (FILE* p = popen(("DISPLAY=" + Display + " xwininfo -root -tree 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  // Where the window of that title is on the screen (empty when it is not there).
  QRect Geometry(const std::string& title) const {
    const std::string tree = Tree();
    const size_t at = tree.find("\"" + title + "\": (");
    if (at == std::string::npos) return {};
    const size_t end = tree.find('\n', at);
    static const QRegularExpression size(
        QStringLiteral("  ([0-9]+)x([0-9]+)\\+-?[0-9]+\\+-?[0-9]+  \\+(-?[0-9]+)\\+(-?[0-9]+)"));
    const auto m = size.match(QString::fromStdString(tree.substr(at, end - at)));
    if (!m.hasMatch()) return {};
    return QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
  }
  std::string Display;

private:
  pid_t FXvfb = -1, FTray = -1;
};

// The real program on a virtual display with a compositor-less tray host: its tray icon is
// embedded in the tray and the bar appears along the bottom; SIGTERM saves and ends it.
TEST(TranslatorProgramGui, TrayIconAndBarAppearOnARealDisplay) {
  if (!TVirtualDisplay::Available()) GTEST_SKIP() << "Xvfb, trayer or xwininfo is not installed";
  klvtest::TTempDir dir;
  TVirtualDisplay screen;
  ASSERT_FALSE(screen.Display.empty());
  const std::string settings = dir.File("klv-translator.ini");
  klvtest::WriteFile(settings, "[TEXTTOSPEECH]\nEnabled=0\n");
  const pid_t program =
      screen.Spawn({KLV_TRANSLATOR_EXE, "--settings", settings}, {"XDG_CONFIG_HOME=" + dir.File("cfg")});

  std::string tree;
  bool trayIcon = false, bar = false;
  for (int i = 0; i < 200 && !(trayIcon && bar); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tree = screen.Tree();
    const size_t panel = tree.find("(\"panel\" \"trayer\")");
    trayIcon = panel != std::string::npos &&
               tree.find("(\"klv-translator\" \"klv-translator\")", panel) != std::string::npos &&
               tree.find("\"Translator - Controls\"") < panel;
    bar = screen.Geometry("Translator - Controls") == QRect(0, 720 - 57, 1280, 57);
  }
  EXPECT_TRUE(trayIcon) << tree;
  EXPECT_TRUE(bar) << tree;

  kill(program, SIGTERM);
  int status = 0;
  waitpid(program, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(klvtest::ReadFile(settings).find("[TEXTTOSPEECH.AMAZON]"), std::string::npos) << "saved on SIGTERM";
}

// The bar placed at the top of a 1280 x 720 screen grows downwards with a long text and stays on
// the screen; the configuration window fits the screen below it.
TEST(TranslatorProgramGui, AtTheTopOfA1280x720ScreenTheBarAndTheWindowFit) {
  if (!TVirtualDisplay::Available()) GTEST_SKIP() << "Xvfb, trayer or xwininfo is not installed";
  klvtest::TTempDir dir;
  TVirtualDisplay screen;
  ASSERT_FALSE(screen.Display.empty());
  const std::string settings = dir.File("klv-translator.ini");
  // No key: the window opens and the bar says, in large type in a narrow bar, where the key goes.
  klvtest::WriteFile(settings,
                     "[TEXTTOSPEECH]\nEnabled=0\n[DISPLAY]\nBarLeft=200\nBarTop=0\nBarWidth=700\nBarHeight=57\n"
                     "BarFontSize=28\n");
  const pid_t program =
      screen.Spawn({KLV_TRANSLATOR_EXE, "--settings", settings}, {"XDG_CONFIG_HOME=" + dir.File("cfg")});
  QRect bar, window;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bar = screen.Geometry("Translator - Controls");
    window = screen.Geometry("OpenAI Translator - Kelvora Software");
    if (bar.height() > TklvTranslatorControls::BarHeight && window.isValid() && window.top() > bar.bottom()) break;
  }
  const QRect display(0, 0, 1280, 720);
  EXPECT_EQ(bar.topLeft(), QPoint(200, 0)) << "grows downwards from the top edge";
  EXPECT_GT(bar.height(), TklvTranslatorControls::BarHeight) << "the message takes more than a line";
  EXPECT_TRUE(display.contains(bar)) << bar.y() << " " << bar.height();
  EXPECT_TRUE(display.contains(window)) << window.x() << "," << window.y() << " " << window.width() << "x"
                                        << window.height();
  EXPECT_FALSE(window.intersects(bar)) << "the window is not under the bar";
  if (const char* shot = std::getenv("KLV_SCREENSHOT"); shot && *shot)
    std::system(("DISPLAY=" + screen.Display + " import -window root '" + shot + "' 2>/dev/null").c_str());
  kill(program, SIGTERM);
  waitpid(program, nullptr, 0);
}

// Without a display the program says so and ends with status 1 (not Qt's abort); its help
// describes the three engines.
TEST(TranslatorProgramGui, WithoutADisplayItSaysSoAndEnds) {
  klvtest::TTempDir dir;
  const auto run = [&](const std::vector<std::string>& args, const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) &&
          std::strncmp(*e, "WAYLAND_DISPLAY=", 16) && std::strncmp(*e, "XDG_CONFIG_HOME=", 16))
        env.push_back(*e);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    env.push_back("XDG_CONFIG_HOME=" + dir.File("cfg"));
    std::vector<std::string> argv = {KLV_TRANSLATOR_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                          klvtest::ReadFile(dir.File("out")) + klvtest::ReadFile(dir.File("err")));
  };
  const struct {
    const char* Display; // empty: none set
    const char* Says;
  } cases[] = {
      {"", "klv-translator: no display (DISPLAY and WAYLAND_DISPLAY are not set); start it in a desktop session"},
      {":1987", "klv-translator: the display :1987 cannot be opened; start it in a desktop session"},
  };
  for (const auto& c : cases) {
    const auto [status, text] = run({"--settings", dir.File("klv.ini")}, c.Display);
    EXPECT_EQ(status, 1) << c.Display << "\n" << text;
    EXPECT_NE(text.find(c.Says), std::string::npos) << text;
    EXPECT_EQ(text.find("Reinstalling"), std::string::npos) << text;
  }
  const auto [status, help] = run({"--help"}, "");
  EXPECT_EQ(status, 0);
  for (const char* engine : {"Whisper translation", "Transcribe and translate", "Live translation"})
    EXPECT_NE(help.find(engine), std::string::npos) << engine;
}

// SIGTERM ends the real program although its settings cannot be saved: the reason goes to
// standard error and the exit status, no box waits for a person. The signal is sent as soon as
// the program says where secrets are kept (here: no session bus, so the file key), while the
// rest of its start-up (the settings, the input, the bar) is still being done.
TEST(TranslatorProgramGui, SigtermEndsTheProgramWhenTheSaveFails) {
  klvtest::TTempDir dir;
  klvtest::WriteFile(dir.File("plainfile"), "x");
  const std::string settings = dir.File("plainfile") + "/klv-translator.ini";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) && std::strncmp(*e, "XDG_CONFIG_HOME=", 16) &&
        std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25))
      env.push_back(*e);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("XDG_CONFIG_HOME=" + dir.File("cfg"));
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.File("no-bus"));
  std::vector<std::string> args = {KLV_TRANSLATOR_EXE, "--settings", settings};
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  const std::string err = dir.File("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, dir.File("").c_str()); // whatever it leaves stays there
  pid_t program = -1;
  ASSERT_EQ(posix_spawn(&program, a[0], &fa, nullptr, a.data(), e.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  // The line about secrets comes once the signals are handled.
  for (int i = 0; i < 400 && klvtest::ReadFile(err).find("Secrets are kept") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  kill(program, SIGTERM);
  int status = 0;
  for (int i = 0; i < 400 && waitpid(program, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (waitpid(program, &status, WNOHANG) == 0) {
    kill(program, SIGKILL);
    waitpid(program, &status, 0);
    FAIL() << "SIGTERM did not end the program\n" << klvtest::ReadFile(err);
  }
  const std::string text = klvtest::ReadFile(err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << text;
  EXPECT_NE(text.find("klv-translator: Secrets are kept in the settings file, protected with the key in " +
                      dir.File("cfg") + "/klv/secret.key ("),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("klv-translator: Unable to write to " + settings + ": Not a directory\n"), std::string::npos)
      << text;
}

// The desktop program end to end through the sound server: speech played to the speakers is
// heard on the microphone (the speakers' monitor, remapped as a source), cut into an utterance
// or streamed, translated by the engine's stand-in, and read back from the bar.
class TranslatorWindowAudio : public TranslatorWindowGui {
protected:
  // Plays a sentence spoken by espeak-ng to the speakers, in the background.
  void Say(const std::string& text) {
    const std::string wav = Rig.Dir.File("said.wav");
    ASSERT_EQ(std::system(("espeak-ng -w '" + wav + "' '" + text + "' 2>/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("paplay '" + wav + "' &").c_str()), 0);
  }
  // Runs the event loop until Done holds, for at most Seconds.
  static bool WaitLong(const std::function<bool()>& done, int aSeconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      klv::MainThreadQueue().ProcessPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // A window on the real default input (not the rig's fake microphone); in automatic mode it
  // starts listening by itself.
  std::unique_ptr<TklvTranslatorWindow> Listening(const std::string& settings, const std::string& server = "") {
    auto w = Make("[OPENAI]\nAPI_KEY=sk-gui\n[SPEECHTOTEXT]\nAudioRecorder=1\n" + settings);
    w->Controller().AudioRecorderMCI().SetCaptureDeviceFactory(nullptr);
    if (!server.empty()) w->Controller().SetOpenAIBaseURL(server);
    w->FormCreate();
    return w;
  }
};

TEST_F(TranslatorWindowAudio, EachEngineTranslatesWhatTheMicrophoneHearsOntoTheBar) {
  const auto sse = [](const std::string& json) { return "data: " + json + "\n\n"; };
  klvtest::TReply transcript(200, "", "text/event-stream",
                             {sse(R"({"type":"transcript.text.delta","delta":"Hello there"})"),
                              sse(R"({"type":"transcript.text.done","text":"Hello there"})")});
  klvtest::TReply translation(200, "", "text/event-stream",
                              {sse(R"({"type":"response.output_text.delta","delta":"Hallo "})"),
                               sse(R"({"type":"response.output_text.delta","delta":"zusammen"})"),
                               sse(R"({"type":"response.output_text.done","text":"Hallo zusammen"})")});
  Rig.Server.SetReplyFor("/v1/audio/transcriptions", transcript);
  Rig.Server.SetReplyFor("/v1/responses", translation);
  klvtest::TPythonPeer peer(std::string(KLV_SOURCE_ROOT) + "/tests/openai/realtime_peer.py",
                            {"normal", klvtest::PKI().ServerCert, klvtest::PKI().ServerKey});
  const struct {
    const char* Engine;
    std::string Server; // empty: the rig's
    QString Shown;      // the bar's text, or its start for the live session
  } cases[] = {
      {"whisper", "", QStringLiteral("Hello")},
      {"transcribe", "", QStringLiteral("Hallo zusammen")},
      {"live", "https://127.0.0.1:" + std::to_string(peer.Port()) + "/v1", QStringLiteral("[0+")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Engine);
    auto w = Listening(std::string("[TEXTTOSPEECH]\nEnabled=0\n[ENGINE]\nEngine=") + c.Engine + "\nTranslateInto=de\n",
                       c.Server);
    auto* bar = w->FormControls();
    ASSERT_TRUE(WaitLong([&] { return w->Controller().Listening(); }, 5))
        << w->Controller().StatusText() << "\n"
        << Lines(*w).join(QLatin1Char('|')).toStdString();
    Say("hello there, how are you");
    EXPECT_TRUE(WaitLong([&] { return bar->TranslationLabel()->text().startsWith(c.Shown); }, 20))
        << bar->TranslationLabel()->text().toStdString() << "\n"
        << Lines(*w).join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(Errors.empty());
    w->Controller().StopListening();
    WaitLong([&] { return !w->Controller().Listening() && !w->Controller().Busy(); }, 10);
  }
  // The per-utterance engines each sent one recording of the sentence.
  const auto requests = Rig.Server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Target, "/v1/audio/translations");
  EXPECT_EQ(requests[1].Target, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[2].Target, "/v1/responses");
  EXPECT_NE(peer.ReadLine().find("\"update\": {\"audio\": {\"output\": {\"language\": \"de\"}}}"), std::string::npos);
}

// With the voice on and a microphone that hears the speakers, listening pauses while the voice
// speaks, so the translation is never translated again; with the headphones option the
// microphone is taken not to hear the voice, and here it does (which shows the fixture hears it).
TEST_F(TranslatorWindowAudio, TheVoiceIsNotTranslatedAgainUnlessHeadphonesAreSaid) {
  for (const bool headphones : {false, true}) {
    SCOPED_TRACE(headphones ? "headphones" : "speakers");
    const size_t before = Rig.Server.Requests().size();
    auto w = Listening(std::string("[TEXTTOSPEECH]\nEnabled=1\nProvider=0\n[ENGINE]\nEngine=whisper\nHeadphones=") +
                       (headphones ? "1" : "0") + "\n");
    ASSERT_TRUE(WaitLong([&] { return w->Controller().Listening(); }, 5))
        << w->Controller().StatusText() << "\n"
        << Lines(*w).join(QLatin1Char('|')).toStdString();
    Say("hello there, how are you");
    ASSERT_TRUE(WaitLong([&] { return w->Controller().Translator().Speaking(); }, 20)) << "the voice speaks";
    ASSERT_TRUE(WaitLong([&] { return !w->Controller().Translator().Speaking(); }, 20));
    if (headphones) {
      EXPECT_TRUE(WaitLong([&] { return Rig.Server.Requests().size() - before >= 2; }, 15))
          << "the microphone heard the voice: a second upload";
    } else {
      // Longer than an utterance's end (two seconds of silence) and its upload.
      WaitLong([] { return false; }, 5);
      EXPECT_EQ(Rig.Server.Requests().size() - before, 1u) << Lines(*w).join(QLatin1Char('|')).toStdString();
      EXPECT_TRUE(w->Controller().AudioRecorderMCI().Recording()) << "listening goes on after the voice";
    }
    w->Controller().StopListening();
    WaitLong([&] { return !w->Controller().Busy(); }, 10);
  }
}

} // namespace
