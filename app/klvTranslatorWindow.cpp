/*
 * The translator's main window: a tab page with the log and one with the configuration, a tray
 * icon with its menu, and the floating subtitle bar, all tied to a controller the window owns.
 * Each control writes its value into the controller's settings as it changes, and a half-second
 * single-shot timer, restarted by every change, saves them and applies them to the controller once
 * the changes pause. SettingsToControls goes the other way with FLoading set, so loading the
 * controls starts no save. The controller's callbacks, set in the constructor and cleared in the
 * destructor, feed the log, the bar's text, the listening state and the status. Actions from the
 * tray, the bar and the buttons run through Guard, which turns an exception into an error message,
 * and the window keeps its frame out of the bar's reach.
 */
#include "app/klvTranslatorWindow.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include "app/klvSvgPicture.h"
#include "platform/klvCaptureDevice_Pulse.h"

namespace klv {

namespace {

// Q and S convert between std::string and QString through UTF-8, as fromStdString and toStdString
// do.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& q) { return q.toStdString(); }

// The rows keep the order of aRows, so a row's index is its position there; settings that store a
// row as a number depend on that order.
QComboBox* MakeList(const std::vector<std::string>& aRows, const char* name) {
  auto* box = new QComboBox;
  box->setObjectName(QLatin1String(name));
  box->setEditable(false); // a list accepts only its own rows
  for (const auto& r : aRows) box->addItem(Q(r));
  return box;
}

// Masked boxes show the typed text as a password; they hold the keys.
QLineEdit* MakeBox(const char* name, bool masked = false) {
  auto* box = new QLineEdit;
  box->setObjectName(QLatin1String(name));
  if (masked) box->setEchoMode(QLineEdit::Password);
  return box;
}

QCheckBox* MakeCheck(const QString& text, const char* name) {
  auto* box = new QCheckBox(text);
  box->setObjectName(QLatin1String(name));
  return box;
}

// A log line is one line: line breaks and other control characters become blanks.
QString OneLine(QString text) {
  // Only characters of the Unicode category Other_Control are replaced, one for one, so the length
  // stays the same: a "\r\n" becomes two blanks.
  for (auto& c : text)
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  return text;
}

// The window whose controller explains errors.
TklvTranslatorWindow* GExplainingWindow = nullptr;

} // namespace

// While no window is registered (before a constructor ends, or after its destructor), the
// exception's own text is used, read as UTF-8.
QString TklvTranslatorWindow::ErrorText(const std::exception& e) {
  if (GExplainingWindow) return Q(GExplainingWindow->Controller().ExplainError(e));
  return QString::fromUtf8(e.what());
}

// The handler is a function-local static made on the first call and shared by every window;
// assigning to the returned reference changes how all later Guard failures are shown. By default
// it shows a message box.
std::function<void(const QString&)>& TklvTranslatorWindow::ErrorHandler() {
  static std::function<void(const QString&)> handler = [](const QString& m) { ShowError(m); };
  return handler;
}

void TklvTranslatorWindow::ShowError(const QString& message) {
  // The box has no parent, so it shows even while the window is hidden, and it waits for OK.
  QMessageBox::critical(nullptr, QLatin1String(Caption), message, QMessageBox::Ok);
}

// Only exceptions derived from std::exception are caught and passed to the current ErrorHandler;
// every menu, button and bar action goes through here, so a failing action shows a message rather
// than leaving the slot with an exception.
void TklvTranslatorWindow::Guard(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    ErrorHandler()(ErrorText(e));
  }
}

// A null controller is replaced by a default one, so FController is never null once the object is
// built.
TklvTranslatorWindow::TklvTranslatorWindow(std::unique_ptr<TklvTranslatorController> controller, bool showTray)
    : FController(controller ? std::move(controller) : std::make_unique<TklvTranslatorController>()) {
  setObjectName(QStringLiteral("FRMOpenAITranslator"));
  setWindowTitle(QLatin1String(Caption));
  QFont f = font();
  f.setPointSize(9);
  setFont(f);
  // The tray icon before its menu and the pages, which take longer to make than the rest of the
  // window.
  BuildTray();
  // The tray icon shows before the pages are built only when asked for; FormShowTray shows it
  // otherwise.
  if (showTray) FormShowTray();
  BuildTrayMenu();
  setWindowIcon(LoadSvgIcon(QStringLiteral(":/icons/klv-translator.svg")));
  resize(PreferredWidth, PreferredHeight);
  // Fitted with no bar and no frame margins yet: the frame is known only once the window has been
  // shown.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    setGeometry(FittedGeometry(size(), screen->availableGeometry(), QRect(), QMargins()));
  // SettingsChanged restarts this timer at every change, so a burst of typing saves once, 500 ms
  // after the last key.
  FSaveTimer = new QTimer(this);
  FSaveTimer->setSingleShot(true);
  FSaveTimer->setInterval(500);
  // Once the changes pause: saved, and taken by the listening at its next utterance.
  connect(FSaveTimer, &QTimer::timeout, this, [this] {
    SaveSettingsNow();
    FController->ApplySettings();
  });
  // BuildPages ends with SettingsToControls before ConnectControls runs, so filling the controls
  // from the settings reaches no handler; FBuilding is still true there, so the first input list
  // lists no sound server sources.
  BuildPages();
  ConnectControls();
  FBuilding = false;

  auto& c = *FController;
  // Tray picture 0 is the listening one and 1 the idle one, as BuildTray loads them.
  c.OnListeningChanged = [this](bool listening) {
    UpdateControlsListening(listening);
    SetTrayImage(listening ? 0 : 1);
  };
  c.LogRoundTrip = true;
  c.OnLog = [this](const std::string& line) { DoLog(Q(line)); };
  // A final translation comes with final true; the translation so far uses the default false, so
  // the bar replaces the growing caption until the final text arrives.
  c.OnTranslation = [this](const std::string& text) { UpdateControlsTranslation(Q(text), true); };
  c.OnTranslationSoFar = [this](const std::string& soFar) { UpdateControlsTranslation(Q(soFar)); };
  // The source text so far goes to the bar's source line, seen only while that line shows.
  c.OnSourceText = [this](const std::string& soFar) { UpdateControlsSource(Q(soFar)); };
  // Errors go to the log and to the bar as a message; the second argument is not used.
  c.OnError = [this](const std::string& message, bool) { ShowMessage(Q(message)); };
  // Warnings go only to Qt's warning output, not to the log page.
  c.OnWarning = [](const std::string& message) { qWarning("%s", message.c_str()); };
  c.OnStatusChanged = [this] { UpdateStatus(); };
  // While utterances are translated the status counts the seconds.
  FStatusTimer = new QTimer(this);
  FStatusTimer->setInterval(1000);
  connect(FStatusTimer, &QTimer::timeout, this, [this] { UpdateStatus(); });
  // Registered last, so ErrorText asks this controller only once all its callbacks are in place.
  GExplainingWindow = this;
}

// Each callback set in the constructor captures this; they are cleared before the controller is
// released. OnWarning captures nothing and is left as it is.
TklvTranslatorWindow::~TklvTranslatorWindow() {
  if (FController) {
    FController->OnListeningChanged = nullptr;
    FController->OnLog = nullptr;
    FController->OnTranslation = nullptr;
    FController->OnTranslationSoFar = nullptr;
    FController->OnSourceText = nullptr;
    FController->OnError = nullptr;
    FController->OnStatusChanged = nullptr;
  }
  if (GExplainingWindow == this) GExplainingWindow = nullptr;
  // The controller is released before the bar, whose callbacks also capture this window.
  FController.reset();
  FFormControls.reset();
}

void TklvTranslatorWindow::BuildPages() {
  // The main tab widget fills the window: a log page and a configuration page, the latter holding
  // nested tabs for speech to text, text to speech and the bar's look.
  FPageMain = new QTabWidget(this);
  FPageMain->setObjectName(QStringLiteral("pageMain"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 4);
  outer->addWidget(FPageMain);
  // Start and stop beside the pages, as on the bar.
  FC.btnStartStop = new QPushButton(QStringLiteral("Start"));
  FC.btnStartStop->setObjectName(QStringLiteral("btnStartStop"));
  FC.btnStartStop->setToolTip(QStringLiteral("Start or stop listening"));
  FPageMain->setCornerWidget(FC.btnStartStop, Qt::TopRightCorner);
  // The choice follows the controller's Running, not the button's caption, so a click does the
  // right thing even if the caption has not yet been updated.
  connect(FC.btnStartStop, &QPushButton::clicked, this, [this] {
    Guard([this] {
      if (FController->Running()) StopListening();
      else StartListening();
    });
  });

  FTabLog = new QWidget;
  FTabLog->setObjectName(QStringLiteral("tabLog"));
  FMemoLog = new QPlainTextEdit;
  FMemoLog->setObjectName(QStringLiteral("memoLog"));
  FMemoLog->setReadOnly(true);
  auto* logLayout = new QVBoxLayout(FTabLog);
  logLayout->addWidget(FMemoLog);
  auto* logButtons = new QHBoxLayout;
  FC.btnCopyTranscript = new QPushButton(QStringLiteral("Copy"));
  FC.btnCopyTranscript->setObjectName(QStringLiteral("btnCopyTranscript"));
  FC.btnCopyTranscript->setToolTip(QStringLiteral("Copy the translations of this run with their times"));
  FC.btnSaveTXT = new QPushButton(QStringLiteral("Save as TXT..."));
  FC.btnSaveTXT->setObjectName(QStringLiteral("btnSaveTXT"));
  FC.btnSaveSRT = new QPushButton(QStringLiteral("Save as SRT..."));
  FC.btnSaveSRT->setObjectName(QStringLiteral("btnSaveSRT"));
  FC.chkTranscript = MakeCheck(QStringLiteral("Keep a transcript of each day"), "chkTranscript");
  // The folder is read once, when the page is built.
  FC.chkTranscript->setToolTip(
      QString::fromStdString("Every translation is appended to a file per day in " + FController->TranscriptFolder()));
  logButtons->addWidget(FC.btnCopyTranscript);
  logButtons->addWidget(FC.btnSaveTXT);
  logButtons->addWidget(FC.btnSaveSRT);
  logButtons->addStretch(1);
  logButtons->addWidget(FC.chkTranscript);
  logLayout->addLayout(logButtons);
  FPageMain->addTab(FTabLog, QStringLiteral("Log"));

  FTabConfiguration = new QWidget;
  FTabConfiguration->setObjectName(QStringLiteral("tabConfiguration"));
  // The page scrolls where the screen is too small for it.
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("scrollConfiguration"));
  // Resizable, so the page grows with the window and scrolls only when the window is smaller than
  // the page needs.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* configPage = new QWidget;
  scroll->setWidget(configPage);
  auto* scrollLayout = new QVBoxLayout(FTabConfiguration);
  scrollLayout->setContentsMargins(0, 0, 0, 0);
  scrollLayout->addWidget(scroll);
  auto* config = new QVBoxLayout(configPage);

  // Top strip: the key and the quick configuration.
  auto* top = new QFormLayout;
  FC.txtAPIKey = MakeBox("txtAPIKey", true);
  std::vector<std::string> presets;
  // The rows follow QuickConfigurations in order; the setting stores the chosen row's index. Their
  // captions are replaced by QuickConfigurationToControls.
  for (const auto& p : QuickConfigurations()) presets.push_back(p.Text);
  FC.cboQuickConfiguration = MakeList(presets, "cboQuickConfiguration");
  // Shown only while a stored key cannot be read and the box is empty (UnreadableKeysToControls).
  FC.lblAPIKeyUnreadable = new QLabel(QLatin1String(UnreadableKeyNote));
  FC.lblAPIKeyUnreadable->setObjectName(QStringLiteral("lblAPIKeyUnreadable"));
  FC.lblAPIKeyUnreadable->hide();
  auto* key = new QHBoxLayout;
  key->addWidget(FC.txtAPIKey, 1);
  key->addWidget(FC.lblAPIKeyUnreadable);
  top->addRow(QStringLiteral("OpenAI API Key:"), key);
  FC.txtServer = MakeBox("txtServer");
  FC.txtServer->setPlaceholderText(
      QStringLiteral("the public service; or https://HOST[:PORT][/PATH], "
                     "http://127.0.0.1:PORT for a server on this machine"));
  FC.lblServerNote = new QLabel;
  FC.lblServerNote->setObjectName(QStringLiteral("lblServerNote"));
  // Plain text, so an error text from ParseServerURL is never taken as rich text.
  FC.lblServerNote->setTextFormat(Qt::PlainText);
  FC.lblServerNote->setWordWrap(true);
  FC.lblServerNote->hide();
  auto* server = new QVBoxLayout;
  server->addWidget(FC.txtServer);
  server->addWidget(FC.lblServerNote);
  top->addRow(QStringLiteral("Server:"), server);
  // Filled by InputToControls: each row's data is a source's name, the first row's an empty string
  // for the default input.
  FC.cboInput = MakeList({}, "cboInput");
  FC.cboInput->setToolTip(QStringLiteral("What is heard: a microphone, or what the computer plays (a monitor)"));
  top->addRow(QStringLiteral("Input:"), FC.cboInput);
  top->addRow(QStringLiteral("Quick Configuration:"), FC.cboQuickConfiguration);

  // The engine and the language translated into.
  std::vector<std::string> engines;
  // The rows follow Engines() in order; the engine handler maps a row back through
  // Engines()[index].Engine.
  for (const auto& e : Engines()) engines.push_back(e.Caption);
  FC.cboEngine = MakeList(engines, "cboEngine");
  top->addRow(QStringLiteral("Engine:"), FC.cboEngine);
  FC.cboTranslateInto = MakeList({}, "cboTranslateInto");
  for (const auto& l : TargetLanguages())
    FC.cboTranslateInto->addItem(QString::fromLatin1(l.Name), QString::fromLatin1(l.Code));
  FC.lblTranslateIntoNote = new QLabel(QStringLiteral("into English only"));
  FC.lblTranslateIntoNote->setObjectName(QStringLiteral("lblTranslateIntoNote"));
  auto* into = new QHBoxLayout;
  into->addWidget(FC.cboTranslateInto, 1);
  into->addWidget(FC.lblTranslateIntoNote);
  top->addRow(QStringLiteral("Translate into:"), into);
  FC.chkShowSource = MakeCheck(QStringLiteral("Show source and translation"), "chkShowSource");
  FC.chkDetectLanguage = MakeCheck(QStringLiteral("Detect the spoken language"), "chkDetectLanguage");
  FC.chkHeadphones =
      MakeCheck(QStringLiteral("Headphones (the microphone does not hear the speakers)"), "chkHeadphones");
  // Two rows, so that the page fits a small screen's width.
  auto* checks = new QGridLayout;
  checks->addWidget(FC.chkShowSource, 0, 0);
  checks->addWidget(FC.chkDetectLanguage, 0, 1);
  checks->addWidget(FC.chkHeadphones, 1, 0, 1, 2);
  checks->setColumnStretch(2, 1);
  top->addRow(QString(), checks);
  config->addLayout(top);

  FPageConfiguration = new QTabWidget;
  FPageConfiguration->setObjectName(QStringLiteral("pageConfiguration"));
  config->addWidget(FPageConfiguration, 1);

  auto* speechToText = new QWidget;
  speechToText->setObjectName(QStringLiteral("tabSpeechToText"));
  auto* stt = new QFormLayout(speechToText);
  // Kept so that EngineToControls can hide the model row when the engine is not Whisper.
  FSpeechToTextForm = stt;
  FC.cboSpeechToTextLanguage = MakeList(SpeechToTextLanguages(), "cboSpeechToTextLanguage");
  FC.txtSpeechToTextModel = MakeBox("txtSpeechToTextModel");
  FC.txtSpeechToTextFilename = MakeBox("txtSpeechToTextFilename");
  FC.cboSpeechToTextAudioRecorder = MakeList(AudioRecorderModes(), "cboSpeechToTextAudioRecorder");
  stt->addRow(QStringLiteral("Language:"), FC.cboSpeechToTextLanguage);
  stt->addRow(QStringLiteral("Model:"), FC.txtSpeechToTextModel);
  stt->addRow(QStringLiteral("Filename:"), FC.txtSpeechToTextFilename);
  stt->addRow(QStringLiteral("Audio Recorder:"), FC.cboSpeechToTextAudioRecorder);
  // The rows are told apart by their index, compared with LevelCuttingNoiseFloor and
  // LevelCuttingVoice; the settings store two flags rather than the row.
  FC.cboLevelCutting = MakeList({"Fixed level", "Above the room's noise", "Voice detection"}, "cboLevelCutting");
  FC.cboLevelCutting->setToolTip(
      QStringLiteral("What counts as speech: any sound above a fixed minimum; sound standing out of the room's noise; "
                     "or what a voice detector takes for speech"));
  stt->addRow(QStringLiteral("Cut Utterances By:"), FC.cboLevelCutting);
  // The slider's range and meaning change with the way utterances are cut; LevelCuttingToControls
  // sets them.
  FC.sldSensitivity = new QSlider(Qt::Horizontal);
  FC.sldSensitivity->setObjectName(QStringLiteral("sldSensitivity"));
  FC.sldSensitivity->setToolTip(QStringLiteral("Right hears quieter speech; left ignores louder noise"));
  FC.lblSensitivity = new QLabel;
  FC.lblSensitivity->setObjectName(QStringLiteral("lblSensitivity"));
  FC.lblSensitivity->setMinimumWidth(180);
  auto* sensitivity = new QHBoxLayout;
  sensitivity->addWidget(FC.sldSensitivity, 1);
  sensitivity->addWidget(FC.lblSensitivity);
  stt->addRow(QStringLiteral("Sensitivity:"), sensitivity);
  FC.mtrInputLevel = new TklvLevelMeter;
  FC.mtrInputLevel->setObjectName(QStringLiteral("mtrInputLevel"));
  FC.mtrInputLevel->setToolTip(
      QStringLiteral("The input as the recorder hears it; the red mark is the threshold of sound"));
  FC.lblInputLevel = new QLabel;
  FC.lblInputLevel->setObjectName(QStringLiteral("lblInputLevel"));
  FC.lblInputLevel->setMinimumWidth(180);
  auto* meter = new QHBoxLayout;
  meter->addWidget(FC.mtrInputLevel, 1);
  meter->addWidget(FC.lblInputLevel);
  stt->addRow(QStringLiteral("Input Level:"), meter);
  // The meter is read every 100 ms, and only while the configuration page shows: the event filter
  // installed on the page starts and stops this timer.
  FMeterTimer = new QTimer(this);
  FMeterTimer->setInterval(100);
  connect(FMeterTimer, &QTimer::timeout, this, [this] { UpdateLevelMeter(); });
  FTabConfiguration->installEventFilter(this);
  FPageConfiguration->addTab(speechToText, QStringLiteral("SpeechToText"));

  auto* textToSpeech = new QWidget;
  textToSpeech->setObjectName(QStringLiteral("tabTextToSpeech"));
  auto* tts = new QVBoxLayout(textToSpeech);
  auto* ttsTop = new QHBoxLayout;
  FC.cboTextToSpeechProviders = MakeList(TextToSpeechProviders(), "cboTextToSpeechProviders");
  // Its clicked handler switches text to speech in the controller, so setting its state while
  // loading reaches no handler.
  FC.chkTextToSpeech = new QCheckBox(QStringLiteral("Text To Speech"));
  FC.chkTextToSpeech->setObjectName(QStringLiteral("chkTextToSpeech"));
  ttsTop->addWidget(new QLabel(QStringLiteral("Provider:")));
  ttsTop->addWidget(FC.cboTextToSpeechProviders);
  ttsTop->addSpacing(16);
  ttsTop->addWidget(FC.chkTextToSpeech);
  ttsTop->addStretch(1);
  tts->addLayout(ttsTop);

  // These tabs follow the provider rows in the same order: choosing provider row i shows tab i.
  FPageTextToSpeech = new QTabWidget;
  FPageTextToSpeech->setObjectName(QStringLiteral("pageTextToSpeech"));
  auto* system = new QWidget;
  system->setObjectName(QStringLiteral("tabTextToSpeechSystem"));
  FPageTextToSpeech->addTab(system, QStringLiteral("System"));

  auto* google = new QWidget;
  google->setObjectName(QStringLiteral("tabTextToSpeechGoogle"));
  auto* g = new QFormLayout(google);
  FC.txtTextToSpeechGoogleSettings = MakeBox("txtTextToSpeechGoogleSettings");
  FC.cboTextToSpeechGoogleVoices = MakeList(GoogleVoices(), "cboTextToSpeechGoogleVoices");
  g->addRow(QStringLiteral("Settings Filename:"), FC.txtTextToSpeechGoogleSettings);
  g->addRow(QStringLiteral("Voice Id:"), FC.cboTextToSpeechGoogleVoices);
  FPageTextToSpeech->addTab(google, QStringLiteral("Google"));

  auto* amazon = new QWidget;
  amazon->setObjectName(QStringLiteral("tabTextToSpeechAmazon"));
  auto* a = new QFormLayout(amazon);
  FC.cboTextToSpeechAmazonVoices = MakeList(AmazonVoices(), "cboTextToSpeechAmazonVoices");
  FC.txtTextToSpeechAmazonAccessKey = MakeBox("txtTextToSpeechAmazonAccessKey");
  FC.txtTextToSpeechAmazonSecretKey = MakeBox("txtTextToSpeechAmazonSecretKey", true);
  FC.txtTextToSpeechAmazonRegion = MakeBox("txtTextToSpeechAmazonRegion");
  a->addRow(QStringLiteral("Voice Id:"), FC.cboTextToSpeechAmazonVoices);
  a->addRow(QStringLiteral("Access Key:"), FC.txtTextToSpeechAmazonAccessKey);
  FC.lblAmazonSecretKeyUnreadable = new QLabel(QLatin1String(UnreadableKeyNote));
  FC.lblAmazonSecretKeyUnreadable->setObjectName(QStringLiteral("lblAmazonSecretKeyUnreadable"));
  FC.lblAmazonSecretKeyUnreadable->hide();
  auto* secret = new QHBoxLayout;
  secret->addWidget(FC.txtTextToSpeechAmazonSecretKey, 1);
  secret->addWidget(FC.lblAmazonSecretKeyUnreadable);
  a->addRow(QStringLiteral("Secret Key:"), secret);
  a->addRow(QStringLiteral("Region:"), FC.txtTextToSpeechAmazonRegion);
  FPageTextToSpeech->addTab(amazon, QStringLiteral("Amazon"));

  auto* live = new QWidget;
  live->setObjectName(QStringLiteral("tabTextToSpeechLive"));
  auto* l = new QVBoxLayout(live);
  auto* liveNote = new QLabel(QStringLiteral(
      "The live translation session speaks its translation in its own voice (\"Live translation\" only)."));
  liveNote->setWordWrap(true);
  l->addWidget(liveNote);
  l->addStretch(1);
  FPageTextToSpeech->addTab(live, QStringLiteral("Live voice"));
  tts->addWidget(FPageTextToSpeech, 1);
  FPageConfiguration->addTab(textToSpeech, QStringLiteral("TextToSpeech"));

  // The subtitle bar's look.
  auto* display = new QWidget;
  display->setObjectName(QStringLiteral("tabDisplay"));
  auto* d = new QFormLayout(display);
  auto spin = [](const char* name, int min, int max) {
    auto* box = new QSpinBox;
    box->setObjectName(QLatin1String(name));
    box->setRange(min, max);
    return box;
  };
  // The ranges are those the bar accepts: 8 to 72 points, 1 to 10 lines, 0 to 5 earlier
  // translations.
  FC.spnBarFontSize = spin("spnBarFontSize", 8, 72);
  FC.spnBarFontSize->setSuffix(QStringLiteral(" pt"));
  FC.spnBarMaxLines = spin("spnBarMaxLines", 1, 10);
  FC.spnBarHistoryLines = spin("spnBarHistoryLines", 0, 5);
  FC.chkShowBar = MakeCheck(QStringLiteral("Show the subtitle bar"), "chkShowBar");
  d->addRow(QString(), FC.chkShowBar);
  d->addRow(QStringLiteral("Bar Font Size:"), FC.spnBarFontSize);
  d->addRow(QStringLiteral("Lines of a Translation:"), FC.spnBarMaxLines);
  d->addRow(QStringLiteral("Earlier Translations:"), FC.spnBarHistoryLines);
  auto* displayNote = new QLabel(
      QStringLiteral("Drag the bar to move it; drag its left, right or top edge to resize it. \"Show Bar\" in the tray "
                     "menu and the bar's menu hides and shows it."));
  displayNote->setWordWrap(true);
  d->addRow(displayNote);
  FPageConfiguration->addTab(display, QStringLiteral("Display"));

  // Shows only while the last save failed, with its reason.
  FC.lblSettingsStatus = new QLabel;
  FC.lblSettingsStatus->setObjectName(QStringLiteral("lblSettingsStatus"));
  FC.lblSettingsStatus->setWordWrap(true);
  FC.lblSettingsStatus->setTextFormat(Qt::PlainText);
  FC.lblSettingsStatus->hide();
  config->addWidget(FC.lblSettingsStatus);

  FPageMain->addTab(FTabConfiguration, QStringLiteral("Configuration"));
  SettingsToControls();
}

void TklvTranslatorWindow::BuildTray() {
  // Index 0 is the listening picture and 1 the idle one; the icon starts idle.
  FTrayImages[0] = LoadSvgIcon(QStringLiteral(":/icons/tray-listening.svg"));
  FTrayImages[1] = LoadSvgIcon(QStringLiteral(":/icons/tray-idle.svg"));
  FTrayIcon = new QSystemTrayIcon(this);
  FTrayIcon->setObjectName(QStringLiteral("klvTrayIcon"));
  FTrayIcon->setToolTip(QLatin1String(Caption));
  SetTrayImage(1);
  // A click shows or hides the window. A double click comes after the click that began it, which
  // has done so already.
  connect(FTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (reason == QSystemTrayIcon::Trigger) {
      FLastTrayClick = now;
      ToggleWindow();
    } else if (reason == QSystemTrayIcon::DoubleClick) {
      // A click at 0 ms toggles the window and records its time; the double click arriving at 300
      // ms, within a 400 ms interval, toggles nothing more. A double click with no recent click
      // (FLastTrayClick 0) is far past the interval and toggles.
      if (now - FLastTrayClick > QApplication::doubleClickInterval()) ToggleWindow();
      // Cleared, so the next double click is judged against a new click only.
      FLastTrayClick = 0;
    }
  });
}

// The menu is the first widget with a style and fonts, which takes longer to make than the icon:
// it is made once the icon has been asked for.
void TklvTranslatorWindow::BuildTrayMenu() {
  // The tray menu is owned by the window; each action runs through Guard.
  FTrayMenu = new QMenu(this);
  FTrayMenu->setObjectName(QStringLiteral("PopupMenu1"));
  FTrayMenu->addAction(QStringLiteral("Start"), [this] { Guard([this] { StartListening(); }); });
  FTrayMenu->addAction(QStringLiteral("Stop"), [this] { Guard([this] { StopListening(); }); });
  FTrayMenu->addSeparator();
  FTrayMenu->addAction(QStringLiteral("Configuration"), [this] { Guard([this] { ShowConfiguration(); }); });
  // Checked by default until SettingsToControls sets it from the settings; SetBarVisible checks it
  // again to the same state.
  FTrayShowBar = FTrayMenu->addAction(QStringLiteral("Show Bar"));
  FTrayShowBar->setCheckable(true);
  FTrayShowBar->setChecked(true);
  connect(FTrayShowBar, &QAction::triggered, this, [this](bool checked) { SetBarVisible(checked); });
  FTrayMenu->addSeparator();
  FTrayMenu->addAction(QStringLiteral("Exit"), [this] { Guard([this] { ExitApplication(); }); });
  FTrayIcon->setContextMenu(FTrayMenu);
}

// Index must be 0 (listening) or 1 (idle), the two pictures BuildTray loads.
void TklvTranslatorWindow::SetTrayImage(int index) {
  FTrayImageIndex = index;
  FTrayIcon->setIcon(FTrayImages[index]);
}

// Every control writes its value into the settings as it changes; the change handlers of the
// quick configuration, the provider list and the check box run only for the user's choices.
void TklvTranslatorWindow::ConnectControls() {
  auto& s = FController->Settings();
  // A pointer to a member lets one lambda serve every text field: each change writes the whole
  // text into its field and restarts the save timer.
  auto text = [this](QLineEdit* box, std::string TklvTranslatorSettings::*field) {
    connect(box, &QLineEdit::textChanged, this, [this, field](const QString& t) {
      FController->Settings().*field = S(t);
      SettingsChanged();
    });
  };
  text(FC.txtAPIKey, &TklvTranslatorSettings::APIKey);
  text(FC.txtSpeechToTextModel, &TklvTranslatorSettings::Model);
  text(FC.txtSpeechToTextFilename, &TklvTranslatorSettings::Filename);
  text(FC.txtTextToSpeechGoogleSettings, &TklvTranslatorSettings::GoogleSettings);
  text(FC.txtTextToSpeechAmazonAccessKey, &TklvTranslatorSettings::AmazonAccessKey);
  text(FC.txtTextToSpeechAmazonSecretKey, &TklvTranslatorSettings::AmazonSecretKey);
  text(FC.txtTextToSpeechAmazonRegion, &TklvTranslatorSettings::AmazonRegion);
  // A list's row, stored as its number (or as the enum of the list's rows).
  auto row = [this]<class TRow>(QComboBox* box, TRow TklvTranslatorSettings::*field) {
    connect(box, &QComboBox::currentIndexChanged, this, [this, field](int index) {
      FController->Settings().*field = static_cast<TRow>(index);
      SettingsChanged();
    });
  };
  row(FC.cboSpeechToTextLanguage, &TklvTranslatorSettings::Language);
  row(FC.cboSpeechToTextAudioRecorder, &TklvTranslatorSettings::AudioRecorder);
  row(FC.cboTextToSpeechProviders, &TklvTranslatorSettings::Provider);
  row(FC.cboTextToSpeechGoogleVoices, &TklvTranslatorSettings::GoogleVoice);
  row(FC.cboTextToSpeechAmazonVoices, &TklvTranslatorSettings::AmazonVoice);
  (void)s;
  // Toggled fires for programmatic changes too, so loading the controls writes the same values
  // back; FLoading keeps that from starting a save.
  auto check = [this](QCheckBox* box, bool TklvTranslatorSettings::*field) {
    connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
      FController->Settings().*field = on;
      SettingsChanged();
    });
  };
  check(FC.chkShowSource, &TklvTranslatorSettings::ShowSource);
  check(FC.chkDetectLanguage, &TklvTranslatorSettings::DetectLanguage);
  check(FC.chkHeadphones, &TklvTranslatorSettings::Headphones);
  check(FC.chkTranscript, &TklvTranslatorSettings::Transcript);
  // The plain-text transcript of this run goes to the clipboard.
  connect(FC.btnCopyTranscript, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(Q(TranscriptText(FController->Transcript()))); });
  auto save = [this](bool subRip) {
    // The suggested name is today's date in ISO form, YYYY-MM-DD, with .srt or .txt, in the home
    // folder; a cancelled dialog returns an empty name and nothing is written.
    const QString name = QFileDialog::getSaveFileName(
        this, subRip ? QStringLiteral("Save as SRT") : QStringLiteral("Save as TXT"),
        QDir::home().filePath(QDate::currentDate().toString(Qt::ISODate) + (subRip ? ".srt" : ".txt")),
        subRip ? QStringLiteral("SubRip subtitles (*.srt)") : QStringLiteral("Text (*.txt)"));
    if (name.isEmpty()) return;
    const QString failure = SaveTranscript(name, subRip);
    if (!failure.isEmpty()) ShowMessage(failure);
  };
  connect(FC.btnSaveTXT, &QPushButton::clicked, this, [save] { save(false); });
  connect(FC.btnSaveSRT, &QPushButton::clicked, this, [save] { save(true); });
  // Spin boxes also push the bar's look to the bar at once, before the save.
  auto number = [this](QSpinBox* box, int TklvTranslatorSettings::*field) {
    connect(box, &QSpinBox::valueChanged, this, [this, field](int value) {
      FController->Settings().*field = value;
      BarLookToControls();
      SettingsChanged();
    });
  };
  number(FC.spnBarFontSize, &TklvTranslatorSettings::BarFontSize);
  number(FC.spnBarMaxLines, &TklvTranslatorSettings::BarMaxLines);
  number(FC.spnBarHistoryLines, &TklvTranslatorSettings::BarHistoryLines);
  connect(FC.txtServer, &QLineEdit::textChanged, this, [this](const QString& t) {
    // The URL is stored trimmed, and the note is checked at every keystroke.
    FController->Settings().ServerURL = S(t.trimmed());
    ServerToNote();
    SettingsChanged();
  });
  // Activated fires only for the user's choice, not for setCurrentIndex, so refilling the list
  // never changes the source; the choice is stored and handed to the controller at once.
  connect(FC.cboInput, &QComboBox::activated, this, [this](int index) {
    const std::string name = S(FC.cboInput->itemData(index).toString());
    FController->Settings().InputSource = name;
    FController->SetInputSource(name);
    SettingsChanged();
  });
  connect(FC.chkShowBar, &QCheckBox::clicked, this, [this](bool on) { SetBarVisible(on); });
  connect(FC.cboLevelCutting, &QComboBox::activated, this, [this](int index) {
    auto& s = FController->Settings();
    // The row sets the two flags; the fixed row clears both. LevelCuttingToControls then redraws
    // the slider for the new way and hands the options to the recorder.
    s.NoiseFloor = index == LevelCuttingNoiseFloor;
    s.VoiceDetection = index == LevelCuttingVoice;
    LevelCuttingToControls();
    SettingsChanged();
  });
  connect(FC.sldSensitivity, &QSlider::valueChanged, this, [this](int value) {
    // The slider's value is stored for the active way only. For the noise floor it is inverted:
    // slider 30 of a maximum of 40 stores a margin of 10 dB. The fixed level stores nothing.
    if (FLoading) return;
    auto& s = FController->Settings();
    if (s.VoiceDetection) s.VoiceSensitivity = value;
    else if (s.NoiseFloor) s.NoiseMargin = FC.sldSensitivity->maximum() - value;
    else return;
    LevelCuttingToControls();
    SettingsChanged();
  });
  // A second handler on the same box, after the one that stores the setting: the bar shows or
  // hides its source line at once.
  connect(FC.chkShowSource, &QCheckBox::toggled, this, [this](bool on) {
    if (FFormControls) FFormControls->SetShowSource(on);
  });
  connect(FC.cboEngine, &QComboBox::currentIndexChanged, this, [this](int index) {
    // A row outside the list, such as -1 when nothing is chosen, changes nothing.
    if (index < 0 || index >= static_cast<int>(Engines().size())) return;
    FController->Settings().Engine = Engines()[static_cast<size_t>(index)].Engine;
    EngineToControls();
    SettingsChanged();
  });
  connect(FC.cboTranslateInto, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index < 0) return;
    // The row's data, the language code, is stored; the quick configuration captions are redrawn
    // from the changed settings.
    FController->Settings().TranslateInto = S(FC.cboTranslateInto->itemData(index).toString());
    QuickConfigurationToControls();
    SettingsChanged();
  });

  connect(FC.cboQuickConfiguration, &QComboBox::activated, this, [this](int index) {
    Guard([this, index] {
      // The row is stored in the settings first, then applied with -1 through
      // ApplyQuickConfiguration.
      FController->Settings().QuickConfiguration = index;
      ApplyQuickConfiguration(-1);
      SettingsChanged();
    });
  });
  connect(FC.cboTextToSpeechProviders, &QComboBox::activated, this, [this](int index) {
    // This only switches the visible tab; the provider itself is stored by the currentIndexChanged
    // handler connected earlier.
    if (index >= 0 && index < FPageTextToSpeech->count()) FPageTextToSpeech->setCurrentIndex(index);
  });
  connect(FC.chkTextToSpeech, &QCheckBox::clicked, this, [this](bool checked) {
    // Clicked rather than toggled, so checking the box while loading never calls the controller.
    FController->SetTextToSpeechEnabled(checked);
    SettingsChanged();
  });
  // The notes on keys that cannot be read go once a value is typed in their place.
  connect(FC.txtAPIKey, &QLineEdit::textChanged, this, [this] { UnreadableKeysToControls(); });
  connect(FC.txtTextToSpeechAmazonSecretKey, &QLineEdit::textChanged, this, [this] { UnreadableKeysToControls(); });
}

// The engine row and the target language of the settings; Whisper translates into English only.
void TklvTranslatorWindow::EngineToControls() {
  // The row stays -1, no selection, when the settings name no listed engine; findData likewise
  // gives -1 for an unknown language code. Setting a row runs its handler only when the row
  // changes, and that handler writes back the same value.
  const auto& s = FController->Settings();
  int row = -1;
  for (size_t i = 0; i < Engines().size(); ++i)
    if (Engines()[i].Engine == s.Engine) row = static_cast<int>(i);
  FC.cboEngine->setCurrentIndex(row);
  FC.cboTranslateInto->setCurrentIndex(FC.cboTranslateInto->findData(Q(s.TranslateInto)));
  const bool whisper = s.Engine == TklvEngine::Whisper;
  FC.cboTranslateInto->setEnabled(!whisper);
  FC.lblTranslateIntoNote->setVisible(whisper);
  // The model of the translations endpoint is Whisper's only.
  FSpeechToTextForm->setRowVisible(FC.txtSpeechToTextModel, whisper);
  QuickConfigurationToControls();
}

// Each caption is made from the current settings, so it is recomputed at every change rather than
// kept.
void TklvTranslatorWindow::QuickConfigurationToControls() {
  const auto& s = FController->Settings();
  for (int i = 0; i < FC.cboQuickConfiguration->count(); ++i)
    FC.cboQuickConfiguration->setItemText(i, Q(QuickConfigurationCaption(s, i)));
}

void TklvTranslatorWindow::InputToControls() {
  // Signals are blocked while the list is refilled. A stored source that is no longer present is
  // kept as a "(not connected)" row, so the choice is not lost: an unplugged headset shows after
  // the present sources and stays chosen. An empty choice finds the default row.
  const QSignalBlocker block(FC.cboInput);
  const QString chosen = Q(FController->Settings().InputSource);
  FC.cboInput->clear();
  FC.cboInput->addItem(QStringLiteral("Default input"), QString());
  try {
    if (!FBuilding)
      for (const auto& source : ListAudioSources())
        FC.cboInput->addItem(
            Q(source.Description) + (source.IsMonitor ? QStringLiteral(" (what the computer plays)") : QString()),
            Q(source.Name));
  } catch (const std::exception& e) {
    // A sound server that cannot be reached leaves only the default row and the stored choice.
    qWarning("The inputs of the sound server cannot be listed: %s", e.what());
  }
  if (FC.cboInput->findData(chosen) < 0) FC.cboInput->addItem(chosen + QStringLiteral(" (not connected)"), chosen);
  FC.cboInput->setCurrentIndex(FC.cboInput->findData(chosen));
}

void TklvTranslatorWindow::LevelCuttingToControls() {
  const auto& s = FController->Settings();
  // Signals are blocked, so setting the row and the slider's range and value runs none of the
  // user's handlers. Voice detection wins when both flags are set.
  const QSignalBlocker b0(FC.cboLevelCutting);
  const QSignalBlocker b1(FC.sldSensitivity);
  const int way = s.VoiceDetection ? LevelCuttingVoice : s.NoiseFloor ? LevelCuttingNoiseFloor : LevelCuttingFixed;
  FC.cboLevelCutting->setCurrentIndex(way);
  static const char* const kVoice[] = {"strict: ignores the most noise", "normal", "sensitive",
                                       "most sensitive: hears the quietest speech"};
  if (way == LevelCuttingVoice) {
    FC.sldSensitivity->setRange(0, 3);
    FC.sldSensitivity->setValue(s.VoiceSensitivity);
    // Clamped, so a stored sensitivity outside 0 to 3 still picks one of the four labels.
    FC.lblSensitivity->setText(QLatin1String(kVoice[std::clamp(s.VoiceSensitivity, 0, 3)]));
  } else if (way == LevelCuttingNoiseFloor) {
    FC.sldSensitivity->setRange(0, 40);
    // The slider runs opposite to the margin: a margin of 6 dB shows as 34 of 40, further right
    // meaning quieter speech is heard.
    FC.sldSensitivity->setValue(40 - s.NoiseMargin);
    FC.lblSensitivity->setText(QStringLiteral("%1 dB above the room's noise").arg(s.NoiseMargin));
  } else {
    FC.sldSensitivity->setRange(0, 1);
    FC.sldSensitivity->setValue(0);
    FC.lblSensitivity->setText(QStringLiteral("any sound above the minimum level"));
  }
  // With the fixed level the slider has nothing to set and is disabled.
  FC.sldSensitivity->setEnabled(way != LevelCuttingFixed);
  // The recorder reads its options at every tick: the meter shows a change at once, and the next
  // utterance is cut by it.
  auto& o = FController->AudioRecorderMCI().MCIOptions();
  o.SetNoiseFloor(s.NoiseFloor);
  o.SetNoiseMargin(s.NoiseMargin);
  o.SetVoiceDetection(s.VoiceDetection);
  o.SetVoiceSensitivity(s.VoiceSensitivity);
}

void TklvTranslatorWindow::UpdateLevelMeter() {
  auto& r = FController->AudioRecorderMCI();
  // While not recording the meter shows inactive; otherwise it shows the last level against the
  // threshold, with a label such as "N of MaxLevel, sound".
  if (!r.Recording()) {
    FC.mtrInputLevel->SetInactive();
    FC.lblInputLevel->setText(QStringLiteral("not listening"));
    return;
  }
  FC.mtrInputLevel->SetReading(r.LastLevel(), r.Threshold(), r.LastSound());
  FC.lblInputLevel->setText(QStringLiteral("%1 of %2, %3")
                                .arg(r.LastLevel())
                                .arg(TklvLevelMeter::MaxLevel)
                                .arg(r.LastSound() ? QStringLiteral("sound") : QStringLiteral("silence")));
}

bool TklvTranslatorWindow::eventFilter(QObject* watched, QEvent* event) {
  // The meter is read once at once when the page shows, so it does not stay stale for the first
  // 100 ms. Every event is passed on to QWidget.
  if (watched == FTabConfiguration && FMeterTimer) {
    if (event->type() == QEvent::Show) {
      UpdateLevelMeter();
      FMeterTimer->start();
    } else if (event->type() == QEvent::Hide) {
      FMeterTimer->stop();
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TklvTranslatorWindow::ServerToNote() {
  QString note;
  try {
    const std::string url = FController->Settings().ServerURL;
    // An empty URL stands for the public service and is not parsed; a parse failure's text becomes
    // the note, and success hides it.
    if (!url.empty()) ParseServerURL(url);
  } catch (const std::exception& e) {
    note = QString::fromUtf8(e.what());
  }
  FC.lblServerNote->setText(note);
  FC.lblServerNote->setVisible(!note.isEmpty());
}

void TklvTranslatorWindow::UnreadableKeysToControls() {
  const auto& s = FController->Settings();
  // Each note shows only while its stored key cannot be read and nothing has been typed in its
  // place.
  FC.lblAPIKeyUnreadable->setVisible(s.APIKeyUnreadable() && s.APIKey.empty());
  FC.lblAmazonSecretKeyUnreadable->setVisible(s.AmazonSecretKeyUnreadable() && s.AmazonSecretKey.empty());
}

void TklvTranslatorWindow::SettingsToControls() {
  const auto& s = FController->Settings();
  // FLoading is set for the whole load, so the handlers the setters trigger write back the same
  // values without starting a save.
  const QSignalBlocker b0(FC.cboQuickConfiguration);
  FLoading = true;
  FC.txtAPIKey->setText(Q(s.APIKey));
  FC.txtServer->setText(Q(s.ServerURL));
  InputToControls();
  // Programmatic selection does not fire the input's activated handler, so the stored source is
  // handed to the controller here.
  if (!s.InputSource.empty()) FController->SetInputSource(s.InputSource);
  ServerToNote();
  FC.cboQuickConfiguration->setCurrentIndex(s.QuickConfiguration);
  FC.cboSpeechToTextLanguage->setCurrentIndex(s.Language);
  FC.txtSpeechToTextModel->setText(Q(s.Model));
  FC.txtSpeechToTextFilename->setText(Q(s.Filename));
  FC.cboSpeechToTextAudioRecorder->setCurrentIndex(s.AudioRecorder);
  FC.chkTextToSpeech->setChecked(s.TextToSpeech);
  FC.cboTextToSpeechProviders->setCurrentIndex(s.Provider);
  FC.txtTextToSpeechGoogleSettings->setText(Q(s.GoogleSettings));
  FC.cboTextToSpeechGoogleVoices->setCurrentIndex(s.GoogleVoice);
  FC.cboTextToSpeechAmazonVoices->setCurrentIndex(s.AmazonVoice);
  FC.txtTextToSpeechAmazonAccessKey->setText(Q(s.AmazonAccessKey));
  FC.txtTextToSpeechAmazonSecretKey->setText(Q(s.AmazonSecretKey));
  FC.txtTextToSpeechAmazonRegion->setText(Q(s.AmazonRegion));
  // After the text boxes, so it can hide the model row and redraw the quick configuration captions
  // from the loaded settings.
  EngineToControls();
  FC.chkShowSource->setChecked(s.ShowSource);
  FC.chkDetectLanguage->setChecked(s.DetectLanguage);
  FC.chkHeadphones->setChecked(s.Headphones);
  FC.chkTranscript->setChecked(s.Transcript);
  FC.chkShowBar->setChecked(s.BarVisible);
  FC.spnBarFontSize->setValue(s.BarFontSize);
  FC.spnBarMaxLines->setValue(s.BarMaxLines);
  FC.spnBarHistoryLines->setValue(s.BarHistoryLines);
  if (FTrayShowBar) FTrayShowBar->setChecked(s.BarVisible);
  BarLookToControls();
  LevelCuttingToControls();
  FLoading = false;
  // After FLoading is cleared; it reads only the settings, so its place here is after every box
  // has been filled.
  UnreadableKeysToControls();
}

void TklvTranslatorWindow::FormCreate() {
  // The tray icon first, then settings, listening and the bar.
  FormShowTray();
  FormStart();
}

void TklvTranslatorWindow::FormShowTray() {
  // Showing twice is skipped; a new icon starts with the idle picture.
  if (FTrayIcon->isVisible()) return;
  SetTrayImage(1);
  FTrayIcon->show();
}

void TklvTranslatorWindow::FormStart() {
  // The settings are loaded only here; the controls built before this showed the controller's
  // defaults.
  FController->LoadSettings();
  FSettingsLoaded = true;
  SettingsToControls();
  // With a key, the log page opens and listening starts; without one, the configuration page
  // opens. The bar is made after that, taking the listening state from the controller.
  if (!FC.txtAPIKey->text().isEmpty()) {
    FPageMain->setCurrentWidget(FTabLog);
    StartListening();
  } else {
    ShowConfiguration();
  }
  ShowFormControls();
  // What a person who has not entered a key yet is to do, on the bar (the page is open).
  if (FController->APIKeyMissing() && FFormControls) FFormControls->SetMessage(Q(EklvNoAPIKey().what()));
  // The window beside the bar as it now is.
  if (isVisible()) FitToScreen();
  // One request per model with a time limit: it waits until the window is up.
  QTimer::singleShot(0, this, [this] { CheckModelShutdowns(); });
}

void TklvTranslatorWindow::CheckModelShutdowns() {
  // The service is asked on a thread of its own: the window and a signal to end never wait for it.
  try {
    // Today's date goes as an ISO string; each notice becomes a message on the log and the bar,
    // and any notice starts a save.
    FController->CheckModelShutdownsInBackground(S(QDate::currentDate().toString(Qt::ISODate)),
                                                 [this](const std::vector<std::string>& notices) {
                                                   for (const auto& notice : notices) ShowMessage(Q(notice));
                                                   if (!notices.empty()) SettingsChanged(); // the day of the notice
                                                 });
  } catch (const std::exception& e) {
    qWarning("Model shutdown notices: %s", e.what());
  }
}

void TklvTranslatorWindow::ShowMessage(const QString& aText) {
  // The log gets one line; the bar gets the text as it is, line breaks and all.
  DoLog(OneLine(aText));
  if (FFormControls) FFormControls->SetMessage(aText);
}

void TklvTranslatorWindow::FormDestroy() {
  // The pending save is dropped and the settings are saved directly, so a change made less than
  // 500 ms before is kept.
  FTrayIcon->hide();
  FSaveTimer->stop();
  FController->SaveSettings();
}

void TklvTranslatorWindow::SettingsChanged() {
  // While FLoading is set, no save is started.
  if (!FLoading) FSaveTimer->start();
}

bool TklvTranslatorWindow::SavePending() const { return FSaveTimer->isActive(); }

bool TklvTranslatorWindow::SaveSettingsNow() {
  // The timer is stopped so that a pending save does not run again right after this one.
  FSaveTimer->stop();
  try {
    FController->SaveSettings();
  } catch (const std::exception& e) {
    const QString reason = QStringLiteral("The settings are not saved: ") + QString::fromUtf8(e.what());
    FC.lblSettingsStatus->setText(reason);
    FC.lblSettingsStatus->show();
    // A message only when the reason differs from the last one, so a save that keeps failing for
    // the same reason is reported once; the label shows it each time.
    if (reason != FLastSaveError) ShowMessage(reason);
    FLastSaveError = reason;
    return false;
  }
  // The first success after a failure is logged, so the log closes what it reported.
  if (!FLastSaveError.isEmpty()) DoLog(QStringLiteral("The settings are saved"));
  FLastSaveError.clear();
  FC.lblSettingsStatus->clear();
  FC.lblSettingsStatus->hide();
  return true;
}

void TklvTranslatorWindow::ApplyQuickConfiguration(int aIndex) {
  // Listening goes on, with the new languages from its next utterance.
  FController->QuickConfigurationChanged(aIndex);
  const QSignalBlocker b(FC.cboQuickConfiguration);
  FC.cboQuickConfiguration->setCurrentIndex(FController->Settings().QuickConfiguration);
  FC.cboSpeechToTextLanguage->setCurrentIndex(FController->Settings().Language);
  FC.chkDetectLanguage->setChecked(FController->Settings().DetectLanguage);
  EngineToControls();
}

void TklvTranslatorWindow::StartListening() {
  // Only a missing key is caught here; any other exception reaches the Guard of the caller.
  try {
    FController->StartListening();
  } catch (const EklvNoAPIKey& e) {
    // Nothing is sent: the person is shown where the key goes.
    ShowMessage(QString::fromUtf8(e.what()));
    ShowConfiguration();
    FC.txtAPIKey->setFocus();
  }
}

void TklvTranslatorWindow::StopListening() { FController->StopListening(); }

void TklvTranslatorWindow::ShowConfiguration() {
  // The input list is refilled at each opening of the configuration.
  InputToControls(); // sources come and go (a headset plugged in)
  FPageMain->setCurrentWidget(FTabConfiguration);
  ShowWindow();
}

void TklvTranslatorWindow::ToggleWindow() {
  // Hiding keeps the program running; showing goes through ShowWindow, which fits the window
  // first.
  if (isVisible()) hide();
  else ShowWindow();
}

void TklvTranslatorWindow::ShowWindow() {
  // Fitted before showing, so the window appears where it belongs; fitted again 250 ms later, once
  // the frame is known.
  FitToScreen();
  show();
  raise();
  activateWindow();
  // The window manager's frame is known a moment after the window is shown.
  QTimer::singleShot(250, this, [this] {
    if (isVisible()) FitToScreen();
  });
}

QRect TklvTranslatorWindow::FittedGeometry(const QSize& wanted, const QRect& workArea, const QRect& bar,
                                           const QMargins& frame) {
  // The free part is the larger of the strips above and below the bar within the work area. Work
  // area 1920x1040 at 0,0 and bar from y 900 to 1039: above is 900 high and below is 0, so above
  // is chosen. Wanted 800x600 with frame margins 10, 30, 10, 10: the frame's corner is
  // ((1920-800-20)/2, (900-600-40)/2) = (550, 130), and the client is at (560, 160).
  QRect free = workArea;
  if (bar.isValid() && bar.intersects(workArea)) {
    const QRect above(workArea.left(), workArea.top(), workArea.width(), bar.top() - workArea.top());
    const QRect below(workArea.left(), bar.bottom() + 1, workArea.width(), workArea.bottom() - bar.bottom());
    free = above.height() >= below.height() ? above : below;
  }
  const QSize room(free.width() - frame.left() - frame.right(), free.height() - frame.top() - frame.bottom());
  // At least 1x1, so a free part smaller than the frame still gives a valid size.
  const QSize size = wanted.boundedTo(room).expandedTo(QSize(1, 1));
  // The frame's corner, centred in the free part; the client area inside the frame.
  const QPoint corner(free.left() + (free.width() - size.width() - frame.left() - frame.right()) / 2,
                      free.top() + (free.height() - size.height() - frame.top() - frame.bottom()) / 2);
  return QRect(corner + QPoint(frame.left(), frame.top()), size);
}

void TklvTranslatorWindow::FitToScreen() {
  // The screen the window is on while visible, else the primary screen.
  QScreen* screen = isVisible() && this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect bar = FFormControls && FFormControls->isVisible() ? FFormControls->Reach() : QRect();
  const QRect client = geometry();
  // Frame margins are measured only while visible; otherwise the last ones are used, zero before
  // the first showing.
  if (isVisible()) {
    const QRect frame = frameGeometry();
    FFrameMargins = QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                             frame.bottom() - client.bottom());
  }
  // Where it is (where the user left it), the window may stay when it fits there.
  const QRect frame = client.marginsAdded(FFrameMargins);
  // The window stays where it is when its whole frame lies in the work area and out of the bar's
  // reach; otherwise it takes the preferred size fitted beside the bar.
  if (screen->availableGeometry().contains(frame) && !frame.intersects(bar)) return;
  const QRect fitted =
      FittedGeometry(QSize(PreferredWidth, PreferredHeight), screen->availableGeometry(), bar, FFrameMargins);
  resize(fitted.size());
  // move places the frame, so the client corner is shifted back by the margins.
  move(fitted.topLeft() - QPoint(FFrameMargins.left(), FFrameMargins.top()));
}

// quit() would first ask every window to close, which the main window refuses; exit ends the loop.
void TklvTranslatorWindow::ExitApplication() { QCoreApplication::exit(0); }

void TklvTranslatorWindow::UpdateControlsListening(bool aValue) {
  // Each of these forwarders does nothing before the bar exists.
  if (FFormControls) FFormControls->SetListening(aValue);
}

void TklvTranslatorWindow::UpdateControlsTranslation(const QString& aText, bool aFinal) {
  if (FFormControls) FFormControls->SetTranslation(aText, aFinal);
}

void TklvTranslatorWindow::UpdateControlsSource(const QString& aText) {
  if (FFormControls) FFormControls->SetSourceText(aText);
}

void TklvTranslatorWindow::ShowFormControls() {
  // The bar is made once, as a top-level window owned by the unique pointer, and its callbacks are
  // wired once; every call then refreshes its status, source line, look, rest geometry and
  // visibility.
  if (!FFormControls) {
    FFormControls = std::make_unique<TklvTranslatorControls>(nullptr);
    FFormControls->OnControlStart = [this] { Guard([this] { StartListening(); }); };
    FFormControls->OnControlStop = [this] { Guard([this] { StopListening(); }); };
    FFormControls->OnControlConfiguration = [this] { Guard([this] { ShowConfiguration(); }); };
    FFormControls->OnControlExit = [this] { Guard([this] { ExitApplication(); }); };
    FFormControls->OnControlHide = [this] { SetBarVisible(false); };
    // The drag's or resize's end is stored as the rest rectangle in the settings, and the window
    // moves away if the bar now reaches over it.
    FFormControls->OnGeometryChanged = [this](const QRect& rest) {
      auto& s = FController->Settings();
      s.BarLeft = rest.x();
      s.BarTop = rest.y();
      s.BarWidth = rest.width();
      s.BarHeight = rest.height();
      SettingsChanged();
      KeepClearOfBar();
    };
    // Set once at creation; later changes arrive through OnListeningChanged.
    FFormControls->SetListening(FController->Listening());
  }
  FFormControls->SetStatus(Q(FController->StatusText()));
  FFormControls->SetShowSource(FController->Settings().ShowSource);
  BarLookToControls();
  const auto& s = FController->Settings();
  // A width of 0 or less means the bar was never placed: the empty rectangle lets it follow its
  // default placement.
  FFormControls->SetRestGeometry(s.BarWidth > 0 ? QRect(s.BarLeft, s.BarTop, s.BarWidth, s.BarHeight) : QRect());
  FFormControls->setVisible(s.BarVisible);
}

void TklvTranslatorWindow::BarLookToControls() {
  // Before the bar exists there is nothing to set. The bar's reach grows with its look, so the
  // window is checked against it after.
  if (!FFormControls) return;
  const auto& s = FController->Settings();
  FFormControls->SetFontSize(s.BarFontSize);
  FFormControls->SetMaxLines(s.BarMaxLines);
  FFormControls->SetHistoryLines(s.BarHistoryLines);
  KeepClearOfBar();
}

void TklvTranslatorWindow::KeepClearOfBar() {
  // The window is refitted only while both are visible and its frame overlaps the bar's reach.
  if (isVisible() && FFormControls && FFormControls->isVisible() && frameGeometry().intersects(FFormControls->Reach()))
    FitToScreen();
}

void TklvTranslatorWindow::SetBarVisible(bool aValue) {
  // Setting the check box fires toggled, not clicked, and setting the action fires toggled, not
  // triggered, so neither runs this again.
  FController->Settings().BarVisible = aValue;
  FTrayShowBar->setChecked(aValue);
  FC.chkShowBar->setChecked(aValue);
  if (aValue) ShowFormControls();
  else if (FFormControls) FFormControls->hide();
  // Without a system tray, hiding the bar would leave nothing on screen: the window opens on the
  // Display tab so the bar can be shown again.
  if (!aValue && !QSystemTrayIcon::isSystemTrayAvailable()) {
    FPageMain->setCurrentWidget(FTabConfiguration);
    FPageConfiguration->setCurrentWidget(FPageConfiguration->findChild<QWidget*>(QStringLiteral("tabDisplay")));
    ShowConfiguration();
  }
  SettingsChanged();
}

void TklvTranslatorWindow::UpdateStatus() {
  FC.btnStartStop->setText(FController->Running() ? QStringLiteral("Stop") : QStringLiteral("Start"));
  const QString status = Q(FController->StatusText());
  if (FFormControls) FFormControls->SetStatus(status);
  if (FTrayIcon) FTrayIcon->setToolTip(QLatin1String(Caption) + QStringLiteral("\n") + status);
  // The one-second timer runs only while the controller is busy, so the counted seconds tick only
  // then.
  const bool counting = FController->Busy();
  if (counting && !FStatusTimer->isActive()) FStatusTimer->start();
  if (!counting && FStatusTimer->isActive()) FStatusTimer->stop();
}

// Returns an empty string on success, else the reason with the file name.
QString TklvTranslatorWindow::SaveTranscript(const QString& fileName, bool subRip) {
  const auto& entries = FController->Transcript();
  const std::string text = subRip ? TranscriptSRT(entries) : TranscriptText(entries);
  QFile file(fileName);
  // Private like the day's transcript: readable by the user only, also when it was there before.
  const auto privateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  // Permissions are given at open for a new file and set again for one that existed; a short write
  // or a failing flush also counts as a failure.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, privateFile) || !file.setPermissions(privateFile) ||
      file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.flush())
    return QStringLiteral("The transcript is not saved: ") + fileName + QStringLiteral(": ") + file.errorString();
  return {};
}

// Each line begins with the local time it was written at (HH:MM:SS).
void TklvTranslatorWindow::DoLog(const QString& aText) {
  // Lines are appended at the end of the read-only log.
  FMemoLog->appendPlainText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + aText);
}

void TklvTranslatorWindow::closeEvent(QCloseEvent* event) {
  // Closing only hides the window; "Exit" ends the program.
  event->ignore();
  // Hidden rather than closed, so the tray and the bar keep working.
  hide();
}

} // namespace klv
