// klv-translator: the desktop speech translator. It starts in the notification area, listens to
// the microphone and shows each translation in a subtitle bar along the bottom of the screen.
#include <cstdio>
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
    "usage: klv-translator [--settings FILE] [Qt options]\n"
    "\n"
    "The desktop speech translator. It starts in the notification area (or, without one, with\n"
    "only its subtitle bar along the bottom of the screen), listens to the microphone, sends each\n"
    "utterance to the OpenAI audio translations endpoint and shows the translation. With an API\n"
    "key in the settings it starts listening at once; without one it opens its configuration.\n"
    "Right-click the bar's button (or the tray icon) for Start, Stop, Configuration and Exit.\n"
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
    "$XDG_CONFIG_HOME/klv/secret.key.\n";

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

  ChooseWindowingPlatform(argc, argv);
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
