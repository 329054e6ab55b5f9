// The player over the platform's player device: one file at a time, the end of playback
// reported on the main thread, exactly once per Play, also when playback fails.
#pragma once

#include <memory>
#include <string>

#include "speech/klvAI_AudioPlayer.h"

namespace klv {

class TklvAudioPlayer_MCI : public TklvAudioPlayer {
public:
  explicit TklvAudioPlayer_MCI(TComponent* AOwner = nullptr);
  ~TklvAudioPlayer_MCI() override;

  // True from Play until the end of playback has been reported.
  bool Playing() const { return FPlaying; }

protected:
  void DoPlay(const std::string& aFileName) override;
  // The end of playback, on the main thread: closes the device, then DoStopEvent.
  virtual void DoPlaybackEnded();

private:
  struct TDevice;
  std::unique_ptr<TDevice> FDevice;
  bool FPlaying = false;
};

} // namespace klv
