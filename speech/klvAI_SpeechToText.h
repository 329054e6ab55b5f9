// The speech-to-text base, which the pipeline can link like a voice. No concrete component
// exists.
#pragma once

#include <string>

#include "base/klvBase_Classes.h"

namespace klv {

class TklvSpeechToText : public TklvComponent_Base {
public:
  using TklvComponent_Base::TklvComponent_Base;

  // Hands the text straight to DoSpeechToText, which each concrete subclass must define.
  void SpeechToText(const std::string& aText) { DoSpeechToText(aText); }

  const TNotifyEvent& OnStart() const { return FOnStart; }
  void SetOnStart(TNotifyEvent value) { FOnStart = std::move(value); }
  const TNotifyEvent& OnStop() const { return FOnStop; }
  void SetOnStop(TNotifyEvent value) { FOnStop = std::move(value); }

protected:
  // DoStart and DoStop just fire DoStartEvent and DoStopEvent; an override can add work before the
  // handlers fire.
  virtual void DoStart();
  virtual void DoStop();
  virtual void DoSpeechToText(const std::string& aText) = 0;
  virtual void DoStartEvent();
  virtual void DoStopEvent();

  // Also clears OnStart and OnStop when the component they are linked to is removed.
  void Notification(TComponent* aComponent, TOperation operation) override;

private:
  TNotifyEvent FOnStart;
  TNotifyEvent FOnStop;
};

} // namespace klv
