#include "platform/klvPlayerDevice.h"

namespace klv {

struct TklvPlayerDevice_Pulse::TDecoder {};

namespace {
std::mutex GFactoryLock;
TklvPlayerDeviceFactory GFactory;
} // namespace

void SetDefaultPlayerDeviceFactory(TklvPlayerDeviceFactory Factory) {
  std::lock_guard<std::mutex> lock(GFactoryLock);
  GFactory = std::move(Factory);
}

std::unique_ptr<IklvPlayerDevice> CreateDefaultPlayerDevice() {
  TklvPlayerDeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(GFactoryLock);
    factory = GFactory;
  }
  if (factory)
    if (auto device = factory()) return device;
  return std::make_unique<TklvPlayerDevice_Pulse>();
}

TklvPlayerDevice_Pulse::TklvPlayerDevice_Pulse(std::string Sink)
    : FSink(std::move(Sink)), FAlive(std::make_shared<std::atomic<bool>>(true)) {}
TklvPlayerDevice_Pulse::~TklvPlayerDevice_Pulse() { *FAlive = false; }
void TklvPlayerDevice_Pulse::Play(const std::string&) { throw EklvPlayerError("Not available yet"); }
void TklvPlayerDevice_Pulse::Stop() {}

} // namespace klv
