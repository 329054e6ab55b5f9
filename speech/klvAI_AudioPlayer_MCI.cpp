#include "speech/klvAI_AudioPlayer_MCI.h"

#include "base/klvMainThread.h"

namespace klv {

struct TklvAudioPlayer_MCI::TDevice {};

TklvAudioPlayer_MCI::TklvAudioPlayer_MCI(TComponent* AOwner)
    : TklvAudioPlayer(AOwner), FDevice(std::make_unique<TDevice>()) {}

TklvAudioPlayer_MCI::~TklvAudioPlayer_MCI() { MainThreadQueue().RemoveQueuedCalls(this); }

void TklvAudioPlayer_MCI::DoPlay(const std::string& /*aFileName*/) {
  FPlaying = true;
  DoStartEvent();
  MainThreadQueue().Queue(this, [this] { DoPlaybackEnded(); });
}

void TklvAudioPlayer_MCI::DoPlaybackEnded() {
  FPlaying = false;
  DoStopEvent();
}

} // namespace klv
