// What the desktop program sets up around its windows: the main-thread queue over the Qt event
// loop, the HTTP idle hook that lets window events run during an upload, saving on SIGINT,
// SIGTERM and the end of the desktop session, and the choice of the windowing platform.
#pragma once

#include <memory>
#include <string>

#include <QObject>

#include "base/klvMainThread.h"

namespace klv {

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

// Lets pending window events run whenever the HTTP layer waits for a transfer on the main thread.
void InstallHTTPIdleHook();

} // namespace klv
