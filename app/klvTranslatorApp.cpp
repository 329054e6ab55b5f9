#include "app/klvTranslatorApp.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRect>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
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

namespace {

// Runs Work once the tray host has placed the icon (an X11 tray moves the icon's window from where
// it was made into the tray), at most a quarter of a second later; at once when the icon is not
// embedded by the program itself (a tray reached through D-Bus gives it no place) or not shown.
void WhenTrayIconPlaced(QSystemTrayIcon& icon, QObject& context, std::function<void()> work) {
  const QRect made = icon.geometry();
  if (!icon.isVisible() || made.isEmpty()) {
    QTimer::singleShot(0, &context, std::move(work));
    return;
  }
  auto* poll = new QTimer(&context);
  poll->setInterval(10);
  QElapsedTimer waited;
  waited.start();
  QObject::connect(poll, &QTimer::timeout, &context, [poll, waited, &icon, made, work = std::move(work)] {
    if (icon.geometry() == made && !waited.hasExpired(250)) return;
    poll->stop();
    poll->deleteLater();
    work();
  });
  poll->start();
}

} // namespace

void StartTranslatorWindow(TklvTranslatorWindow& window, bool showWindow,
                           std::function<void(const std::exception&)> failed) {
  window.FormShowTray();
  if (showWindow) window.show();
  // Asking the session bus (which may be started on demand) and the sound server takes tens of
  // milliseconds each, and showing the bar keeps the display server busy: they wait until the tray
  // host has put the icon in the tray, so the icon is not slowed down by them.
  WhenTrayIconPlaced(*window.TrayIcon(), window, [&window, showWindow, failed = std::move(failed)] {
    try {
      // Where secrets are kept is said once, in the log and on standard error.
      auto& secrets = window.Controller().SecretStore();
      secrets.ConnectSecretService();
      const std::string where = secrets.Description();
      std::cerr << "klv-translator: " << where << std::endl;
      window.DoLog(QString::fromStdString(where));
      window.FormStart();
      if (showWindow) window.ShowWindow();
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
