#include "app/klvTranslatorApp.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "app/klvTranslatorWindow.h"
#include "net/klvNet_HTTP.h"

namespace klv {

TklvQtMainThreadQueue::TklvQtMainThreadQueue() : FReceiver(std::make_unique<QObject>()) {
  SetOnError([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      TklvTranslatorWindow::ErrorHandler()(TklvTranslatorWindow::ErrorText(e));
    } catch (...) {
      TklvTranslatorWindow::ErrorHandler()(QStringLiteral("Unknown error"));
    }
  });
}

void TklvQtMainThreadQueue::Wake() {
  QMetaObject::invokeMethod(
      FReceiver.get(), [this] { ProcessPending(); }, Qt::QueuedConnection);
}

void ChooseWindowingPlatform(int argc, char** argv) {
  if (const char* chosen = std::getenv("QT_QPA_PLATFORM"); chosen && *chosen) return;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0) return;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  const bool onWayland = (session && std::strcmp(session, "wayland") == 0) || (wayland && *wayland);
  if (onWayland && x11 && *x11) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
}

namespace {
int GSignalPipe[2] = {-1, -1};
bool GTerminationRequested = false;
void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(GSignalPipe[1], &c, 1);
}
} // namespace

void QuitOnTerminationSignals() {
  if (::pipe2(GSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(GSignalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), [] {
    char buf[16];
    while (::read(GSignalPipe[0], buf, sizeof buf) > 0) {
    }
    GTerminationRequested = true;
    QCoreApplication::exit(0); // not quit(): the main window refuses to close
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool TerminationRequested() { return GTerminationRequested; }

void StartTranslatorWindow(TklvTranslatorWindow& window, bool showWindow,
                           std::function<void(const std::exception&)> failed) {
  window.FormShowTray();
  if (showWindow) window.show();
  // Asking the session bus (which may be started on demand) and the sound server takes tens of
  // milliseconds each: they wait until the tray host has been asked to embed the icon.
  QTimer::singleShot(0, &window, [&window, showWindow, failed = std::move(failed)] {
    try {
      // Where secrets are kept is said once, in the log and on standard error.
      auto& secrets = window.Controller().SecretStore();
      secrets.ConnectSecretService();
      const std::string where = secrets.Description();
      std::cerr << "klv-translator: " << where << std::endl;
      window.DoLog(QString::fromStdString(where));
      window.FormStart();
      if (showWindow) window.ShowConfiguration();
    } catch (const std::exception& e) {
      failed(e);
    }
  });
}

void InstallHTTPIdleHook() {
  SetHTTPIdleHook([] {
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  });
}

} // namespace klv
