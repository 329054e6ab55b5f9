// klv-translator: the desktop speech translator. It starts in the notification area, listens to
// the microphone and shows each translation in a subtitle bar along the bottom of the screen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSessionManager>

#include "app/klvTranslatorApp.h"
#include "app/klvTranslatorWindow.h"

using namespace klv;

namespace {

const char* const GUsage =
    "usage: klv-translator [--settings FILE] [--show] [Qt options]\n"
    "\n"
    "The desktop speech translator. It starts in the notification area (or, without one, with\n"
    "only its subtitle bar along the bottom of the screen), listens to the microphone and shows the\n"
    "translation of what is said in the bar and in its log. How speech becomes a translation is the\n"
    "engine chosen on the configuration page:\n"
    "  Whisper translation       each utterance to the audio translations endpoint (into English\n"
    "                            only; the service retires it on 2027-02-26)\n"
    "  Transcribe and translate  each utterance transcribed, then translated into the language\n"
    "                            chosen\n"
    "  Live translation          a live translation session fed continuously\n"
    "With an API key in the settings it starts listening at once; without one it opens its\n"
    "configuration. Settings changed there apply at once, while listening from the next\n"
    "utterance. Click the tray icon to show or hide the window; right-click it (or the bar's\n"
    "button) for Start, Stop, Configuration and Exit.\n"
    "\n"
    "options:\n"
    "  --settings FILE   the settings file (default\n"
    "                    $XDG_CONFIG_HOME/klv-translator/klv-translator.ini, ~/.config when unset)\n"
    "  --show            open the main window at start-up also when listening starts\n"
    "  -h, --help        show this help\n"
    "\n"
    "environment:\n"
    "  OPENAI_BASE_URL   another compatible server while the configuration page names none:\n"
    "                    https://HOST[:PORT][/PATH], or http:// for a server on this machine\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR\n"
    "                    certificate authorities to trust instead of the system's\n"
    "Settings are saved as they are changed and again when the program ends (Exit, SIGINT,\n"
    "SIGTERM, end of the session). Secrets (the API key, the Amazon secret key) are kept in the\n"
    "desktop's secret service when one runs, else in the settings file, encrypted with a key in\n"
    "$XDG_CONFIG_HOME/klv/secret.key.\n"
    "\n"
    "exit status: 0 when ended by Exit, SIGINT, SIGTERM or the end of the session; 1 when it could\n"
    "not start (no display, an initialization error) or its settings could not be saved at the end;\n"
    "2 for a usage error.\n";

// Whether the windows have somewhere to go: a display, or a platform the user chose.
bool HaveDisplay(int argc, char** argv) {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0) return true;
  return false;
}

const char* const GNoDisplay = "start it in a desktop session (klv-translate translates on a terminal)";

QtMessageHandler GQtMessages = nullptr;

// A display that cannot be opened ends the program with a word of why and status 1, not with an
// abort.
void ExitOnFatalQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (GQtMessages) GQtMessages(type, context, message);
    else std::cerr << qPrintable(qFormatLogMessage(type, context, message)) << "\n";
    return;
  }
  const char* display = std::getenv("DISPLAY");
  std::cerr << "klv-translator: the display " << (display && *display ? display : "") << " cannot be opened; "
            << GNoDisplay << "\n";
  std::cerr.flush();
  std::_Exit(1);
}

} // namespace

int main(int argc, char** argv) {
  std::string settingsFile;
  bool showWindow = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::cout << GUsage;
      return 0;
    }
    if (!std::strcmp(argv[i], "--settings")) {
      if (i + 1 >= argc) {
        std::cerr << GUsage << "\nklv-translator: error: --settings expects a file name\n";
        return 2;
      }
      settingsFile = argv[++i];
    } else if (!std::strcmp(argv[i], "--show")) {
      showWindow = true;
    } else if (!std::strncmp(argv[i], "--settings=", 11)) {
      settingsFile = argv[i] + 11;
    }
  }

  if (!HaveDisplay(argc, argv)) {
    std::cerr << "klv-translator: no display (DISPLAY and WAYLAND_DISPLAY are not set); " << GNoDisplay << "\n";
    return 1;
  }
  ChooseWindowingPlatform(argc, argv);
  GQtMessages = qInstallMessageHandler(ExitOnFatalQtMessage);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("klv-translator"));
  QApplication::setDesktopFileName(QStringLiteral("klv-translator"));
  QApplication::setQuitOnLastWindowClosed(false);

  TklvQtMainThreadQueue queue;
  SetMainThreadQueue(&queue);
  InstallHTTPIdleHook();
  QuitOnTerminationSignals();

  int result = 0;
  {
    std::unique_ptr<TklvTranslatorWindow> window;
    bool failed = false;
    auto initializationError = [&](const std::exception& e) {
      QMessageBox::critical(nullptr, QLatin1String(TklvTranslatorWindow::Caption),
                            QStringLiteral("Initialization error: ") + QString::fromUtf8(e.what()), QMessageBox::Ok);
      std::cerr << "klv-translator: Initialization error: " << e.what() << "\n";
      if (window) window->TrayIcon()->hide();
      failed = true;
    };
    try {
      auto controller = std::make_unique<TklvTranslatorController>();
      if (!settingsFile.empty()) controller->SetSettingsFileName(settingsFile);
      if (const char* base = std::getenv("OPENAI_BASE_URL"); base && *base) controller->SetOpenAIBaseURL(base);
      // The tray icon first, then the pages; the secret service, the settings and the sound
      // server once the event loop runs. An error there ends the program as one here does.
      window = std::make_unique<TklvTranslatorWindow>(std::move(controller), true);
      StartTranslatorWindow(*window, showWindow, [&](const std::exception& e) {
        initializationError(e);
        QCoreApplication::exit(1);
      });
    } catch (const std::exception& e) {
      initializationError(e);
    }
    if (failed) {
      SetMainThreadQueue(nullptr);
      return 1;
    }
    // The desktop session is ending: save now, the program may be killed before it returns. A
    // failure is shown in the window, never in a box the session would wait for. Settings not
    // loaded yet are not the user's: nothing is saved over the file.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&](QSessionManager&) {
      if (!failed && window->SettingsLoaded()) window->SaveSettingsNow();
    });
    // A signal that came while the windows were being made has found no loop to end.
    result = TerminationRequested() ? 0 : QApplication::exec();
    if (failed) {
      SetMainThreadQueue(nullptr);
      return 1;
    }
    // The program is ending (Exit, a signal, the session): nobody may be asked anything now, so a
    // save that fails is reported on standard error and in the exit status only. A program ended
    // before its settings were read leaves the file as it is.
    try {
      if (window->SettingsLoaded()) window->FormDestroy();
      else window->TrayIcon()->hide();
    } catch (const std::exception& e) {
      std::cerr << "klv-translator: " << e.what() << "\n";
      result = 1;
    }
  }
  SetMainThreadQueue(nullptr);
  return result;
}
