/*
 * Runs live translation: the frame source delivers audio on its own thread, and Frames passes it
 * to the current realtime session under FSessionLock. The session's events come on the main
 * thread, where translated deltas build FLine. TakeFinishedSentences cuts finished sentences off
 * FLine, and each is offered through OnTranslation and may be spoken. ReplaceSession and Release
 * hand the current session to Retire, which closes it and frees it once it has ended. Start must
 * come first: Stop, ReplaceSession and Release do nothing while FActive is false.
 */
#include "speech/klvAI_OpenAI_LiveTranslator.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/klvMainThread.h"
#include "platform/klvPlayerDevice.h"

namespace klv {

namespace {

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of the sentence end that starts at Pos (0 when there is none): ".", "!", "?", "…"
// (U+2026) and the full-width "。", "！", "？" (U+3002, U+FF01, U+FF1F), each followed by closing
// quotation marks or brackets.
std::size_t SentenceEndAt(const std::string& t, std::size_t pos) {
  static const char* const ends[] = {".", "!", "?", "\xE2\x80\xA6", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"};
  static const char* const closers[] = {"\"",           "'",        ")",           "]", "\xE2\x80\x9D",
                                        "\xE2\x80\x99", "\xC2\xBB", "\xE3\x80\x8D"};
  // The first matching end wins. The closer loop repeats until no closer matches, so several
  // closers in a row are all taken, as in `?")`, which gives 3.
  for (const char* e : ends) {
    const std::size_t n = std::strlen(e);
    if (t.compare(pos, n, e) != 0) continue;
    std::size_t end = pos + n;
    for (bool more = true; more;) {
      more = false;
      for (const char* c : closers)
        if (t.compare(end, std::strlen(c), c) == 0) {
          end += std::strlen(c);
          more = true;
        }
    }
    return end - pos;
  }
  return 0;
}

// Full-width sentence ends need no blank after them (the scripts that use them put none).
bool IsFullWidthEnd(const std::string& t, std::size_t pos) {
  return t.compare(pos, 3, "\xE3\x80\x82") == 0 || t.compare(pos, 3, "\xEF\xBC\x81") == 0 ||
         t.compare(pos, 3, "\xEF\xBC\x9F") == 0;
}

} // namespace

// cut marks the end of the last finished sentence. For "Hi. How are", the '.' at 2 is followed by
// a blank, so cut=3; the result is "Hi." and text becomes "How are". For "Hi." alone, nothing
// follows, so the result is empty and text is unchanged. In "3.5", no blank follows the dot, so it
// is no end.
std::string TakeFinishedSentences(std::string& text) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = SentenceEndAt(text, i);
    // Steps byte by byte. UTF-8 continuation bytes never equal the first byte of any end, so a
    // multi-byte character cannot produce a false match.
    if (n == 0) {
      ++i;
      continue;
    }
    const std::size_t aAfter = i + n;
    // A sentence is finished once something follows its end: a blank, or (after a full-width
    // end) the next sentence.
    if (aAfter < text.size() && (IsBlank(static_cast<unsigned char>(text[aAfter])) || IsFullWidthEnd(text, i)))
      cut = aAfter;
    // Jumps past the end and its closers, so a closer is not scanned again as text.
    i = aAfter;
  }
  std::string done = text.substr(0, cut);
  std::size_t rest = cut;
  while (rest < text.size() && IsBlank(static_cast<unsigned char>(text[rest]))) ++rest;
  text.erase(0, rest);
  return done;
}

TklvAI_OpenAI_LiveTranslator::TklvAI_OpenAI_LiveTranslator(TComponent* aOwner) : TklvAI_OpenAI_Base(aOwner) {}

// The handlers are cleared first, so the input and session teardown below call no user handler on
// an object being destroyed. Queued main-thread calls capture this, so they are removed last.
TklvAI_OpenAI_LiveTranslator::~TklvAI_OpenAI_LiveTranslator() {
  OnAudioStop = nullptr;
  OnTranslation = nullptr;
  OnError = nullptr;
  EndInput();
  FSession.reset();
  FRetired.clear();
  FPlayer.reset();
  MainThreadQueue().RemoveQueuedCalls(this);
}

void TklvAI_OpenAI_LiveTranslator::SetTextToSpeech(TklvTextToSpeech* value) {
  FTextToSpeech = value;
  // Notification then clears FTextToSpeech when the voice is destroyed.
  if (value) value->FreeNotification(this);
}

void TklvAI_OpenAI_LiveTranslator::Notification(TComponent* aComponent, TOperation operation) {
  TklvAI_OpenAI_Base::Notification(aComponent, operation);
  if (operation == TOperation::opRemove && aComponent == FTextToSpeech) FTextToSpeech = nullptr;
}

// Copies the options into the session, so later changes affect only the next session. Events go to
// the main thread because the handlers touch FLine, FSourceText and FPlayer without a lock.
std::unique_ptr<TklvOpenAIRealtimeTranslation> TklvAI_OpenAI_LiveTranslator::MakeSession() {
  auto session = std::make_unique<TklvOpenAIRealtimeTranslation>();
  session->OpenAIOptions().Assign(OpenAIOptions());
  session->Options() = FLiveOptions;
  session->Options().EventsOnMainThread = true;
  session->WebSocketOptions() = FWebSocketOptions;
  // FStarted makes OnAudioStart fire once per Start, even if the session reports ready again.
  session->OnReady = [this](TObject*) {
    if (FStarted) return;
    FStarted = true;
    if (OnAudioStart) OnAudioStart(this);
  };
  session->OnTranscriptDelta = [this](TObject*, const std::string& d) { Delta(d); };
  session->OnSourceTranscriptDelta = [this](TObject*, const std::string& d) {
    FSourceText += d;
    if (OnSourceText) OnSourceText(this, FSourceText);
  };
  session->OnAudioDelta = [this](TObject*, const std::string& pcm, int rate, int channels) {
    if (!FLiveVoice) return;
    try {
      // The player is made and opened lazily, on the first audio delta, with that delta's rate and
      // channels.
      if (!FPlayer) FPlayer = FPlayerFactory ? FPlayerFactory() : CreateSoundServerPCMStreamPlayer();
      if (!FPlayerOpen) {
        FPlayer->Open(static_cast<unsigned>(rate), static_cast<unsigned>(channels));
        FPlayerOpen = true;
      }
      FPlayer->Write(pcm);
    } catch (const std::exception& e) {
      FLiveVoice = false; // reported once, then the text goes on without the voice
      Failed(std::string("The translated speech cannot be played: ") + e.what(), false);
    }
  };
  session->OnServiceError = [this](TObject*, const TklvOpenAIRealtimeError& e) { Failed(e.Message, false); };
  session->OnReconnecting = [this](TObject*, int, const std::string& why) {
    Failed("Live translation interrupted (" + why + "); connecting again", false);
  };
  session->OnAudioDropped = [this](TObject*, int ms) {
    Failed(std::to_string(ms) + " ms of speech could not be sent while the service was unreachable", false);
  };
  // Only the current session keeps this handler; Retire replaces it. The unfinished line is
  // flushed as a last translation, and a non-empty error makes the end fatal.
  session->OnClosed = [this](TObject*, const std::string&, const std::string& error) {
    if (!FActive) return;
    EndInput();
    if (!FLine.empty()) Finish(FLine);
    FLine.clear();
    FActive = false;
    if (!error.empty()) Failed(error, true);
    if (OnAudioStop) OnAudioStop(this);
  };
  return session;
}

void TklvAI_OpenAI_LiveTranslator::Start() {
  if (FActive) return;
  FLine.clear();
  FSourceText.clear();
  FStarted = false;
  FPlayerOpen = false;

  {
    std::lock_guard<std::mutex> lock(FSessionLock);
    // Assigned under the lock because Frames reads FSession on the input's thread.
    FSession = MakeSession();
  }
  FSource = FFrameSourceFactory ? FFrameSourceFactory() : CreateSoundServerFrameSource();
  FActive = true;
  try {
    FSession->Start();
    FSource->Start(
        TklvOpenAIRealtimeTranslation::SampleRate, 100, [this](const int16_t* s, std::size_t n) { Frames(s, n); },
        [this](const std::string& message) {
          // The input reports its failure on its own thread, so the handling moves to the main
          // thread. The FActive check covers a Stop or Release that ran in the meantime.
          MainThreadQueue().Queue(this, [this, message] {
            if (!FActive) return;
            Failed("The audio input stopped: " + message, true);
            Stop();
          });
        });
  } catch (...) {
    // Undoes the partial start so that Start may be called again, then rethrows.
    FActive = false;
    EndInput();
    std::lock_guard<std::mutex> lock(FSessionLock);
    FSession.reset();
    throw;
  }
}

void TklvAI_OpenAI_LiveTranslator::ReplaceSession() {
  if (!FActive) return;
  std::unique_ptr<TklvOpenAIRealtimeTranslation> fresh = MakeSession();
  // Started before the swap: if Start throws, FSession still holds the old session, which goes on.
  fresh->Start();
  std::unique_ptr<TklvOpenAIRealtimeTranslation> old;
  {
    std::lock_guard<std::mutex> lock(FSessionLock);
    old = std::exchange(FSession, std::move(fresh));
  }
  Retire(std::move(old));
}

void TklvAI_OpenAI_LiveTranslator::Release() {
  if (!FActive) return;
  EndInput();
  // FActive is cleared before Retire, so the retired session's end is no longer taken as this
  // run's end.
  if (FPlayer) FPlayer->Stop();
  FActive = false;
  std::unique_ptr<TklvOpenAIRealtimeTranslation> old;
  {
    std::lock_guard<std::mutex> lock(FSessionLock);
    old = std::move(FSession);
  }
  Retire(std::move(old));
  if (OnAudioStop) OnAudioStop(this);
}

// OnTranscriptDelta and the other text handlers stay attached, so late translations still arrive.
// The erase is queued so the session is not destroyed inside its own event.
void TklvAI_OpenAI_LiveTranslator::Retire(std::unique_ptr<TklvOpenAIRealtimeTranslation> session) {
  if (!session) return;
  TklvOpenAIRealtimeTranslation* s = session.get();
  s->OnReady = nullptr;
  s->OnReconnecting = nullptr;
  s->OnAudioDropped = nullptr;
  // Freed later: not from inside its own event.
  s->OnClosed = [this, s](TObject*, const std::string&, const std::string&) {
    MainThreadQueue().Queue(this, [this, s] { std::erase_if(FRetired, [s](const auto& r) { return r.get() == s; }); });
  };
  // Stored before Close, so the queued erase always finds it.
  FRetired.push_back(std::move(session));
  s->Close();
}

void TklvAI_OpenAI_LiveTranslator::Frames(const int16_t* samples, std::size_t count) {
  // Runs on the input's thread: the session takes audio from any thread.
  const bool speaking = FMuteInputWhileSpeaking && FPlayer && FPlayerOpen && FPlayer->Playing();
  std::lock_guard<std::mutex> lock(FSessionLock);
  if (!FSession) return;
  if (speaking) {
    const std::vector<int16_t> silence(count, 0);
    FSession->AppendAudio(silence.data(), count);
  } else {
    FSession->AppendAudio(samples, count);
  }
}

// With FLine "Good" and a delta " morning. How", Finish gets "Good morning." and
// OnTranslationSoFar gets "How".
void TklvAI_OpenAI_LiveTranslator::Delta(const std::string& aDelta) {
  FLine += aDelta;
  const std::string done = TakeFinishedSentences(FLine);
  if (!done.empty()) Finish(done);
  if (OnTranslationSoFar) OnTranslationSoFar(this, FLine);
}

void TklvAI_OpenAI_LiveTranslator::Finish(const std::string& aText) {
  std::string text = aText;
  bool accept = !text.empty();
  if (OnTranslation) OnTranslation(this, text, accept);
  // Clearing the source transcript lets the next sentence's transcript start empty. The voice
  // speaks only without the live voice, so a sentence is not heard twice.
  FSourceText.clear();
  if (accept && FTextToSpeech && !FLiveVoice) FTextToSpeech->TextToSpeech(text);
}

void TklvAI_OpenAI_LiveTranslator::Failed(const std::string& aMessage, bool aFatal) {
  if (OnError) OnError(this, aMessage, aFatal);
}

void TklvAI_OpenAI_LiveTranslator::EndInput() {
  if (FSource) {
    FSource->Stop();
  }
}

bool TklvAI_OpenAI_LiveTranslator::InputFinished() const { return FSource && FSource->Finished(); }

void TklvAI_OpenAI_LiveTranslator::Stop() {
  // FActive stays true until the session's OnClosed arrives and does the ending.
  if (!FActive) return;
  EndInput();
  if (FPlayer) FPlayer->Stop();
  // The session says goodbye; OnClosed reports the end (and the unfinished line) when it comes.
  FSession->Close();
}

} // namespace klv
