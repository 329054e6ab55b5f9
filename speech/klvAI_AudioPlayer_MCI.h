// The player over the platform's player device (the default output): one file at a time; Play
// opens the file before it returns (the file may be deleted right afterwards), and every Play
// gets exactly one end notice, on the main thread, also when the file cannot be played, so
// that whoever waits for the end of speech always hears of it. A Play while playing ends the
// current playback first; its end notice comes first.
#pragma once

#include <memory>
#include <string>

#include "speech/klvAI_AudioPlayer.h"

namespace klv {

class TklvAudioPlayer_MCI : public TklvAudioPlayer {
public:
  explicit TklvAudioPlayer_MCI(TComponent* aOwner = nullptr);
  ~TklvAudioPlayer_MCI() override;

  // True from Play until the end of its playback has been reported.
  bool Playing() const { return FPending > 0; }
  // Why the last playback failed (the file could not be opened, decoding or the sound server
  // failed); empty when it played to its end or was ended by a later Play.
  const std::string& LastError() const { return FLastError; }

protected:
  void DoPlay(const std::string& aFileName) override;
  void DoSilence() override;
  // The end of a playback, on the main thread: DoStopEvent.
  virtual void DoPlaybackEnded(const std::string& aError);

private:
  struct TDevice;
  std::unique_ptr<TDevice> FDevice;
  int FPending = 0;
  std::string FLastError;
};

} // namespace klv
