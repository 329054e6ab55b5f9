// The four layers of the OpenAI client: request primitives, endpoint operations, string-based
// convenience methods and typed methods.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/klvStrUtils.h"
#include "json/klvJSON.h"
#include "net/klvNet_MultipartFormData.h"
#include "openai/klvHTTP_API_OpenAI.h"

namespace klv {

// The platform's default input, present when the program links the platform's capture devices
// (as the speech components do); the OpenAI client itself does not, so that its programs do not
// load the sound server's libraries.
std::unique_ptr<IklvCaptureDevice> CreateDefaultCaptureDevice() __attribute__((weak));

namespace {

// Members of a multipart description that name files to upload. "mask" is a file as well: the
// service expects the mask of an image edit as an image, not as its path.
bool IsFileMember(const std::string& aName) { return aName == "image" || aName == "file" || aName == "mask"; }

// Builds a JSON text from members given as (name, value): every value a string literal.
std::string JSONObjectOfStrings(std::initializer_list<std::pair<const char*, std::string>> aMembers) {
  TklvJSON doc;
  for (const auto& [name, value] : aMembers) doc.AddPair(name, OpenAIJSONStringLiteral(value));
  return doc.Text();
}

// Parses a reply's JSON text into the typed object T. Every method of the typed layer at the end
// of the file turns raw reply text into its result through this one helper.
template <class T> std::unique_ptr<T> Reply(const std::string& aText) { return TklvOpenAIClass::Create<T>(aText); }

// One event of a streamed reply, read from its data: the event's "type" (the event's name when
// the data holds none) and the members that carry text.
class TStreamEvent : public TklvOpenAIClass {
public:
  // Read must run before the fallback, because Read is what fills FType through DoRead. For
  // example, data that holds no "type" member in an event named "error" yields Type() == "error".
  explicit TStreamEvent(const TklvSSEEvent& aEvent) {
    Read(aEvent.Data);
    if (FType.empty()) FType = aEvent.Event;
  }
  const std::string& Type() const { return FType; }
  const std::string& Delta() const { return FDelta; }
  const std::string& Text() const { return FText; }
  // The JSON text of the "response" object of the Responses endpoint's events.
  const std::string& Response() const { return FResponse; }

protected:
  // Called from Read on the event's data. "response" is kept as JSON text rather than as a string,
  // so CreateResponseStream can later parse it as a whole typed reply.
  void DoRead() override {
    FType = GetJSONString("type");
    FDelta = GetJSONString("delta");
    FText = GetJSONString("text");
    FResponse = GetJSONObjectText("response");
  }

private:
  // Type, incremental text, full text and nested response object of one event; each is set only
  // from the event's data, apart from the FType fallback in the constructor.
  std::string FType, FDelta, FText, FResponse;
};

// A failure the service reports inside the stream reaches the caller as an error reply does.
[[noreturn]] void RaiseStreamError(TklvIdHTTP& aSender, const TklvSSEEvent& aEvent) {
  // Uses the reply code and status text of the streaming request with the event's data as the
  // error content. A failure reported mid-stream therefore reaches callers as the same exception
  // type a failed HTTP reply raises. Being [[noreturn]], it stops the callback at the throw.
  throw EIdHTTPProtocolException(aSender.ResponseCode(), aSender.Response().ResponseText(), aEvent.Data);
}

} // namespace

// ------------------------------------------------------------------------------------------
// TklvHTTP_API_OpenAI_Base

TklvHTTP_API_OpenAI_Base::TklvHTTP_API_OpenAI_Base(TComponent* aOwner)
    : TklvHTTPAPI_client(aOwner), FOpenAIOptions(std::make_unique<TklvHTTPOpenAI_Options>()) {}

// Releases the options object that the constructor allocated and this client owns.
TklvHTTP_API_OpenAI_Base::~TklvHTTP_API_OpenAI_Base() = default;

std::string TklvHTTP_API_OpenAI_Base::GetBaseURL() { return OpenAIOptions().Scheme() + "://" + OpenAIOptions().Host(); }

void TklvHTTP_API_OpenAI_Base::UpdateLogSettings() {
  // Both values are taken whenever either changed, so a new file name applies at once too.
  // Nothing is written while they stay the same, so calls from several threads do not race.
  const auto& log = OpenAIOptions().LogOptions();
  if (FLog == log.Enabled() && FLogFileName == log.FileName()) return;
  FLogFileName = log.FileName();
  FLog = log.Enabled();
}

// The query is cut off before the suffix test, so "…/audio/transcriptions?x=1" still counts as a
// transcription. Translations never keep the connection. Transcriptions and responses keep it if
// either the OpenAI options or the client's own setting asks for it. Every other path follows only
// the client's setting.
bool TklvHTTP_API_OpenAI_Base::KeepsConnection(const std::string& aURL) const {
  std::string path = aURL.substr(0, aURL.find('?'));
  auto endsWith = [&](const char* aEnd) {
    const std::string end(aEnd);
    // The size check comes first, because path.size() - end.size() on a shorter path would wrap
    // around as an unsigned value.
    return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
  };
  // Checked first, so a translation path is refused before the keep-alive rules below are looked
  // at.
  if (endsWith("/audio/translations")) return false;
  if (endsWith("/audio/transcriptions") || endsWith("/responses"))
    return OpenAIOptions().KeepConnections() || KeepConnections();
  return KeepConnections();
}

// The query is appended unchanged after "?" and only when non-empty: ("/files", "") gives base +
// "/files", while ("/files", "limit=2") gives base + "/files?limit=2". Callers must pass an
// already encoded query.
std::string TklvHTTP_API_OpenAI_Base::MakeURL(const std::string& aPath, const std::string& aQuery) {
  std::string url = GetBaseURL() + aPath;
  if (!aQuery.empty()) url += "?" + aQuery;
  return url;
}

// The bearer key is always sent and the organization header only when one is configured. The JSON
// content type is added only for JSON bodies; multipart and bodiless requests get no content type
// from here.
void TklvHTTP_API_OpenAI_Base::MakeHeaders(TStringList& headers, bool aJSONBody) const {
  headers.Add("Authorization: Bearer " + OpenAIOptions().ApiKey());
  if (!OpenAIOptions().Organization().empty()) headers.Add("OpenAI-Organization: " + OpenAIOptions().Organization());
  if (aJSONBody) headers.Add("Content-Type: application/json");
}

// Every request primitive follows the same order: refresh the log settings, build the headers,
// build the URL, then call the inherited HTTP verb. Each returns the reply body as text.
std::string TklvHTTP_API_OpenAI_Base::DoGetRequest(const std::string& aPath, const std::string& aQuery) {
  UpdateLogSettings();
  TStringList headers;
  MakeHeaders(headers, false);
  return Get(MakeURL(aPath, aQuery), &headers);
}

// The body goes out as given with a JSON content type. The null last argument means no multipart
// stream is used.
std::string TklvHTTP_API_OpenAI_Base::DoPostRequest(const std::string& aPath, const std::string& aBody,
                                                    const std::string& aQuery) {
  UpdateLogSettings();
  TStringList headers;
  MakeHeaders(headers, true);
  return Post(MakeURL(aPath, aQuery), aBody, &headers, nullptr);
}

// aForm is a JSON object that describes the form. Its parts are placed in the stream, and the
// string body is left empty so that only the stream is sent.
std::string TklvHTTP_API_OpenAI_Base::DoPostMultipartRequest(const std::string& aPath, const std::string& aForm,
                                                             const std::string& aQuery) {
  UpdateLogSettings();
  TStringList headers;
  MakeHeaders(headers, false);
  TIdMultiPartFormDataStream stream;
  AddFormParts(aForm, stream);
  return Post(MakeURL(aPath, aQuery), std::string(), &headers, &stream);
}

// Turns the JSON form description into parts. List members become one field per element named
// "name[]". Members named image, file or mask are sent as files read from the path they hold, and
// all others become plain fields. For example
// {"model":"m","file":"/tmp/a.wav","include":["x","y"]} gives field model=m, a file part read from
// /tmp/a.wav, and fields include[]=x and include[]=y.
void TklvHTTP_API_OpenAI_Base::AddFormParts(const std::string& aForm, TIdMultiPartFormDataStream& aStream) {
  TklvJSON form;
  form.Read(aForm);
  // The form is built completely (files checked) before anything is sent; a file that cannot
  // be opened fails here, outside the HTTP call.
  for (const auto& item : form) {
    const std::string name(item->Name());
    // A list member is fully handled here; continue skips the single-value handling below.
    if (item->JSONType() == TklvJSONtype::klvJSONList) {
      for (const auto& element : *item->NestedJSON())
        aStream.AddFormField(name + "[]", UnescapeJSONString(element->AsString()));
      continue;
    }
    // The member's text is unescaped, so the field or file path carries the raw characters and not
    // their JSON escapes.
    const std::string value = UnescapeJSONString(item->AsString());
    if (IsFileMember(name)) aStream.AddFile(name, value);
    else aStream.AddFormField(name, value);
  }
}

// No query is ever passed for streamed requests. aOnEvent runs once per event. The streaming
// callers treat a non-empty returned text as a complete, non-streamed reply.
std::string TklvHTTP_API_OpenAI_Base::DoPostRequestSSE(const std::string& aPath, const std::string& aBody,
                                                       const TklvHTTPSSEEventEvent& aOnEvent) {
  UpdateLogSettings();
  TStringList headers;
  MakeHeaders(headers, true);
  return PostSSE(MakeURL(aPath, {}), aBody, &headers, nullptr, aOnEvent);
}

// The multipart counterpart of DoPostRequestSSE: same headers as DoPostMultipartRequest, with
// events delivered to aOnEvent.
std::string TklvHTTP_API_OpenAI_Base::DoPostMultipartRequestSSE(const std::string& aPath, const std::string& aForm,
                                                                const TklvHTTPSSEEventEvent& aOnEvent) {
  UpdateLogSettings();
  TStringList headers;
  MakeHeaders(headers, false);
  TIdMultiPartFormDataStream stream;
  AddFormParts(aForm, stream);
  return PostSSE(MakeURL(aPath, {}), std::string(), &headers, &stream, aOnEvent);
}

// DELETE carries no body, hence the empty string.
std::string TklvHTTP_API_OpenAI_Base::DoDeleteRequest(const std::string& aPath, const std::string& aQuery) {
  UpdateLogSettings();
  TStringList headers;
  MakeHeaders(headers, false);
  return Delete(MakeURL(aPath, aQuery), &headers, std::string());
}

// ------------------------------------------------------------------------------------------
// TklvHTTP_API_OpenAI_Base_Methods

std::string TklvHTTP_API_OpenAI_Base_Methods::GetBaseURL() {
  return TklvHTTP_API_OpenAI_Base::GetBaseURL() + OpenAIOptions().BasePath();
}

// Ids are placed into paths, so they are percent-encoded. "." and ".." are special-cased above
// that, so "/files/.." cannot step back to the parent path.
std::string TklvHTTP_API_OpenAI_Base_Methods::EncodePathSegment(const std::string& aId) {
  // "." and ".." would be taken as dot segments: their dots are encoded too.
  if (aId == "." || aId == "..") return aId == "." ? "%2E" : "%2E%2E";
  return PercentEncode(aId);
}

std::string TklvHTTP_API_OpenAI_Base_Methods::TemporaryFileName(const std::string& aName) {
  // The recording is speech: it goes where no other user can read it or plant a link in its
  // place. A new folder of our own (mkdtemp: mode 0700, a name nobody can guess) holds it.
  std::string base;
  // XDG_RUNTIME_DIR is used only if it is set, non-empty and names an existing directory.
  // Otherwise TMPDIR is used if set and non-empty, else /tmp.
  struct stat st {};
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && ::stat(run, &st) == 0 && S_ISDIR(st.st_mode))
    base = run;
  else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) base = tmp;
  else base = "/tmp";
  // base is never empty at this point, so back() is valid. "/tmp" becomes "/tmp/", which yields
  // "/tmp/klv-recording-XXXXXX".
  if (base.back() != '/') base += '/';
  std::string folder = base + "klv-recording-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
  if (!::mkdtemp(folder.data()))
    throw EFOpenError("Cannot create a folder for the recording in \"" + base + "\". " + std::strerror(errno));
  const std::string file = folder + "/" + aName;
  // O_EXCL with O_NOFOLLOW makes creation fail if the name already exists or is a symbolic link.
  // The file is created empty with mode 0600 and closed at once; only its name is handed on, and
  // the recorder writes to it by name.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is saved before rmdir, which may overwrite it. The error message then reports why open
    // failed.
    const int error = errno;
    ::rmdir(folder.c_str());
    throw EFOpenError("Cannot create file \"" + file + "\". " + std::strerror(error));
  }
  ::close(fd);
  // The caller now owns both the file and its private folder. TRecordedFile's destructor removes
  // them when the file is temporary.
  return file;
}

// Only temporary recordings are deleted; files named by the caller stay. The parent removed is the
// folder made by TemporaryFileName, since the name was built as folder + "/" + file name.
TklvHTTP_API_OpenAI_Base_Methods::TRecordedFile::~TRecordedFile() {
  if (!FTemporary) return;
  ::unlink(FFileName.c_str());
  const auto slash = FFileName.rfind('/');
  if (slash != std::string::npos) ::rmdir(FFileName.substr(0, slash).c_str());
}

void TklvHTTP_API_OpenAI_Base_Methods::DoRecordAudio(const std::string& aFileName, unsigned aMilliseconds) {
  // An injected factory is used first. Next comes the weakly linked default, whose address is
  // non-null only when a capture library is linked in. With neither, there is no device.
  std::unique_ptr<IklvCaptureDevice> device = FCaptureDeviceFactory        ? FCaptureDeviceFactory()
                                              : CreateDefaultCaptureDevice ? CreateDefaultCaptureDevice()
                                                                           : nullptr;
  if (!device) throw Exception("MCI error");
  // The closer is declared after device, so it is destroyed first: Close runs on every exit,
  // including each throw below, while the device still exists.
  struct TCloser {
    IklvCaptureDevice& Device;
    ~TCloser() { Device.Close(); }
  } closer{*device};
  // Each step's Exception is replaced by a fixed message. Only the failure of Record suggests a
  // missing microphone.
  try {
    device->Open();
  } catch (const Exception&) {
    throw Exception("MCI error");
  }
  try {
    device->Record(aMilliseconds);
  } catch (const Exception&) {
    throw Exception("MCI error. No microphone connected to the computer?");
  }
  try {
    device->SaveToFile(aFileName);
  } catch (const Exception&) {
    throw Exception("MCI error");
  }
}

// An empty aFileName selects a new private temporary file; otherwise the caller's file is recorded
// into. The returned object must outlive the upload of the file, because destroying a temporary
// one deletes it.
std::unique_ptr<TklvHTTP_API_OpenAI_Base_Methods::TRecordedFile> TklvHTTP_API_OpenAI_Base_Methods::RecordAudioFile(
    const std::string& aFileName, const char* aTemporaryName, unsigned aMilliseconds) {
  std::error_code ec;
  if (aFileName.empty()) {
    // A new, empty, private file: it counts as created once the recording wrote into it.
    auto file = std::make_unique<TRecordedFile>(TemporaryFileName(aTemporaryName), true);
    // The temporary file already exists empty before recording, so its size, not its existence,
    // shows whether anything was written.
    DoRecordAudio(file->FileName(), aMilliseconds);
    const auto size = std::filesystem::file_size(file->FileName(), ec);
    if (ec || size == 0) throw Exception("The audio file has not been created.");
    return file;
  }
  // A file left from an earlier recording must not pass for this one.
  std::filesystem::remove(aFileName, ec);
  DoRecordAudio(aFileName, aMilliseconds);
  if (!std::filesystem::exists(aFileName, ec)) throw Exception("The audio file has not been created.");
  // Marked as not temporary, so the caller's file is kept after use.
  return std::make_unique<TRecordedFile>(aFileName, false);
}

// The endpoint layer maps each operation to a path and HTTP verb. Ids always pass through
// EncodePathSegment; e.g. DoRetrieveFileContent("file-1") sends GET to base +
// "/files/file-1/content".
std::string TklvHTTP_API_OpenAI_Base_Methods::DoGetModels() { return DoGetRequest("/models"); }
std::string TklvHTTP_API_OpenAI_Base_Methods::DoGetModel(const std::string& aModel) {
  return DoGetRequest("/models/" + EncodePathSegment(aModel));
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateCompletion(const std::string& aBody) {
  return DoPostRequest("/completions", aBody);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateChatCompletion(const std::string& aBody) {
  return DoPostRequest("/chat/completions", aBody);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateEdit(const std::string& aBody) {
  return DoPostRequest("/edits", aBody);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateImage(const std::string& aBody) {
  return DoPostRequest("/images/generations", aBody);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateImageEdit(const std::string& aForm) {
  return DoPostMultipartRequest("/images/edits", aForm);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateImageVariation(const std::string& aForm) {
  return DoPostMultipartRequest("/images/variations", aForm);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateEmbeddings(const std::string& aBody) {
  return DoPostRequest("/embeddings", aBody);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateTranscription(const std::string& aForm) {
  return DoPostMultipartRequest("/audio/transcriptions", aForm);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateTranslation(const std::string& aForm) {
  return DoPostMultipartRequest("/audio/translations", aForm);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoListFiles() { return DoGetRequest("/files"); }
std::string TklvHTTP_API_OpenAI_Base_Methods::DoUploadFile(const std::string& aForm) {
  return DoPostMultipartRequest("/files", aForm);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoDeleteFile(const std::string& aFileId) {
  return DoDeleteRequest("/files/" + EncodePathSegment(aFileId));
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoRetrieveFile(const std::string& aFileId) {
  return DoGetRequest("/files/" + EncodePathSegment(aFileId));
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoRetrieveFileContent(const std::string& aFileId) {
  return DoGetRequest("/files/" + EncodePathSegment(aFileId) + "/content");
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateFineTune(const std::string& aBody) {
  return DoPostRequest("/fine-tunes", aBody);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoListFineTunes() { return DoGetRequest("/fine-tunes"); }
std::string TklvHTTP_API_OpenAI_Base_Methods::DoRetrieveFineTune(const std::string& aFineTuneId) {
  return DoGetRequest("/fine-tunes/" + EncodePathSegment(aFineTuneId));
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCancelFineTune(const std::string& aFineTuneId) {
  // Cancelling is a POST with an empty body, still sent with the JSON content type.
  return DoPostRequest("/fine-tunes/" + EncodePathSegment(aFineTuneId) + "/cancel", std::string());
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoListFineTuneEvents(const std::string& aFineTuneId) {
  return DoGetRequest("/fine-tunes/" + EncodePathSegment(aFineTuneId) + "/events");
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoDeleteFineTuneModel(const std::string& aModel) {
  return DoDeleteRequest("/models/" + EncodePathSegment(aModel));
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateModeration(const std::string& aBody) {
  return DoPostRequest("/moderations", aBody);
}
// Streamed transcription: the same multipart form as DoCreateTranscription, with events passed to
// aOnEvent.
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateTranscriptionStream(const std::string& aForm,
                                                                          const TklvHTTPSSEEventEvent& aOnEvent) {
  return DoPostMultipartRequestSSE("/audio/transcriptions", aForm, aOnEvent);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateResponse(const std::string& aBody) {
  return DoPostRequest("/responses", aBody);
}
std::string TklvHTTP_API_OpenAI_Base_Methods::DoCreateResponseStream(const std::string& aBody,
                                                                     const TklvHTTPSSEEventEvent& aOnEvent) {
  return DoPostRequestSSE("/responses", aBody, aOnEvent);
}

// ------------------------------------------------------------------------------------------
// TklvHTTP_API_OpenAI_Base_Methods_Basic

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_GetModels() { return DoGetModels(); }

// The string layer returns raw reply text and builds request bodies from plain arguments.
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_GetModel(const std::string& aModel) { return DoGetModel(aModel); }

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateCompletion(const std::string& aModel,
                                                                      const std::string& aPrompt) {
  // For example, ("m", "Hi") gives an object with a model member "m" and a prompt member "Hi".
  return DoCreateCompletion(JSONObjectOfStrings({{"model", aModel}, {"prompt", aPrompt}}));
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateChatCompletion(const std::string& aModel,
                                                                          const std::string& aMessage,
                                                                          const std::string& aRole) {
  TklvJSON doc;
  doc.AddPair("model", OpenAIJSONStringLiteral(aModel));
  // The messages array holds exactly one message, built from aRole and aMessage.
  doc.AddArray("messages", "[" + OpenAIChatMessageText(aRole, aMessage) + "]");
  return DoCreateChatCompletion(doc.Text());
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateEdit(const std::string& aModel,
                                                                const std::string& aInstruction,
                                                                const std::string& aInput) {
  TklvJSON doc;
  doc.AddPair("model", OpenAIJSONStringLiteral(aModel));
  doc.AddPair("instruction", OpenAIJSONStringLiteral(aInstruction));
  // The input member is omitted, not sent as empty, when no input is given.
  if (!aInput.empty()) doc.AddPair("input", OpenAIJSONStringLiteral(aInput));
  return DoCreateEdit(doc.Text());
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateModeration(const std::string& aInput) {
  return DoCreateModeration(JSONObjectOfStrings({{"input", aInput}}));
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateImage(const std::string& aPrompt) {
  return DoCreateImage(JSONObjectOfStrings({{"prompt", aPrompt}}));
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateImageEdit(const std::string& aImage,
                                                                     const std::string& aPrompt) {
  // aImage is a path. Because "image" is a file member, AddFormParts uploads that file's contents.
  return DoCreateImageEdit(JSONObjectOfStrings({{"image", aImage}, {"prompt", aPrompt}}));
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateImageVariations(const std::string& aImage) {
  return DoCreateImageVariation(JSONObjectOfStrings({{"image", aImage}}));
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateEmbeddings(const std::string& aModel,
                                                                      const std::string& aInput) {
  return DoCreateEmbeddings(JSONObjectOfStrings({{"model", aModel}, {"input", aInput}}));
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranslationFromFile(const std::string& aModel,
                                                                               const std::string& aFilename) {
  // The file member holds a path that AddFormParts sends as a file part; model goes as a plain
  // field.
  return DoCreateTranslation(JSONObjectOfStrings({{"file", aFilename}, {"model", aModel}}));
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranslation(const std::string& aModel, unsigned aTime) {
  // Records into a new temporary file. `file` lives until the function returns, so the upload
  // reads it before the destructor deletes it and its folder.
  const auto file = RecordAudioFile({}, "klvTranslation.wav", aTime);
  return _CreateTranslationFromFile(aModel, file->FileName());
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranscriptionFromFile(const std::string& aModel,
                                                                                 const std::string& aFilename) {
  return DoCreateTranscription(JSONObjectOfStrings({{"file", aFilename}, {"model", aModel}}));
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranscription(const std::string& aModel, unsigned aTime) {
  const auto file = RecordAudioFile({}, "klvTranscription.wav", aTime);
  return _CreateTranscriptionFromFile(aModel, file->FileName());
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_ListFiles() { return DoListFiles(); }

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_UploadFile(const std::string& aFilename,
                                                                const std::string& aPurpose) {
  // purpose travels as a plain form field next to the uploaded file.
  return DoUploadFile(JSONObjectOfStrings({{"file", aFilename}, {"purpose", aPurpose}}));
}

std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_DeleteFile(const std::string& aFileId) {
  return DoDeleteFile(aFileId);
}
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_RetrieveFile(const std::string& aFileId) {
  return DoRetrieveFile(aFileId);
}
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_RetrieveFileContent(const std::string& aFileId) {
  return DoRetrieveFileContent(aFileId);
}
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateFineTune(const std::string& aTrainingFile) {
  return DoCreateFineTune(JSONObjectOfStrings({{"training_file", aTrainingFile}}));
}
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_ListFineTunes() { return DoListFineTunes(); }
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_RetrieveFineTune(const std::string& aFineTuneId) {
  return DoRetrieveFineTune(aFineTuneId);
}
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CancelFineTune(const std::string& aFineTuneId) {
  return DoCancelFineTune(aFineTuneId);
}
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_ListFineTuneEvents(const std::string& aFineTuneId) {
  return DoListFineTuneEvents(aFineTuneId);
}
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_DeleteFineTuneModel(const std::string& aModel) {
  return DoDeleteFineTuneModel(aModel);
}
std::string TklvHTTP_API_OpenAI_Base_Methods_Basic::_CreateResponse(const std::string& aModel,
                                                                    const std::string& aInstructions,
                                                                    const std::string& aInput) {
  // The typed request object builds the body, with model, instructions and input set from the
  // arguments.
  TklvOpenAIClass_Request_Response request;
  request.SetModel(aModel);
  request.SetInstructions(aInstructions);
  request.SetInput(aInput);
  return DoCreateResponse(request.AsString());
}

// ------------------------------------------------------------------------------------------
// TklvHTTP_API_OpenAI

std::unique_ptr<TklvOpenAIClass_Response_Models> TklvHTTP_API_OpenAI::GetModels() {
  // The typed layer parses each raw reply with Reply into the matching response class.
  // RetrieveFileContent is the only method in it that returns raw text.
  return Reply<TklvOpenAIClass_Response_Models>(DoGetModels());
}
std::unique_ptr<TklvOpenAI_Response_Model_Class> TklvHTTP_API_OpenAI::GetModel(const std::string& aModel) {
  return Reply<TklvOpenAI_Response_Model_Class>(DoGetModel(aModel));
}
std::unique_ptr<TklvOpenAIClass_Response_Completion> TklvHTTP_API_OpenAI::CreateCompletion(
    TklvOpenAIClass_Request_Completion& aRequest) {
  return Reply<TklvOpenAIClass_Response_Completion>(DoCreateCompletion(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_ChatCompletion> TklvHTTP_API_OpenAI::CreateChatCompletion(
    TklvOpenAIClass_Request_ChatCompletion& aRequest) {
  return Reply<TklvOpenAIClass_Response_ChatCompletion>(DoCreateChatCompletion(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Edit> TklvHTTP_API_OpenAI::CreateEdit(TklvOpenAIClass_Request_Edit& aRequest) {
  return Reply<TklvOpenAIClass_Response_Edit>(DoCreateEdit(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Moderation> TklvHTTP_API_OpenAI::CreateModeration(
    TklvOpenAIClass_Request_Moderation& aRequest) {
  return Reply<TklvOpenAIClass_Response_Moderation>(DoCreateModeration(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Image> TklvHTTP_API_OpenAI::CreateImage(
    TklvOpenAIClass_Request_Image& aRequest) {
  return Reply<TklvOpenAIClass_Response_Image>(DoCreateImage(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Image_Edit> TklvHTTP_API_OpenAI::CreateImageEdit(
    TklvOpenAIClass_Request_Image_Edit& aRequest) {
  return Reply<TklvOpenAIClass_Response_Image_Edit>(DoCreateImageEdit(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Image_Variation> TklvHTTP_API_OpenAI::CreateImageVariation(
    TklvOpenAIClass_Request_Image_Variation& aRequest) {
  return Reply<TklvOpenAIClass_Response_Image_Variation>(DoCreateImageVariation(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Embeddings> TklvHTTP_API_OpenAI::CreateEmbeddings(
    TklvOpenAIClass_Request_Embeddings& aRequest) {
  return Reply<TklvOpenAIClass_Response_Embeddings>(DoCreateEmbeddings(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Translation> TklvHTTP_API_OpenAI::CreateTranslationFromFile(
    TklvOpenAIClass_Request_Translation& aRequest) {
  return Reply<TklvOpenAIClass_Response_Translation>(DoCreateTranslation(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Translation> TklvHTTP_API_OpenAI::CreateTranslation(
    TklvOpenAIClass_Request_Translation& aRequest, unsigned aTime) {
  // An empty filename in the request records into a temporary file; otherwise it records into the
  // named file after removing any older copy. The request is then changed to name the recorded
  // file, and is used to build the upload.
  const auto file = RecordAudioFile(aRequest.Filename(), "klvTranslation.wav", aTime);
  aRequest.SetFilename(file->FileName());
  return CreateTranslationFromFile(aRequest);
}
std::unique_ptr<TklvOpenAIClass_Response_Transcription> TklvHTTP_API_OpenAI::CreateTranscriptionFromFile(
    TklvOpenAIClass_Request_Transcription& aRequest) {
  // A request already marked for streaming takes the stream path without a delta callback.
  if (aRequest.Stream()) return CreateTranscriptionStream(aRequest, {});
  return Reply<TklvOpenAIClass_Response_Transcription>(DoCreateTranscription(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Transcription> TklvHTTP_API_OpenAI::CreateTranscriptionStream(
    TklvOpenAIClass_Request_Transcription& aRequest, const TklvOpenAIDeltaEvent& aOnDelta) {
  // This changes the caller's request object, not a copy.
  aRequest.SetStream(true);
  std::string pieces;
  std::unique_ptr<TklvOpenAIClass_Response_Transcription> done;
  // Delta events are gathered into pieces and forwarded when non-empty. The done event is parsed
  // as a whole reply, and an error event throws from inside the callback and ends the stream.
  const std::string other =
      DoCreateTranscriptionStream(aRequest.AsString(), [&](TklvIdHTTP& sender, const TklvSSEEvent& aEvent, bool&) {
        const TStreamEvent event(aEvent);
        if (event.Type() == "transcript.text.delta") {
          pieces += event.Delta();
          if (aOnDelta && !event.Delta().empty()) aOnDelta(event.Delta());
        } else if (event.Type() == "transcript.text.done") {
          done = Reply<TklvOpenAIClass_Response_Transcription>(aEvent.Data);
        } else if (event.Type() == "error") {
          RaiseStreamError(sender, aEvent);
        }
      });
  // A non-empty return means the service answered with a complete body instead of events. Its text
  // is passed to aOnDelta once, so the callback sees the text in either case.
  if (!other.empty()) {
    auto reply = Reply<TklvOpenAIClass_Response_Transcription>(other);
    if (aOnDelta && !reply->Text().empty()) aOnDelta(reply->Text());
    return reply;
  }
  // The done reply is preferred unless its text is empty while deltas carried text. For example,
  // done with "" and pieces "Hello" produces a reply built from {"text":"Hello"}. With no done
  // event and no deltas, the built reply has empty text.
  if (done && (!done->Text().empty() || pieces.empty())) return done;
  return Reply<TklvOpenAIClass_Response_Transcription>("{\"text\":" + OpenAIJSONStringLiteral(pieces) + "}");
}
std::unique_ptr<TklvOpenAIClass_Response_Transcription> TklvHTTP_API_OpenAI::CreateTranscription(
    TklvOpenAIClass_Request_Transcription& aRequest, unsigned aTime) {
  const auto file = RecordAudioFile(aRequest.Filename(), "klvTranscription.wav", aTime);
  aRequest.SetFilename(file->FileName());
  return CreateTranscriptionFromFile(aRequest);
}
std::unique_ptr<TklvOpenAIClass_Response_Files> TklvHTTP_API_OpenAI::ListFiles() {
  return Reply<TklvOpenAIClass_Response_Files>(DoListFiles());
}
std::unique_ptr<TklvOpenAIClass_Response_File> TklvHTTP_API_OpenAI::UploadFile(
    TklvOpenAIClass_Request_UploadFile& aRequest) {
  return Reply<TklvOpenAIClass_Response_File>(DoUploadFile(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Delete> TklvHTTP_API_OpenAI::DeleteFile(const std::string& aFileId) {
  return Reply<TklvOpenAIClass_Response_Delete>(DoDeleteFile(aFileId));
}
std::unique_ptr<TklvOpenAIClass_Response_File> TklvHTTP_API_OpenAI::RetrieveFile(const std::string& aFileId) {
  return Reply<TklvOpenAIClass_Response_File>(DoRetrieveFile(aFileId));
}
std::string TklvHTTP_API_OpenAI::RetrieveFileContent(const std::string& aFileId) {
  return DoRetrieveFileContent(aFileId);
}
std::unique_ptr<TklvOpenAIClass_Response_FineTune> TklvHTTP_API_OpenAI::CreateFineTune(
    TklvOpenAIClass_Request_FineTune& aRequest) {
  return Reply<TklvOpenAIClass_Response_FineTune>(DoCreateFineTune(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_FineTunes> TklvHTTP_API_OpenAI::ListFineTunes() {
  return Reply<TklvOpenAIClass_Response_FineTunes>(DoListFineTunes());
}
std::unique_ptr<TklvOpenAIClass_Response_FineTune> TklvHTTP_API_OpenAI::RetrieveFineTune(
    const std::string& aFineTuneId) {
  return Reply<TklvOpenAIClass_Response_FineTune>(DoRetrieveFineTune(aFineTuneId));
}
std::unique_ptr<TklvOpenAIClass_Response_FineTune> TklvHTTP_API_OpenAI::CancelFineTune(const std::string& aFineTuneId) {
  return Reply<TklvOpenAIClass_Response_FineTune>(DoCancelFineTune(aFineTuneId));
}
std::unique_ptr<TklvOpenAIClass_Response_FineTune_Events> TklvHTTP_API_OpenAI::ListFineTuneEvents(
    const std::string& aFineTuneId) {
  return Reply<TklvOpenAIClass_Response_FineTune_Events>(DoListFineTuneEvents(aFineTuneId));
}
std::unique_ptr<TklvOpenAIClass_Response_Delete> TklvHTTP_API_OpenAI::DeleteFineTuneModel(const std::string& aModel) {
  return Reply<TklvOpenAIClass_Response_Delete>(DoDeleteFineTuneModel(aModel));
}
std::unique_ptr<TklvOpenAIClass_Response_Response> TklvHTTP_API_OpenAI::CreateResponse(
    TklvOpenAIClass_Request_Response& aRequest) {
  // A request marked for streaming takes the stream path without a delta callback.
  if (aRequest.Stream()) return CreateResponseStream(aRequest, {});
  return Reply<TklvOpenAIClass_Response_Response>(DoCreateResponse(aRequest.AsString()));
}
std::unique_ptr<TklvOpenAIClass_Response_Response> TklvHTTP_API_OpenAI::CreateResponseStream(
    TklvOpenAIClass_Request_Response& aRequest, const TklvOpenAIDeltaEvent& aOnDelta) {
  aRequest.SetStream(true);
  // pieces gathers deltas, doneText joins the text of every done event, and last keeps the JSON
  // text of the final response object. done records whether any done event arrived.
  std::string pieces, doneText, last;
  bool done = false;
  const std::string other =
      DoCreateResponseStream(aRequest.AsString(), [&](TklvIdHTTP& sender, const TklvSSEEvent& aEvent, bool&) {
        const TStreamEvent event(aEvent);
        if (event.Type() == "response.output_text.delta") {
          pieces += event.Delta();
          if (aOnDelta && !event.Delta().empty()) aOnDelta(event.Delta());
        } else if (event.Type() == "response.output_text.done") {
          doneText += event.Text();
          done = true;
        } else if (event.Type() == "response.completed" || event.Type() == "response.incomplete") {
          // A later completed or incomplete event replaces an earlier one; only the last response
          // object is kept.
          last = event.Response();
        } else if (event.Type() == "response.failed" || event.Type() == "error") {
          // Both a failed response and a stream error raise the same exception as an HTTP error
          // reply.
          RaiseStreamError(sender, aEvent);
        }
      });
  // A complete non-streamed body is returned as it is, after its output text has been passed once
  // to aOnDelta.
  if (!other.empty()) {
    auto reply = Reply<TklvOpenAIClass_Response_Response>(other);
    if (aOnDelta && !reply->OutputText().empty()) aOnDelta(reply->OutputText());
    return reply;
  }
  // The final response object is parsed first; it is returned unchanged whenever it already
  // carries output text or nothing was streamed.
  auto reply = Reply<TklvOpenAIClass_Response_Response>(last);
  // Texts from done events are whole parts, so they win over the joined deltas whenever at least
  // one done event arrived.
  const std::string& streamed = done ? doneText : pieces;
  if (!reply->OutputText().empty() || streamed.empty()) return reply;
  // The streamed text as the response's output, beside what the final event said of it.
  TklvJSON doc;
  // Without a final response event, an empty object is used, so a reply can still be built around
  // the streamed text.
  doc.Read(last.empty() ? std::string("{}") : last);
  const std::string output =
      "[{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":" +
      OpenAIJSONStringLiteral(streamed) + "}]}]";
  // An existing "output" list is overwritten by the one assistant message; otherwise the member is
  // added. For example, {"id":"r","output":[]} with streamed "Hi" becomes an output of one message
  // whose output_text is "Hi".
  if (auto node = doc.GetNode("output"); node && node->JSONType() == TklvJSONtype::klvJSONList)
    node->JSONObject()->Read(output);
  else doc.AddArray("output", output);
  return Reply<TklvOpenAIClass_Response_Response>(doc.Text());
}
// The model comes from the options' translation model and the instructions from the target
// language. Streaming lets aOnDelta receive text as it arrives, while the return value is the
// whole output text.
std::string TklvHTTP_API_OpenAI::TranslateText(const std::string& aText, const std::string& aTargetLanguage,
                                               const TklvOpenAIDeltaEvent& aOnDelta) {
  TklvOpenAIClass_Request_Response request;
  request.SetInstructions(OpenAITranslationInstructions(aTargetLanguage));
  // Empty input returns an empty string without sending any request or calling aOnDelta.
  if (aText.empty()) return {};
  request.SetModel(OpenAIOptions().TranslationModel());
  request.SetInput(aText);
  return CreateResponseStream(request, aOnDelta)->OutputText();
}

} // namespace klv
