#include "platform/klvVoiceActivity.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>

#include "base/klvSysUtils.h"

namespace klv {

namespace {
constexpr unsigned KRate = 16000;
constexpr size_t KFrame = KRate / 100; // 10 ms
} // namespace

struct TklvVoiceActivityDetector::TState {
  std::unique_ptr<webrtc::AudioProcessing> Apm;
  webrtc::AudioFrame Frame;
  size_t Filled = 0;
  // Resampling to 16 kHz: where the next output sample lies on the input's time line, and the
  // last input sample of the previous call.
  double Pos = 0;
  int16_t Last = 0;
  bool HaveLast = false;
};

TklvVoiceActivityDetector::TklvVoiceActivityDetector(int sensitivity)
    : FState(std::make_unique<TState>()), FSensitivity(std::clamp(sensitivity, 0, 3)) {
  FState->Apm.reset(webrtc::AudioProcessing::Create());
  if (!FState->Apm) throw Exception("The voice activity detector cannot be made");
  auto* vad = FState->Apm->voice_detection();
  // The library's likelihoods run from "very low" (the strictest) to "high".
  static const webrtc::VoiceDetection::Likelihood kLikelihood[] = {
      webrtc::VoiceDetection::kVeryLowLikelihood, webrtc::VoiceDetection::kLowLikelihood,
      webrtc::VoiceDetection::kModerateLikelihood, webrtc::VoiceDetection::kHighLikelihood};
  if (vad->Enable(true) != webrtc::AudioProcessing::kNoError ||
      vad->set_likelihood(kLikelihood[FSensitivity]) != webrtc::AudioProcessing::kNoError)
    throw Exception("The voice activity detector cannot be set up");
}

TklvVoiceActivityDetector::~TklvVoiceActivityDetector() = default;

double TklvVoiceActivityDetector::Process(const int16_t* aSamples, size_t aCount, unsigned rate) {
  if (!aSamples || aCount == 0 || rate == 0) return -1;
  TState& s = *FState;
  int frames = 0, voiced = 0;
  const auto put = [&](int16_t v) {
    s.Frame.data_[s.Filled++] = v;
    if (s.Filled < KFrame) return;
    s.Filled = 0;
    s.Frame.sample_rate_hz_ = KRate;
    s.Frame.samples_per_channel_ = KFrame;
    s.Frame.num_channels_ = 1;
    if (s.Apm->ProcessStream(&s.Frame) != webrtc::AudioProcessing::kNoError) return;
    ++frames;
    voiced += s.Apm->voice_detection()->stream_has_voice() ? 1 : 0;
  };
  if (rate == KRate) {
    for (size_t i = 0; i < aCount; ++i) put(aSamples[i]);
  } else {
    // Linear interpolation between neighbouring input samples. Positions count in input samples
    // from the last sample of the previous call (position 0; sample k of this call is at k + 1),
    // so the stream stays continuous across calls.
    const double step = static_cast<double>(rate) / KRate;
    if (!s.HaveLast) {
      s.Last = aSamples[0];
      s.HaveLast = true;
      s.Pos = 1;
    }
    const auto at = [&](size_t i) { return i == 0 ? s.Last : aSamples[i - 1]; };
    for (; s.Pos <= static_cast<double>(aCount); s.Pos += step) {
      const auto i = static_cast<size_t>(s.Pos);
      const double f = s.Pos - static_cast<double>(i);
      put(f == 0 ? at(i) : static_cast<int16_t>(std::lround(at(i) * (1 - f) + at(i + 1) * f)));
    }
    s.Pos -= static_cast<double>(aCount);
    s.Last = aSamples[aCount - 1];
  }
  return frames ? static_cast<double>(voiced) / frames : -1;
}

} // namespace klv
