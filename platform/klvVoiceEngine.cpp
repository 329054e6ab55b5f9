#include "platform/klvVoiceEngine.h"

#include <libspeechd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace klv {

namespace {

std::mutex GFactoryLock;
TklvVoiceEngineFactory GFactory;

// The service's notices arrive on the library's own thread through plain function pointers, so
// they are collected here by client and message number for the waiting Speak. They are never
// freed: a conversation that the service left hanging may still end while the process exits.
struct TNotices {
  std::mutex Lock;
  std::condition_variable Arrived;
  std::set<std::pair<size_t, size_t>> Finished;
};
TNotices& Notices() {
  static TNotices* notices = new TNotices;
  return *notices;
}

void OnSpeechEnd(size_t messageId, size_t clientId, SPDNotificationType) {
  TNotices& n = Notices();
  {
    std::lock_guard<std::mutex> lock(n.Lock);
    n.Finished.insert({clientId, messageId});
  }
  n.Arrived.notify_all();
}

// "unix_socket:/path" or "inet_socket:host[:port]".
SPDConnectionAddress ParseAddress(const std::string& aAddress, std::string& host, std::string& path) {
  SPDConnectionAddress address{};
  const std::string unixPrefix = "unix_socket:", inetPrefix = "inet_socket:";
  if (aAddress.rfind(unixPrefix, 0) == 0) {
    address.method = SPD_METHOD_UNIX_SOCKET;
    path = aAddress.substr(unixPrefix.size());
    address.unix_socket_name = path.data();
  } else if (aAddress.rfind(inetPrefix, 0) == 0) {
    address.method = SPD_METHOD_INET_SOCKET;
    host = aAddress.substr(inetPrefix.size());
    address.inet_socket_port = 6560;
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
      address.inet_socket_port = std::atoi(host.c_str() + colon + 1);
      host.erase(colon);
    }
    address.inet_socket_host = host.data();
  } else {
    throw EklvVoiceError("The speech service address \"" + aAddress +
                         "\" is neither unix_socket:PATH nor inet_socket:HOST[:PORT]");
  }
  return address;
}

} // namespace

void SetDefaultVoiceEngineFactory(TklvVoiceEngineFactory factory) {
  std::lock_guard<std::mutex> lock(GFactoryLock);
  GFactory = std::move(factory);
}

std::unique_ptr<IklvVoiceEngine> CreateDefaultVoiceEngine() {
  TklvVoiceEngineFactory factory;
  {
    std::lock_guard<std::mutex> lock(GFactoryLock);
    factory = GFactory;
  }
  if (factory)
    if (auto engine = factory()) return engine;
  return std::make_unique<TklvVoiceEngine_SpeechDispatcher>();
}

TklvVoiceEngine_SpeechDispatcher::TklvVoiceEngine_SpeechDispatcher(std::string address)
    : FAddress(std::move(address)) {}

std::chrono::milliseconds TklvVoiceEngine_SpeechDispatcher::SpeakTimeout(const std::string& text) {
  // Voices speak about 15 characters a second at the default rate; allow ten times that per byte,
  // plus the time a service needs to start its synthesizer.
  return std::chrono::milliseconds(5000 + 150 * static_cast<long long>(text.size()));
}

namespace {

// One whole conversation with the service: connect, say, wait for the end of speech. Its calls
// wait for the service's answers without a time limit of their own, so it runs on a thread of its
// own (see Speak).
void SpeakOnConnection(const std::string& aAddress, const std::string& aText, const std::atomic<bool>& cancelled) {
  std::string host, path;
  SPDConnectionAddress address{};
  if (!aAddress.empty()) address = ParseAddress(aAddress, host, path);
  char* reason = nullptr;
  SPDConnection* connection = spd_open2("klv", "speech", nullptr, SPD_MODE_THREADED,
                                        aAddress.empty() ? nullptr : &address, aAddress.empty() ? 1 : 0, &reason);
  if (!connection) {
    const std::string why = reason ? reason : "no reason given";
    std::free(reason);
    throw EklvVoiceError("The speech service is not available: " + why);
  }
  std::free(reason);
  // Closing ends the library's thread, so no notice for this connection comes afterwards and its
  // entries can go.
  int client = -1, message = -1;
  struct TCloser {
    SPDConnection* Connection;
    const int& Client;
    const int& Message;
    ~TCloser() {
      spd_close(Connection);
      std::lock_guard<std::mutex> lock(Notices().Lock);
      Notices().Finished.erase({static_cast<size_t>(Client), static_cast<size_t>(Message)});
    }
  } closer{connection, client, message};

  connection->callback_end = OnSpeechEnd;
  connection->callback_cancel = OnSpeechEnd;
  if (spd_set_notification_on(connection, SPD_END) != 0 || spd_set_notification_on(connection, SPD_CANCEL) != 0)
    throw EklvVoiceError("The speech service refused to report the end of speech");
  client = spd_get_client_id(connection);
  message = spd_say(connection, SPD_MESSAGE, aText.c_str());
  if (message < 0 || client < 0) throw EklvVoiceError("The speech service refused the text");

  const auto key = std::make_pair(static_cast<size_t>(client), static_cast<size_t>(message));
  const auto bound = TklvVoiceEngine_SpeechDispatcher::SpeakTimeout(aText);
  std::unique_lock<std::mutex> lock(Notices().Lock);
  const bool ended =
      Notices().Arrived.wait_for(lock, bound, [&] { return Notices().Finished.count(key) != 0 || cancelled.load(); });
  lock.unlock();
  if (cancelled.load()) {
    spd_cancel(connection);
    return;
  }
  if (!ended) {
    spd_cancel(connection);
    throw EklvVoiceError("The speech service did not finish speaking within " + std::to_string(bound.count() / 1000) +
                         " s; is the audio output working?");
  }
}

} // namespace

void TklvVoiceEngine_SpeechDispatcher::Speak(const std::string& text) {
  if (text.empty()) return;
  // A service that is busy or stuck (a synthesizer without a working audio path) may never answer
  // a command, and the library then waits for ever. The conversation therefore runs on a thread of
  // its own and the caller waits a bounded time for it; a thread the service keeps waiting ends
  // when the service answers or with the process.
  struct TRun {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    std::exception_ptr Error;
  };
  auto run = std::make_shared<TRun>();
  std::thread([run, address = FAddress, text, cancelled = FCancelled] {
    std::exception_ptr error;
    try {
      SpeakOnConnection(address, text, *cancelled);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(run->Lock);
      run->Error = error;
      run->Finished = true;
    }
    run->Done.notify_all();
  }).detach();
  // The conversation's own bound, plus time to connect and to cancel.
  const auto bound = SpeakTimeout(text) + std::chrono::seconds(3);
  std::unique_lock<std::mutex> lock(run->Lock);
  if (!run->Done.wait_for(lock, bound, [&] { return run->Finished; }))
    throw EklvVoiceError("The speech service did not answer within " + std::to_string(bound.count() / 1000) +
                         " s; is it running, and is the audio output working?");
  if (run->Error) std::rethrow_exception(run->Error);
}

void TklvVoiceEngine_SpeechDispatcher::Cancel() {
  {
    // Under the notices' lock, so that a waiting conversation cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(Notices().Lock);
    FCancelled->store(true);
  }
  Notices().Arrived.notify_all();
}

} // namespace klv
