// What the desktop program sets up around its windows: the main-thread queue over the Qt event
// loop, the HTTP idle hook that lets window events run during an upload, saving on SIGINT,
// SIGTERM and the end of the desktop session, and the choice of the windowing platform.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <QObject>

#include "base/klvMainThread.h"

namespace klv {

class TklvTranslatorWindow;

// The main-thread queue of a Qt program: handing in a call posts a note to the event loop,
// which then runs the waiting calls. Errors raised by a call go to the error box.
class TklvQtMainThreadQueue : public TklvMainThreadQueue {
public:
  TklvQtMainThreadQueue();

protected:
  void Wake() override;

private:
  std::unique_ptr<QObject> FReceiver;
};

// On a Wayland session, run through XWayland (so the bar can stay on top and be placed), unless
// the user chose a platform with QT_QPA_PLATFORM or -platform. Call before QApplication exists.
void ChooseWindowingPlatform(int argc, char** argv);

// Makes SIGINT and SIGTERM end the event loop (the program then saves and ends as on "Exit").
void QuitOnTerminationSignals();
// Whether SIGINT or SIGTERM came. One that comes before the event loop runs (while the windows
// are being made) cannot end a loop: the program then must not start it.
bool TerminationRequested();

// The program's start-up in two steps, so that the tray icon (and, with ShowWindow, the window)
// is up before the slow work. Now: the tray icon shown (and the window). Once the event loop runs
// and the tray host has placed the icon (at most a quarter of a second later; at once when there
// is no place to wait for): the desktop's secret service looked for (where secrets are kept is said on standard error
// and in the log), then the window's FormStart (the settings and their keys read, the sound server's inputs listed,
// listening started or the configuration shown, the bar), then with ShowWindow the window shown on its page. An error
// of that second step goes to Failed.
void StartTranslatorWindow(TklvTranslatorWindow& window, bool showWindow,
                           std::function<void(const std::exception&)> failed);

// Lets pending window events run whenever the HTTP layer waits for a transfer on the main thread.
void InstallHTTPIdleHook();

} // namespace klv
