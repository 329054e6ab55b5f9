#include "platform/klvCaptureDevice_Pulse.h"

namespace klv {

struct TklvCaptureDevice_Pulse::TStream {};

std::vector<TklvAudioSource> ListAudioSources() { throw EklvCaptureError("Not available yet"); }

TklvCaptureDevice_Pulse::TklvCaptureDevice_Pulse(std::string Source) : FSource(std::move(Source)) {}
TklvCaptureDevice_Pulse::~TklvCaptureDevice_Pulse() = default;
void TklvCaptureDevice_Pulse::Open() { throw EklvCaptureError("Not available yet"); }
void TklvCaptureDevice_Pulse::Record(unsigned) { throw EklvCaptureError("Not available yet"); }
void TklvCaptureDevice_Pulse::Start() { throw EklvCaptureError("Not available yet"); }
void TklvCaptureDevice_Pulse::Stop() {}
int TklvCaptureDevice_Pulse::Level() { return 0; }
void TklvCaptureDevice_Pulse::SaveToFile(const std::string&) { throw EklvCaptureError("Nothing has been recorded"); }
void TklvCaptureDevice_Pulse::Close() {}

} // namespace klv
