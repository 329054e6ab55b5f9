// The translator's main window: a thin face over TklvTranslatorController. It owns the tray icon
// with its menu, the "Log" and "Configuration" pages, and the floating controls bar, and shows
// the controller's log lines, listening state, translations (growing while they stream in), source
// transcripts and errors.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <QSlider>

#include "app/klvLevelMeter.h"
#include "app/klvTranslatorControls.h"
#include "translator/klvTranslator_Controller.h"

namespace klv {

// The named controls of the window, made by BuildPages and owned by their pages. The window
// hands them out read-only (Controls()): a control's place cannot be taken, only the control used.
struct TklvTranslatorWindowControls {
  QLineEdit* txtAPIKey = nullptr;
  // Shown next to a key field whose saved value cannot be read here while nothing is entered.
  QLabel* lblAPIKeyUnreadable = nullptr;
  QLabel* lblAmazonSecretKeyUnreadable = nullptr;
  // Why the settings could not be saved (empty after a save that worked).
  QLabel* lblSettingsStatus = nullptr;
  // The server ("" the public service) and why an address typed there is refused.
  QLineEdit* txtServer = nullptr;
  // The log page: the transcript copied, saved as text or as subtitles; the daily file on or off.
  QPushButton* btnCopyTranscript = nullptr;
  QPushButton* btnSaveTXT = nullptr;
  QPushButton* btnSaveSRT = nullptr;
  QCheckBox* chkTranscript = nullptr;
  // The sound server's sources by description, each row's data its name ("" the default input).
  QComboBox* cboInput = nullptr;
  QLabel* lblServerNote = nullptr;
  QComboBox* cboQuickConfiguration = nullptr;
  QComboBox* cboEngine = nullptr;        // rows of Engines()
  QComboBox* cboTranslateInto = nullptr; // rows of TargetLanguages(), the code as item data
  QLabel* lblTranslateIntoNote = nullptr;
  QCheckBox* chkShowSource = nullptr;
  QCheckBox* chkDetectLanguage = nullptr;
  QCheckBox* chkHeadphones = nullptr;
  QComboBox* cboSpeechToTextLanguage = nullptr;
  QLineEdit* txtSpeechToTextModel = nullptr;
  QLineEdit* txtSpeechToTextFilename = nullptr;
  QComboBox* cboSpeechToTextAudioRecorder = nullptr;
  QCheckBox* chkTextToSpeech = nullptr;
  QComboBox* cboTextToSpeechProviders = nullptr;
  QLineEdit* txtTextToSpeechGoogleSettings = nullptr;
  QComboBox* cboTextToSpeechGoogleVoices = nullptr;
  QComboBox* cboTextToSpeechAmazonVoices = nullptr;
  QLineEdit* txtTextToSpeechAmazonAccessKey = nullptr;
  QLineEdit* txtTextToSpeechAmazonSecretKey = nullptr;
  QLineEdit* txtTextToSpeechAmazonRegion = nullptr;
  // How utterances are cut (rows LevelCutting*), the sensitivity of the chosen way and its words,
  // and the input level meter.
  QComboBox* cboLevelCutting = nullptr;
  QSlider* sldSensitivity = nullptr;
  QLabel* lblSensitivity = nullptr;
  TklvLevelMeter* mtrInputLevel = nullptr;
  QLabel* lblInputLevel = nullptr;
  // The bar's look ("Display" page).
  QCheckBox* chkShowBar = nullptr;
  QSpinBox* spnBarFontSize = nullptr;
  QSpinBox* spnBarMaxLines = nullptr;
  QSpinBox* spnBarHistoryLines = nullptr;
  // Starts or stops listening, beside the pages ("Start" / "Stop").
  QPushButton* btnStartStop = nullptr;
};

class TklvTranslatorWindow : public QWidget {
public:
  static constexpr const char* Caption = "OpenAI Translator - Kelvora Software";

  // Makes the window (hidden), the tray icon and the pages. Nothing is loaded or started yet.
  // With ShowTray the tray icon is shown (FormShowTray) as soon as it is made, before the pages.
  explicit TklvTranslatorWindow(std::unique_ptr<TklvTranslatorController> controller = nullptr, bool showTray = false);
  ~TklvTranslatorWindow() override;

  // Start-up: FormShowTray, then FormStart. Raises what a step raises.
  void FormCreate();
  // The first step of start-up, quick and with nothing read: the tray icon shown (idle), unless
  // it is already.
  void FormShowTray();
  // The rest of start-up: settings loaded (with their keys), the sound server's inputs listed,
  // then listening started (a key is set) or the configuration shown, then the controls bar
  // made and shown. Raises what a step raises. Once the event loop runs, the notices about
  // models being shut down are looked up.
  void FormStart();
  // Whether FormStart has loaded the settings: until then there is nothing of the user's to save.
  bool SettingsLoaded() const { return FSettingsLoaded; }
  // Asks the controller for today's notices about models being shut down and shows each one.
  // A failure to ask is no concern of the user's: it is only written to the program's output.
  void CheckModelShutdowns();
  // A line for the user: into the log and onto the bar, never in a box.
  void ShowMessage(const QString& aText);
  // The window's geometry for a Wanted client size (frame margins Frame) in the part of WorkArea
  // the bar leaves free (Bar empty: none): the larger of the parts above and below the bar,
  // shrunk to fit and centred there.
  static QRect FittedGeometry(const QSize& wanted, const QRect& workArea, const QRect& bar, const QMargins& frame);
  // Fits the window to its screen beside all the bar can reach (FittedGeometry), unless it fits
  // where it is.
  void FitToScreen();
  // Fits it again when the bar (moved, or its look changed) could cover it.
  void KeepClearOfBar();
  // The size the window has when the screen has room for it.
  static constexpr int PreferredWidth = 959, PreferredHeight = 697;
  // Program end: hides the tray icon and saves the settings. Raises what the save raises.
  void FormDestroy();

  // A control changed a setting: the settings are saved shortly after, once the changes pause
  // (typing a key saves once). Nothing is saved while the controls are being loaded.
  void SettingsChanged();
  // Saves the settings now. A failure is shown on the configuration page and, once per reason,
  // in the log and on the bar, never in a box; the values stay as they are. Returns whether the
  // file was written.
  bool SaveSettingsNow();
  // Whether a save is waiting for the changes to pause.
  bool SavePending() const;

  virtual void ApplyQuickConfiguration(int aIndex);
  virtual void StartListening();
  virtual void StopListening();
  // Shows the window on the "Configuration" page.
  virtual void ShowConfiguration();
  // Shows the window as it was left, or hides it (a click on the tray icon).
  void ToggleWindow();
  // Shows the window on the page it shows, where it fits, raised.
  void ShowWindow();
  virtual void ExitApplication();
  virtual void UpdateControlsListening(bool aValue);
  // Final: the text is a finished translation (the next one moves it into the bar's history).
  virtual void UpdateControlsTranslation(const QString& aText, bool aFinal = false);
  virtual void UpdateControlsSource(const QString& aText);
  // Makes the bar (once) with the settings' look and place, and shows it unless it was hidden.
  virtual void ShowFormControls();
  // Shows or hides the bar ("Show Bar" in the tray menu and the bar's menu, the check box on the
  // "Display" page); remembered. With no tray to bring it back, hiding it shows that page.
  void SetBarVisible(bool aValue);
  void DoLog(const QString& aText);
  // The transcript of this run as text (TranscriptText) or as SubRip subtitles, written to
  // FileName. Returns the reason when it cannot be written (empty when it was).
  QString SaveTranscript(const QString& fileName, bool subRip);
  // Shows the translator's state on the bar and in the tray icon's tooltip.
  void UpdateStatus();
  // The rows of the quick configuration, saying what each sets with the engine chosen.
  void QuickConfigurationToControls();

  // Runs Step and shows an error it raises in a message box; the program goes on.
  static void Guard(const std::function<void()>& step);
  // The words shown for an error: the controller's explanation while a window exists, else the
  // error's own message.
  static QString ErrorText(const std::exception& e);
  // The message box of an error.
  static void ShowError(const QString& message);
  // Receives errors that Guard catches (default: a message box); tests replace it.
  static std::function<void(const QString&)>& ErrorHandler();

  TklvTranslatorController& Controller() { return *FController; }
  TklvTranslatorControls* FormControls() const { return FFormControls.get(); }
  const TklvTranslatorWindowControls& Controls() const { return FC; }
  QSystemTrayIcon* TrayIcon() const { return FTrayIcon; }
  int TrayImageIndex() const { return FTrayImageIndex; }
  QMenu* TrayMenu() const { return FTrayMenu; }
  QAction* TrayShowBarAction() const { return FTrayShowBar; }
  QTabWidget* PageMain() const { return FPageMain; }
  QWidget* TabLog() const { return FTabLog; }
  QWidget* TabConfiguration() const { return FTabConfiguration; }
  QPlainTextEdit* MemoLog() const { return FMemoLog; }
  QTabWidget* PageTextToSpeech() const { return FPageTextToSpeech; }
  // Loads the settings into the controls (no change handler runs).
  void SettingsToControls();

  // The words of the notes beside a key that cannot be read (lblAPIKeyUnreadable and the Amazon one).
  static constexpr const char* UnreadableKeyNote = "the saved key cannot be read on this machine; enter it again";
  // The rows of the ways of cutting utterances. The sensitivity is the noise margin (turned round,
  // so that right is more sensitive) or the detector's; the input level meter is read from the
  // recorder while the configuration page is shown.
  static constexpr int LevelCuttingFixed = 0, LevelCuttingNoiseFloor = 1, LevelCuttingVoice = 2;
  // Reads the recorder's last tick into the meter (the meter's timer does so every 100 ms).
  void UpdateLevelMeter();
  QTimer* LevelMeterTimer() const { return FMeterTimer; }

protected:
  void closeEvent(QCloseEvent* event) override;
  // Runs the level meter while the configuration page is shown.
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void BuildPages();
  void BuildTray();
  void BuildTrayMenu();
  void SetTrayImage(int index);
  void ConnectControls();
  void EngineToControls();
  void UnreadableKeysToControls();
  // Lists the sound server's sources again and selects the settings' one (a source the server no
  // longer has keeps a row of its own, so the choice is not lost).
  void InputToControls();
  // Shows why the server address typed is refused (hidden when it is taken).
  void ServerToNote();
  // The settings' look of the bar applied to it.
  void BarLookToControls();
  // The way of cutting and its sensitivity shown, and applied to the recorder at once.
  void LevelCuttingToControls();

  std::unique_ptr<TklvTranslatorController> FController;
  std::unique_ptr<TklvTranslatorControls> FFormControls; // made on first use, no parent
  TklvTranslatorWindowControls FC;
  QSystemTrayIcon* FTrayIcon = nullptr;
  QTimer* FStatusTimer = nullptr;
  QMenu* FTrayMenu = nullptr;
  QAction* FTrayShowBar = nullptr;
  QIcon FTrayImages[2];
  int FTrayImageIndex = 1;
  QTabWidget* FPageMain = nullptr;
  QWidget* FTabLog = nullptr;
  QWidget* FTabConfiguration = nullptr;
  QPlainTextEdit* FMemoLog = nullptr;
  QTabWidget* FPageConfiguration = nullptr;
  QTabWidget* FPageTextToSpeech = nullptr;
  QFormLayout* FSpeechToTextForm = nullptr;
  qint64 FLastTrayClick = 0; // when the tray icon was last clicked (ms since the epoch)
  QMargins FFrameMargins;    // the window manager's frame, as last seen
  bool FLoading = false;
  // While the window is being made: the controls show the default settings, and the sound
  // server is not asked for its inputs (FormStart lists them with the settings' choice).
  bool FBuilding = true;
  bool FSettingsLoaded = false;
  QTimer* FSaveTimer = nullptr;
  QTimer* FMeterTimer = nullptr;
  QString FLastSaveError; // the failure last reported in the log
};

} // namespace klv
