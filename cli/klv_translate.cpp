// klv-translate: the speech translator without a window. It listens (to the microphone, another
// input of the sound server, or a WAV file), translates each utterance and prints the log lines
// "#audio start", "#audio stop" and "[translation] TEXT" to standard output as they happen.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/klvBase_Classes.h"
#include "base/klvMainThread.h"
#include "cli/klvTranslate_InputFeed.h"
#include "platform/klvCaptureDevice_Pulse.h"
#include "translator/klvTranslator_Controller.h"

using namespace klv;

namespace {

const char* const GUsage =
    "usage: klv-translate [--settings FILE] [--input WAV | --source NAME] [--list-sources]\n"
    "\n"
    "Listens, cuts speech into utterances, sends each one to the OpenAI audio translations\n"
    "endpoint and prints, one per line as they happen:\n"
    "  #audio start          recording has begun\n"
    "  #audio stop           an utterance has ended and is being translated\n"
    "  [translation] TEXT    the translation (spoken too when speech output is on)\n"
    "Errors go to standard error. Ctrl-C stops listening and ends the program.\n"
    "\n"
    "options:\n"
    "  --settings FILE   the settings file of klv-translator (default\n"
    "                    $XDG_CONFIG_HOME/klv-translator/klv-translator.ini, ~/.config when unset);\n"
    "                    it is only read\n"
    "  --input WAV       hear a 16-bit PCM WAV file as if it were spoken, at its own pace, instead\n"
    "                    of an input of the sound server; the program ends once all of it has been\n"
    "                    heard and translated. Utterances are cut automatically whatever the\n"
    "                    settings' recorder mode\n"
    "  --source NAME     record this input of the sound server instead of the default one\n"
    "  --list-sources    list the inputs of the sound server and exit\n"
    "  -h, --help        show this help\n"
    "\n"
    "environment:\n"
    "  OPENAI_API_KEY    the API key, used when the settings hold none\n"
    "  OPENAI_BASE_URL   another compatible server, https://HOST[:PORT]/v1\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR\n"
    "                    certificate authorities to trust instead of the system's\n"
    "\n"
    "Exit status: 0 when stopped or done, 1 on an error that ends the run, 2 on a usage error.\n";

struct EUsage {
  std::string Message;
};

// The termination signals, waited for on a thread of their own and handed to the main thread.
std::atomic<int> GSignals{0};

void BlockTerminationSignals(sigset_t& Set) {
  sigemptyset(&Set);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGTERM);
  sigaddset(&Set, SIGUSR2);  // sent by the program to end the waiting thread
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
}

int Run(int argc, char** argv) {
  std::string settingsFile, inputFile, source;
  bool listSources = false, sourceGiven = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw EUsage{"option " + a + " expects a value"};
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << GUsage;
      return 0;
    }
    if (a == "--settings") settingsFile = value();
    else if (a.rfind("--settings=", 0) == 0) settingsFile = a.substr(11);
    else if (a == "--input") inputFile = value();
    else if (a.rfind("--input=", 0) == 0) inputFile = a.substr(8);
    else if (a == "--source") source = value(), sourceGiven = true;
    else if (a.rfind("--source=", 0) == 0) source = a.substr(9), sourceGiven = true;
    else if (a == "--list-sources") listSources = true;
    else throw EUsage{"unrecognized argument: " + a};
  }
  if (!inputFile.empty() && sourceGiven) throw EUsage{"--input and --source exclude each other"};

  if (listSources) {
    for (const auto& s : ListAudioSources())
      std::cout << s.Name << (s.IsDefault ? " (default)" : "") << (s.IsMonitor ? " (monitor)" : "")
                << "\t" << s.Description << "\n";
    return 0;
  }

  sigset_t signals;
  BlockTerminationSignals(signals);  // before any thread starts, so every thread inherits it

  TklvMainThreadQueue& queue = MainThreadQueue();
  TklvTranslatorController controller;
  if (!settingsFile.empty()) controller.SetSettingsFileName(settingsFile);
  if (const char* base = std::getenv("OPENAI_BASE_URL"); base && *base)
    controller.SetOpenAIBaseURL(base);
  if (const char* key = std::getenv("OPENAI_API_KEY")) controller.SetFallbackAPIKey(key);
  controller.OnWarning = [](const std::string& M) { std::cerr << "klv-translate: warning: " << M << "\n"; };
  controller.LoadSettings();
  if (controller.EffectiveAPIKey().empty() && controller.OpenAIHost().empty())
    throw EUsage{"no API key: put one in the settings (klv-translator's configuration page) or set "
                 "OPENAI_API_KEY"};

  controller.OnLog = [](const std::string& Line) { std::cout << Line << std::endl; };

  std::unique_ptr<TklvInputFeed> feed;
  auto& recorder = controller.AudioRecorderMCI();
  if (!inputFile.empty()) {
    feed = std::make_unique<TklvInputFeed>(inputFile);
    recorder.SetCaptureDeviceFactory([&feed] { return feed->CreateDevice(); });
  } else if (sourceGiven) {
    recorder.SetCaptureDeviceFactory([source] { return std::make_unique<TklvCaptureDevice_Pulse>(source); });
  }

  int status = 0;
  bool stopping = false;
  auto finish = [&](int Status) {
    if (stopping) return;
    stopping = true;
    status = Status;
    try {
      controller.StopListening();
    } catch (const std::exception& e) {
      std::cerr << "klv-translate: " << e.what() << "\n";
      status = 1;
    }
    queue.Quit();
  };
  // An error raised on the translator's road ends the run: nothing restarts recording after it.
  queue.SetOnError([&](std::exception_ptr Error) {
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception& e) {
      std::cerr << "klv-translate: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "klv-translate: unknown error\n";
    }
    finish(1);
  });

  std::thread signalWaiter([&] {
    int sig = 0;
    while (sigwait(&signals, &sig) == 0) {
      if (sig == SIGUSR2) return;  // the program is ending
      if (GSignals.fetch_add(1) > 0) _exit(130);  // a second Ctrl-C ends at once
      queue.Queue(&GSignals, [&] { finish(0); });
    }
  });

  // An empty translation (nothing said) is no event: the pipeline does not listen again by itself.
  // A file goes on to its end all the same, so the rest of it is heard and the run can end.
  if (feed)
    controller.OnTranslation = [&](const std::string& Text) {
      if (!Text.empty()) return;
      queue.Queue(&controller, [&] {
        if (!stopping && !recorder.Recording() && !controller.AudioPlayerMCI().Playing())
          controller.StartListening();
      });
    };

  // With a file, look every 100 ms whether all of it has been heard and nothing is pending (no
  // utterance waiting for its end, nothing playing): the recorder then waits for sound that never
  // comes.
  TklvTimer* watch = nullptr;
  if (feed) {
    controller.Settings().AudioRecorder = 1;  // cut the file into utterances
    watch = new TklvTimer();
    watch->SetInterval(100);
    watch->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
    watch->SetOnTimer([&](TObject*) {
      const bool pending = controller.AudioPlayerMCI().Playing() ||
                           (recorder.Recording() && feed->HeardSoundSinceStart(recorder.MCIOptions().LevelMin()));
      if (feed->AtEnd() && !pending) finish(0);
    });
  }

  queue.Queue(&controller, [&] {
    controller.StartListening();
    if (watch) watch->Start();
  });
  queue.Run();

  if (watch) ReleaseTimer(watch);
  queue.RemoveQueuedCalls(&GSignals);
  sigaddset(&signals, SIGUSR2);
  pthread_kill(signalWaiter.native_handle(), SIGUSR2);
  signalWaiter.join();
  return status;
}

} // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const EUsage& e) {
    std::cerr << GUsage << "\nklv-translate: error: " << e.Message << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "klv-translate: " << e.what() << "\n";
    return 1;
  }
}
