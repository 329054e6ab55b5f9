#include "speech/klvAI_AudioPlayer_MCI.h"

#include "base/klvMainThread.h"
#include "platform/klvPlayerDevice.h"

namespace klv {

struct TklvAudioPlayer_MCI::TDevice {
  std::unique_ptr<IklvPlayerDevice> Device;
};

TklvAudioPlayer_MCI::TklvAudioPlayer_MCI(TComponent* aOwner)
    : TklvAudioPlayer(aOwner), FDevice(std::make_unique<TDevice>()) {}

TklvAudioPlayer_MCI::~TklvAudioPlayer_MCI() {
  // Stops playback and drops end notices not yet delivered, the device's and our own.
  FDevice.reset();
  MainThreadQueue().RemoveQueuedCalls(this);
}

void TklvAudioPlayer_MCI::DoPlay(const std::string& aFileName) {
  if (!FDevice->Device) {
    FDevice->Device = CreateDefaultPlayerDevice();
    FDevice->Device->SetOnEnd([this](const std::string& aError) { DoPlaybackEnded(aError); });
  }
  ++FPending;
  try {
    FDevice->Device->Play(aFileName);
  } catch (const std::exception& e) {
    // A file that cannot be played is not reported from Play, but its end notice comes like
    // any other, on the main thread after Play has returned.
    MainThreadQueue().Queue(this, [this, error = std::string(e.what())] { DoPlaybackEnded(error); });
  }
  DoStartEvent();
}

void TklvAudioPlayer_MCI::DoSilence() {
  if (FDevice->Device && FPending > 0) FDevice->Device->Stop();
}

void TklvAudioPlayer_MCI::DoPlaybackEnded(const std::string& aError) {
  if (FPending > 0) --FPending;
  FLastError = aError;
  DoStopEvent();
}

} // namespace klv
