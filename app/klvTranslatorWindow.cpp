#include "app/klvTranslatorWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include "app/klvSvgPicture.h"

namespace klv {

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }
std::string S(const QString& Q) { return Q.toStdString(); }

QComboBox* MakeList(const std::vector<std::string>& Rows, const char* Name) {
  auto* box = new QComboBox;
  box->setObjectName(QLatin1String(Name));
  box->setEditable(false);  // a list accepts only its own rows
  for (const auto& r : Rows) box->addItem(Q(r));
  return box;
}

QLineEdit* MakeBox(const char* Name, bool Masked = false) {
  auto* box = new QLineEdit;
  box->setObjectName(QLatin1String(Name));
  if (Masked) box->setEchoMode(QLineEdit::Password);
  return box;
}

} // namespace

std::function<void(const QString&)>& TklvTranslatorWindow::ErrorHandler() {
  static std::function<void(const QString&)> handler = [](const QString& M) { ShowError(M); };
  return handler;
}

void TklvTranslatorWindow::ShowError(const QString& Message) {
  QMessageBox::critical(nullptr, QLatin1String(Caption), Message, QMessageBox::Ok);
}

void TklvTranslatorWindow::Guard(const std::function<void()>& Step) {
  try {
    Step();
  } catch (const std::exception& e) {
    ErrorHandler()(QString::fromUtf8(e.what()));
  }
}

TklvTranslatorWindow::TklvTranslatorWindow(std::unique_ptr<TklvTranslatorController> Controller)
    : FController(Controller ? std::move(Controller) : std::make_unique<TklvTranslatorController>()) {
  setObjectName(QStringLiteral("FRMOpenAITranslator"));
  setWindowTitle(QLatin1String(Caption));
  setWindowIcon(LoadSvgIcon(QStringLiteral(":/icons/klv-translator.svg")));
  QFont f = font();
  f.setPointSize(9);
  setFont(f);
  resize(959, 697);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  BuildPages();
  BuildTray();
  ConnectControls();

  auto& c = *FController;
  c.OnListeningChanged = [this](bool Listening) {
    UpdateControlsListening(Listening);
    SetTrayImage(Listening ? 0 : 1);
  };
  c.OnLog = [this](const std::string& Line) { DoLog(Q(Line)); };
  c.OnTranslation = [this](const std::string& Text) { UpdateControlsTranslation(Q(Text)); };
  c.OnWarning = [](const std::string& Message) { qWarning("%s", Message.c_str()); };
}

TklvTranslatorWindow::~TklvTranslatorWindow() {
  if (FController) {
    FController->OnListeningChanged = nullptr;
    FController->OnLog = nullptr;
    FController->OnTranslation = nullptr;
  }
  FController.reset();
  delete FFormControls;
}

void TklvTranslatorWindow::BuildPages() {
  FPageMain = new QTabWidget(this);
  FPageMain->setObjectName(QStringLiteral("pageMain"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 4);
  outer->addWidget(FPageMain);

  FTabLog = new QWidget;
  FTabLog->setObjectName(QStringLiteral("tabLog"));
  FMemoLog = new QPlainTextEdit;
  FMemoLog->setObjectName(QStringLiteral("memoLog"));
  FMemoLog->setReadOnly(true);
  auto* logLayout = new QVBoxLayout(FTabLog);
  logLayout->addWidget(FMemoLog);
  FPageMain->addTab(FTabLog, QStringLiteral("Log"));

  FTabConfiguration = new QWidget;
  FTabConfiguration->setObjectName(QStringLiteral("tabConfiguration"));
  auto* config = new QVBoxLayout(FTabConfiguration);

  // Top strip: the key and the quick configuration.
  auto* top = new QFormLayout;
  txtAPIKey = MakeBox("txtAPIKey", true);
  std::vector<std::string> presets;
  for (const auto& p : QuickConfigurations()) presets.push_back(p.Text);
  cboQuickConfiguration = MakeList(presets, "cboQuickConfiguration");
  top->addRow(QStringLiteral("OpenAI API Key:"), txtAPIKey);
  top->addRow(QStringLiteral("Quick Configuration:"), cboQuickConfiguration);
  config->addLayout(top);

  FPageConfiguration = new QTabWidget;
  FPageConfiguration->setObjectName(QStringLiteral("pageConfiguration"));
  config->addWidget(FPageConfiguration, 1);

  auto* speechToText = new QWidget;
  speechToText->setObjectName(QStringLiteral("tabSpeechToText"));
  auto* stt = new QFormLayout(speechToText);
  cboSpeechToTextLanguage = MakeList(SpeechToTextLanguages(), "cboSpeechToTextLanguage");
  txtSpeechToTextModel = MakeBox("txtSpeechToTextModel");
  txtSpeechToTextFilename = MakeBox("txtSpeechToTextFilename");
  cboSpeechToTextAudioRecorder = MakeList(AudioRecorderModes(), "cboSpeechToTextAudioRecorder");
  stt->addRow(QStringLiteral("Language:"), cboSpeechToTextLanguage);
  stt->addRow(QStringLiteral("Model:"), txtSpeechToTextModel);
  stt->addRow(QStringLiteral("Filename:"), txtSpeechToTextFilename);
  stt->addRow(QStringLiteral("Audio Recorder:"), cboSpeechToTextAudioRecorder);
  FPageConfiguration->addTab(speechToText, QStringLiteral("SpeechToText"));

  auto* textToSpeech = new QWidget;
  textToSpeech->setObjectName(QStringLiteral("tabTextToSpeech"));
  auto* tts = new QVBoxLayout(textToSpeech);
  auto* ttsTop = new QHBoxLayout;
  cboTextToSpeechProviders = MakeList(TextToSpeechProviders(), "cboTextToSpeechProviders");
  chkTextToSpeech = new QCheckBox(QStringLiteral("Text To Speech"));
  chkTextToSpeech->setObjectName(QStringLiteral("chkTextToSpeech"));
  ttsTop->addWidget(new QLabel(QStringLiteral("Provider:")));
  ttsTop->addWidget(cboTextToSpeechProviders);
  ttsTop->addSpacing(16);
  ttsTop->addWidget(chkTextToSpeech);
  ttsTop->addStretch(1);
  tts->addLayout(ttsTop);

  FPageTextToSpeech = new QTabWidget;
  FPageTextToSpeech->setObjectName(QStringLiteral("pageTextToSpeech"));
  auto* system = new QWidget;
  system->setObjectName(QStringLiteral("tabTextToSpeechSystem"));
  FPageTextToSpeech->addTab(system, QStringLiteral("System"));

  auto* google = new QWidget;
  google->setObjectName(QStringLiteral("tabTextToSpeechGoogle"));
  auto* g = new QFormLayout(google);
  txtTextToSpeechGoogleSettings = MakeBox("txtTextToSpeechGoogleSettings");
  cboTextToSpeechGoogleVoices = MakeList(GoogleVoices(), "cboTextToSpeechGoogleVoices");
  g->addRow(QStringLiteral("Settings Filename:"), txtTextToSpeechGoogleSettings);
  g->addRow(QStringLiteral("Voice Id:"), cboTextToSpeechGoogleVoices);
  FPageTextToSpeech->addTab(google, QStringLiteral("Google"));

  auto* amazon = new QWidget;
  amazon->setObjectName(QStringLiteral("tabTextToSpeechAmazon"));
  auto* a = new QFormLayout(amazon);
  cboTextToSpeechAmazonVoices = MakeList(AmazonVoices(), "cboTextToSpeechAmazonVoices");
  txtTextToSpeechAmazonAccessKey = MakeBox("txtTextToSpeechAmazonAccessKey");
  txtTextToSpeechAmazonSecretKey = MakeBox("txtTextToSpeechAmazonSecretKey", true);
  txtTextToSpeechAmazonRegion = MakeBox("txtTextToSpeechAmazonRegion");
  a->addRow(QStringLiteral("Voice Id:"), cboTextToSpeechAmazonVoices);
  a->addRow(QStringLiteral("Access Key:"), txtTextToSpeechAmazonAccessKey);
  a->addRow(QStringLiteral("Secret Key:"), txtTextToSpeechAmazonSecretKey);
  a->addRow(QStringLiteral("Region:"), txtTextToSpeechAmazonRegion);
  FPageTextToSpeech->addTab(amazon, QStringLiteral("Amazon"));
  tts->addWidget(FPageTextToSpeech, 1);
  FPageConfiguration->addTab(textToSpeech, QStringLiteral("TextToSpeech"));

  FPageMain->addTab(FTabConfiguration, QStringLiteral("Configuration"));
  SettingsToControls();
}

void TklvTranslatorWindow::BuildTray() {
  FTrayImages[0] = LoadSvgIcon(QStringLiteral(":/icons/tray-listening.svg"));
  FTrayImages[1] = LoadSvgIcon(QStringLiteral(":/icons/tray-idle.svg"));
  FTrayMenu = new QMenu(this);
  FTrayMenu->setObjectName(QStringLiteral("PopupMenu1"));
  FTrayMenu->addAction(QStringLiteral("Start"), [this] { Guard([this] { StartListening(); }); });
  FTrayMenu->addAction(QStringLiteral("Stop"), [this] { Guard([this] { StopListening(); }); });
  FTrayMenu->addSeparator();
  FTrayMenu->addAction(QStringLiteral("Configuration"), [this] { Guard([this] { ShowConfiguration(); }); });
  FTrayMenu->addSeparator();
  FTrayMenu->addAction(QStringLiteral("Exit"), [this] { Guard([this] { ExitApplication(); }); });
  FTrayIcon = new QSystemTrayIcon(this);
  FTrayIcon->setObjectName(QStringLiteral("klvTrayIcon"));
  FTrayIcon->setToolTip(QLatin1String(Caption));
  FTrayIcon->setContextMenu(FTrayMenu);
  SetTrayImage(1);
}

void TklvTranslatorWindow::SetTrayImage(int Index) {
  FTrayImageIndex = Index;
  FTrayIcon->setIcon(FTrayImages[Index]);
}

// Every control writes its value into the settings as it changes; the change handlers of the
// quick configuration, the provider list and the check box run only for the user's choices.
void TklvTranslatorWindow::ConnectControls() {
  auto& s = FController->Settings();
  auto text = [this](QLineEdit* Box, std::string TklvTranslatorSettings::*Field) {
    connect(Box, &QLineEdit::textChanged, this,
            [this, Field](const QString& T) { FController->Settings().*Field = S(T); });
  };
  text(txtAPIKey, &TklvTranslatorSettings::APIKey);
  text(txtSpeechToTextModel, &TklvTranslatorSettings::Model);
  text(txtSpeechToTextFilename, &TklvTranslatorSettings::Filename);
  text(txtTextToSpeechGoogleSettings, &TklvTranslatorSettings::GoogleSettings);
  text(txtTextToSpeechAmazonAccessKey, &TklvTranslatorSettings::AmazonAccessKey);
  text(txtTextToSpeechAmazonSecretKey, &TklvTranslatorSettings::AmazonSecretKey);
  text(txtTextToSpeechAmazonRegion, &TklvTranslatorSettings::AmazonRegion);
  auto row = [this](QComboBox* Box, int TklvTranslatorSettings::*Field) {
    connect(Box, &QComboBox::currentIndexChanged, this,
            [this, Field](int Index) { FController->Settings().*Field = Index; });
  };
  row(cboSpeechToTextLanguage, &TklvTranslatorSettings::Language);
  row(cboSpeechToTextAudioRecorder, &TklvTranslatorSettings::AudioRecorder);
  row(cboTextToSpeechProviders, &TklvTranslatorSettings::Provider);
  row(cboTextToSpeechGoogleVoices, &TklvTranslatorSettings::GoogleVoice);
  row(cboTextToSpeechAmazonVoices, &TklvTranslatorSettings::AmazonVoice);
  (void)s;

  connect(cboQuickConfiguration, &QComboBox::activated, this, [this](int Index) {
    Guard([this, Index] {
      FController->Settings().QuickConfiguration = Index;
      ApplyQuickConfiguration(-1);
    });
  });
  connect(cboTextToSpeechProviders, &QComboBox::activated, this, [this](int Index) {
    if (Index >= 0 && Index < FPageTextToSpeech->count()) FPageTextToSpeech->setCurrentIndex(Index);
  });
  connect(chkTextToSpeech, &QCheckBox::clicked, this,
          [this](bool Checked) { FController->SetTextToSpeechEnabled(Checked); });
}

void TklvTranslatorWindow::SettingsToControls() {
  const auto& s = FController->Settings();
  const QSignalBlocker b0(cboQuickConfiguration);
  txtAPIKey->setText(Q(s.APIKey));
  cboQuickConfiguration->setCurrentIndex(s.QuickConfiguration);
  cboSpeechToTextLanguage->setCurrentIndex(s.Language);
  txtSpeechToTextModel->setText(Q(s.Model));
  txtSpeechToTextFilename->setText(Q(s.Filename));
  cboSpeechToTextAudioRecorder->setCurrentIndex(s.AudioRecorder);
  chkTextToSpeech->setChecked(s.TextToSpeech);
  cboTextToSpeechProviders->setCurrentIndex(s.Provider);
  txtTextToSpeechGoogleSettings->setText(Q(s.GoogleSettings));
  cboTextToSpeechGoogleVoices->setCurrentIndex(s.GoogleVoice);
  cboTextToSpeechAmazonVoices->setCurrentIndex(s.AmazonVoice);
  txtTextToSpeechAmazonAccessKey->setText(Q(s.AmazonAccessKey));
  txtTextToSpeechAmazonSecretKey->setText(Q(s.AmazonSecretKey));
  txtTextToSpeechAmazonRegion->setText(Q(s.AmazonRegion));
}

void TklvTranslatorWindow::FormCreate() {
  SetTrayImage(1);
  FTrayIcon->show();
  FController->LoadSettings();
  SettingsToControls();
  if (!txtAPIKey->text().isEmpty()) {
    FPageMain->setCurrentWidget(FTabLog);
    StartListening();
  } else {
    FPageMain->setCurrentWidget(FTabConfiguration);
    ShowConfiguration();
  }
  ShowFormControls();
}

void TklvTranslatorWindow::FormDestroy() {
  FTrayIcon->hide();
  FController->SaveSettings();
}

void TklvTranslatorWindow::ApplyQuickConfiguration(int aIndex) {
  if (FController->Listening()) StopListening();
  FController->QuickConfigurationChanged(aIndex);
  const QSignalBlocker b(cboQuickConfiguration);
  cboQuickConfiguration->setCurrentIndex(FController->Settings().QuickConfiguration);
  cboSpeechToTextLanguage->setCurrentIndex(FController->Settings().Language);
}

void TklvTranslatorWindow::StartListening() { FController->StartListening(); }

void TklvTranslatorWindow::StopListening() { FController->StopListening(); }

void TklvTranslatorWindow::ShowConfiguration() {
  show();
  raise();
  activateWindow();
}

// quit() would first ask every window to close, which the main window refuses; exit ends the loop.
void TklvTranslatorWindow::ExitApplication() { QCoreApplication::exit(0); }

void TklvTranslatorWindow::UpdateControlsListening(bool aValue) {
  if (FFormControls) FFormControls->SetListening(aValue);
}

void TklvTranslatorWindow::UpdateControlsTranslation(const QString& aText) {
  if (FFormControls) FFormControls->SetTranslation(aText);
}

void TklvTranslatorWindow::ShowFormControls() {
  if (!FFormControls) {
    FFormControls = new TklvTranslatorControls(nullptr);
    FFormControls->OnControlStart = [this] { Guard([this] { StartListening(); }); };
    FFormControls->OnControlStop = [this] { Guard([this] { StopListening(); }); };
    FFormControls->OnControlConfiguration = [this] { Guard([this] { ShowConfiguration(); }); };
    FFormControls->OnControlExit = [this] { Guard([this] { ExitApplication(); }); };
    FFormControls->SetListening(FController->Listening());
  }
  FFormControls->show();
}

void TklvTranslatorWindow::DoLog(const QString& aText) { FMemoLog->appendPlainText(aText); }

void TklvTranslatorWindow::closeEvent(QCloseEvent* Event) {
  // Closing only hides the window; "Exit" ends the program.
  Event->ignore();
  hide();
}

} // namespace klv
