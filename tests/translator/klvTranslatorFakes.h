// Test support for the translator and its front-ends: a capture device that "records" a tiny WAV
// file without a sound server, an HTTPS stand-in for the OpenAI server trusted through
// SSL_CERT_FILE, and a settings folder of the test's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/klvCaptureDevice.h"
#include "tests/support/klvTestHTTPS.h"
#include "translator/klvTranslator_Controller.h"

namespace klvtest {

// Records nothing real: Start/Stop are noted and SaveToFile writes a short silent WAV file.
class TFakeCaptureDevice : public klv::IklvCaptureDevice {
public:
  void Open() override { FOpen = true; }
  bool IsOpen() const override { return FOpen; }
  void Record(unsigned) override {}
  void Start() override {}
  void Stop() override {}
  int Level() override { return 0; }
  void SaveToFile(const std::string& fileName) override {
    std::string wav = std::string("RIFF\x2c\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00", 24);
    wav += std::string(
        "\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
        "data"
        "\x08\x00\x00\x00",
        20);
    wav += std::string(8, '\0');
    klvtest::WriteFile(fileName, wav);
  }
  void Close() override { FOpen = false; }

private:
  bool FOpen = false;
};

// A temporary folder with the settings file, the secret key and the recordings of one test, and
// an OpenAI stand-in that answers every translation with {"text": Reply}.
class TTranslatorRig {
public:
  TTranslatorRig() {
    ::setenv("SSL_CERT_FILE", PKI().CACert.c_str(), 1);
    Server.SetReply(200, "{\"text\":\"Hello\"}");
  }
  std::string SettingsFile() const { return Dir.File("klv-translator.ini"); }
  std::string KeyFile() const { return Dir.File("secret.key"); }
  std::string BaseURL() const { return "https://" + Server.Host() + "/v1"; }

  // Points a controller at this rig: settings file, key, server and the fake microphone; no
  // notices of models being shut down are looked up.
  void Prepare(klv::TklvTranslatorController& c) const {
    c.SetSettingsFileName(SettingsFile());
    c.SetSecretStore(klv::TklvSecretStore(KeyFile()));
    c.SetOpenAIBaseURL(BaseURL());
    c.SetTranscriptFolder(Dir.File("transcripts"));
    c.AudioRecorderMCI().SetCaptureDeviceFactory([] { return std::make_unique<TFakeCaptureDevice>(); });
    c.SetShutdownChecks(false); // the stand-in counts only the requests of the test
  }
  // Settings with a key, manual recording and no speech: Stop translates, and with no voice the
  // pipeline starts recording again at once.
  void WriteSettings(const std::string& text) const { klvtest::WriteFile(SettingsFile(), text); }

  TTempDir Dir;
  THTTPSServer Server;
};

} // namespace klvtest
