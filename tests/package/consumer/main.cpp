// A program outside the klv tree that uses the installed library.
#include <iostream>

#include "base/klvBase_Classes.h"
#include "base/klvMainThread.h"

int main() {
  klv::TklvComponent_Base component;
  auto* timer = new klv::TklvTimer(std::make_unique<klv::TklvSteadyTimerClock>(std::chrono::milliseconds(1)));
  int ticks = 0;
  timer->SetInterval(2);
  timer->SetNotifyEvents(klv::TwsNotifyEvent::neAsynchronous);
  timer->SetOnTimer([&](klv::TObject*) {
    // The third tick hands the timer to ReleaseTimer. RunUntil below stops once timer reads null,
    // or after 30 seconds.
    if (++ticks == 3) klv::ReleaseTimer(timer);
  });
  timer->Start();
  const bool done = klv::MainThreadQueue().RunUntil([&] { return timer == nullptr; }, std::chrono::seconds(30));
  std::cout << "klv " << component.Version() << (done ? " ticks 3" : " timer did not tick") << '\n';
  // Exit status 0 only when the three ticks came in time.
  return done ? 0 : 1;
}
