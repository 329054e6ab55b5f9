// Client of the OpenAI REST API: options, the four client layers (request primitives, endpoint
// operations, string-based convenience methods, typed methods) and the request and reply
// classes that write and read themselves as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/klvClasses.h"
#include "http/klvHTTP_API.h"
#include "platform/klvCaptureDevice.h"

namespace klv {

class TklvJSON;

// Declares a read-write property Name()/SetName() over the private field FName.
#define KLV_OPENAI_PROPERTY(Type, Name, Default)         \
public:                                                  \
  const Type& Name() const { return F##Name; }           \
  void Set##Name(const Type& Value) { F##Name = Value; } \
                                                         \
private:                                                 \
  Type F##Name = Default;

// Declares a read-write property Name()/SetName() over the field FName of the options class's
// values struct, which Assign copies whole.
#define KLV_OPENAI_OPTION(Type, Name)          \
public:                                        \
  const Type& Name() const { return F##Name; } \
  void Set##Name(const Type& Value) { F##Name = Value; }

// Declares a read-only property Name() over the protected field FName (filled by DoRead).
#define KLV_OPENAI_READONLY(Type, Name)        \
public:                                        \
  const Type& Name() const { return F##Name; } \
                                               \
protected:                                     \
  Type F##Name{};

// Declares a nested reply object Name() that exists from the first read of the property on, so
// that reading it never yields nothing; DoRead fills it when the reply holds the member.
#define KLV_OPENAI_NESTED(Type, Name)                 \
public:                                               \
  Type& Name() const {                                \
    if (!F##Name) F##Name = std::make_unique<Type>(); \
    return *F##Name;                                  \
  }                                                   \
                                                      \
private:                                              \
  mutable std::unique_ptr<Type> F##Name;

using TklvArrayOfString = std::vector<std::string>;
using TklvArrayOfDouble = std::vector<double>;

// ------------------------------------------------------------------------------------------
// Options

// The values of TklvHTTPOpenAILog_Options, copied whole by its Assign: a field added here is
// copied too.
struct TklvHTTPOpenAILog_Options_Values {
  bool FEnabled = false;
  std::string FFileName;
};

class TklvHTTPOpenAILog_Options : public TPersistent, private TklvHTTPOpenAILog_Options_Values {
public:
  void Assign(const TPersistent& source) override;

  // Write the raw HTTP traffic of each call to FileName.
  KLV_OPENAI_OPTION(bool, Enabled)
  KLV_OPENAI_OPTION(std::string, FileName)
};

// The values of TklvHTTPOpenAI_Options (the log options through their own Assign), copied whole
// by its Assign: a field added here is copied too.
struct TklvHTTPOpenAI_Options_Values {
  std::string FApiKey;
  std::string FOrganization;
  std::string FHost = "api.openai.com";
  std::string FScheme = "https";
  std::string FBasePath = "/v1";
  std::string FTranslationModel = "gpt-6-luna";
  bool FKeepConnections = true;
  TklvAssigned<TklvHTTPOpenAILog_Options> FLogOptions;
};

class TklvHTTPOpenAI_Options : public TPersistent, private TklvHTTPOpenAI_Options_Values {
public:
  void Assign(const TPersistent& source) override;

  // Secret key sent as the bearer token.
  KLV_OPENAI_OPTION(std::string, ApiKey)
  // Organisation identifier, sent only when not empty.
  KLV_OPENAI_OPTION(std::string, Organization)
  // Host (optionally with ":port") of the API (by default "api.openai.com"); the base address
  // is Scheme + "://" + Host + BasePath.
  KLV_OPENAI_OPTION(std::string, Host)
  // "https" (the default), or "http" for a server on this machine (the realtime session then
  // uses "ws").
  KLV_OPENAI_OPTION(std::string, Scheme)
  // The path the endpoints' paths follow: "/v1" (the default), or a server's prefix before it
  // ("/openai/v1"); no "/" at the end.
  KLV_OPENAI_OPTION(std::string, BasePath)
  // Model of TranslateText; by default the service's small model for cost-sensitive work in
  // large volumes ("gpt-6-luna").
  KLV_OPENAI_OPTION(std::string, TranslationModel)
  // The calls of the transcriptions and responses endpoints (transcribing, streamed or not, and
  // translating text) share a connection kept open between them, with its TLS session resumed,
  // so an utterance's requests skip the connection's round trips. The translations endpoint
  // always opens a new connection per call; other endpoints keep theirs only with the client's
  // KeepConnections. On by default.
  KLV_OPENAI_OPTION(bool, KeepConnections)

public:
  TklvHTTPOpenAILog_Options& LogOptions() { return *FLogOptions; }
  const TklvHTTPOpenAILog_Options& LogOptions() const { return *FLogOptions; }
  void SetLogOptions(const TklvHTTPOpenAILog_Options& value) { FLogOptions->Assign(value); }
};

// ------------------------------------------------------------------------------------------
// Request and reply objects

// Base of every request and reply: a JSON document that a reply reads itself from (Read, then
// DoRead) and a request writes itself into (DoWrite, then the document's text).
class TklvOpenAIClass : public TObject {
public:
  TklvOpenAIClass();
  ~TklvOpenAIClass() override;

  // Creates an object of class T and reads aJSON into it.
  template <class T> static std::unique_ptr<T> Create(const std::string& aJSON) {
    auto result = std::make_unique<T>();
    result->Read(aJSON);
    return result;
  }

  // Parses aJSON into the document and fills the fields from it. A text that is not a JSON
  // object leaves the document empty and every field at its default.
  void Read(const std::string& aJSON);
  // Adds the fields to the document and returns its text. The document is kept between calls:
  // members written before are updated, never removed.
  std::string AsString();

protected:
  virtual void DoRead() {}
  virtual void DoWrite() {}

  TklvJSON& JSON();

  // Readers of the first top-level member of the given name; missing members give false, 0
  // or empty text. Strings have their escape sequences resolved.
  bool GetJSONBoolean(const std::string& aName);
  int32_t GetJSONInteger(const std::string& aName);
  int64_t GetJSONInt64(const std::string& aName);
  double GetJSONDouble(const std::string& aName);
  std::string GetJSONString(const std::string& aName);
  // The JSON text of an object member, or empty when the member is missing or not an object.
  std::string GetJSONObjectText(const std::string& aName);
  // The JSON texts of the elements of an array member (empty when missing).
  std::vector<std::string> GetJSONArrayTexts(const std::string& aName);
  TklvArrayOfDouble GetJSONDoubleArray(const std::string& aName);

  template <class T> void ReadArray(const std::string& aName, std::vector<std::unique_ptr<T>>& aArray) {
    aArray.clear();
    for (const auto& text : GetJSONArrayTexts(aName)) aArray.push_back(Create<T>(text));
  }
  template <class T> void ReadObject(const std::string& aName, std::unique_ptr<T>& aObject) {
    const std::string text = GetJSONObjectText(aName);
    if (!text.empty()) aObject = Create<T>(text);
  }

  // Writers: add or update one member.
  void WriteString(const std::string& aName, const std::string& aValue);
  void WriteInteger(const std::string& aName, int32_t aValue);
  void WriteInt64(const std::string& aName, int64_t aValue);
  void WriteDouble(const std::string& aName, double aValue);
  void WriteBoolean(const std::string& aName, bool aValue);
  // aValue is ready-made JSON (an object or array text) inserted unchanged.
  void WriteRaw(const std::string& aName, const std::string& aValue);
  void WriteStringArray(const std::string& aName, const TklvArrayOfString& aValue);
  void WriteDoubleArray(const std::string& aName, const TklvArrayOfDouble& aValue);
  // aText is the JSON text of an array.
  void WriteArrayText(const std::string& aName, const std::string& aText);

private:
  std::unique_ptr<TklvJSON> FJSON;
};

// The text of a JSON string literal holding aText escaped: the quotation marks included.
std::string OpenAIJSONStringLiteral(const std::string& aText);
// The JSON text of one chat message as the chat endpoint takes it: "role", then "content".
std::string OpenAIChatMessageText(const std::string& aRole, const std::string& aContent);

// A reply that lists objects: "data" (one element object per array element) and "object".
template <class TItem> class TklvOpenAIClass_Response_List : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::vector<std::unique_ptr<TItem>>, Data)
  KLV_OPENAI_READONLY(std::string, _Object)
protected:
  void DoRead() override {
    ReadArray("data", FData);
    F_Object = GetJSONString("object");
  }
};

// ---- Audio ----

// The members that translation and transcription requests share; every one is text and is
// written only when not empty.
class TklvOpenAIClass_Request_Audio : public TklvOpenAIClass {
  KLV_OPENAI_PROPERTY(std::string, Filename, {})
  KLV_OPENAI_PROPERTY(std::string, Model, {})
  KLV_OPENAI_PROPERTY(std::string, Prompt, {})
  KLV_OPENAI_PROPERTY(std::string, ResponseFormat, {})
  KLV_OPENAI_PROPERTY(std::string, Temperature, {})
protected:
  // Writes "model", "prompt", "file", then "language" when aLanguage is not empty, then
  // "temperature" and "response_format".
  void WriteAudio(const std::string& aLanguage);
};

class TklvOpenAIClass_Request_Translation : public TklvOpenAIClass_Request_Audio {
protected:
  void DoWrite() override;
};

// The members of the audio request, then "languages" and "keywords" (each when not empty; arrays,
// sent in the form as repeated "languages[]" and "keywords[]" fields) and "stream" (only when on).
// Language is the single language the older models take; the newer ones take Languages, the
// languages that may be spoken. With Stream on the text comes as events while it is transcribed
// (see TklvHTTP_API_OpenAI::CreateTranscriptionStream).
class TklvOpenAIClass_Request_Transcription : public TklvOpenAIClass_Request_Audio {
  KLV_OPENAI_PROPERTY(std::string, Language, {})
  KLV_OPENAI_PROPERTY(TklvArrayOfString, Languages, {})
  // Words and names the audio may hold, to be spelled as given.
  KLV_OPENAI_PROPERTY(TklvArrayOfString, Keywords, {})
  KLV_OPENAI_PROPERTY(bool, Stream, false)
protected:
  void DoWrite() override;
};

// Text of an audio reply, as UTF-8 (invalid sequences replaced by U+FFFD). HasText tells whether
// the reply held the "text" string at all: one that is not the endpoint's JSON (an HTML page of a
// proxy, say) has none, where an empty "text" is a reply of nothing said.
class TklvOpenAIClass_Response_Audio : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, Text)
  KLV_OPENAI_READONLY(bool, HasText)
protected:
  void DoRead() override;
};

class TklvOpenAIClass_Response_Translation : public TklvOpenAIClass_Response_Audio {};
class TklvOpenAIClass_Response_Transcription : public TklvOpenAIClass_Response_Audio {};

// ---- Models ----

class TklvOpenAIClass_Response_Model_Permission : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(bool, AllowCreateEngine)
  KLV_OPENAI_READONLY(bool, AllowFineTuning)
  KLV_OPENAI_READONLY(bool, AllowLogprobs)
  KLV_OPENAI_READONLY(bool, AllowSampling)
  KLV_OPENAI_READONLY(bool, AllowSearchIndices)
  KLV_OPENAI_READONLY(bool, AllowView)
  KLV_OPENAI_READONLY(int32_t, Created)
  KLV_OPENAI_READONLY(std::string, Id)
  KLV_OPENAI_READONLY(bool, IsBlocking)
  KLV_OPENAI_READONLY(std::string, _Object)
  KLV_OPENAI_READONLY(std::string, Organization)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_Model_Permission =
    std::vector<std::unique_ptr<TklvOpenAIClass_Response_Model_Permission>>;

class TklvOpenAIClass_Response_Model_Data : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(int32_t, Created)
  KLV_OPENAI_READONLY(std::string, Id)
  KLV_OPENAI_READONLY(std::string, _Object)
  KLV_OPENAI_READONLY(std::string, OwnedBy)
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_Model_Permission, Permission)
  KLV_OPENAI_READONLY(std::string, Root)
  // The day the service shuts the model down, "YYYY-MM-DD" as sent; empty when none is announced.
  KLV_OPENAI_READONLY(std::string, ShutdownDate)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_Model_Data = std::vector<std::unique_ptr<TklvOpenAIClass_Response_Model_Data>>;

class TklvOpenAI_Response_Model_Class : public TklvOpenAIClass_Response_Model_Data {};

class TklvOpenAIClass_Response_Models : public TklvOpenAIClass_Response_List<TklvOpenAIClass_Response_Model_Data> {};

// ---- Completions ----

// The members that completions and chat completions requests share.
class TklvOpenAIClass_Request_Completion_Base : public TklvOpenAIClass {
  KLV_OPENAI_PROPERTY(std::string, Model, {})
  KLV_OPENAI_PROPERTY(double, Temperature, 1.0)
  KLV_OPENAI_PROPERTY(double, Top_p, 1.0)
  KLV_OPENAI_PROPERTY(int32_t, N, 1)
  KLV_OPENAI_PROPERTY(bool, Stream, false)
  KLV_OPENAI_PROPERTY(TklvArrayOfString, Stop, {})
  KLV_OPENAI_PROPERTY(int32_t, MaxTokens, 0)
  KLV_OPENAI_PROPERTY(double, Presence_penalty, 0)
  KLV_OPENAI_PROPERTY(double, Frequency_penalty, 0)
  // The text of a JSON object mapping token identifiers to bias values; sent as that object.
  KLV_OPENAI_PROPERTY(std::string, Logit_bias, {})
  KLV_OPENAI_PROPERTY(std::string, User, {})
protected:
  // Writes the shared members in their order ("model" always, the others when set);
  // aAfterModel adds the members that follow "model" (the prompt or the messages).
  void WriteCompletion(const std::function<void()>& aAfterModel);
};

class TklvOpenAIClass_Request_Completion : public TklvOpenAIClass_Request_Completion_Base {
  KLV_OPENAI_PROPERTY(std::string, Prompt, {})
  KLV_OPENAI_PROPERTY(int32_t, BestOf, 1)
protected:
  void DoWrite() override;
};

class TklvOpenAIClass_Response_Completion_Choices : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, FinishReason)
  KLV_OPENAI_READONLY(int32_t, _Index)
  KLV_OPENAI_READONLY(std::string, Text)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_Completion_Choices =
    std::vector<std::unique_ptr<TklvOpenAIClass_Response_Completion_Choices>>;

class TklvOpenAIClass_Response_Completion_Usage : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(int32_t, CompletionTokens)
  KLV_OPENAI_READONLY(int32_t, PromptTokens)
  KLV_OPENAI_READONLY(int32_t, TotalTokens)
protected:
  void DoRead() override;
};

class TklvOpenAIClass_Response_Completion : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_Completion_Choices, Choices)
  KLV_OPENAI_READONLY(int32_t, Created)
  KLV_OPENAI_READONLY(std::string, Id)
  KLV_OPENAI_READONLY(std::string, Model)
  KLV_OPENAI_READONLY(std::string, _Object)
public:
  // Present only when the reply holds "usage".
  TklvOpenAIClass_Response_Completion_Usage* Usage() const { return FUsage.get(); }

protected:
  void DoRead() override;

private:
  std::unique_ptr<TklvOpenAIClass_Response_Completion_Usage> FUsage;
};

// ---- Chat completions ----

class TklvOpenAIClass_Request_Completion_Message : public TklvOpenAIClass {
  KLV_OPENAI_PROPERTY(std::string, Role, "user")
  KLV_OPENAI_PROPERTY(std::string, Content, {})
  KLV_OPENAI_PROPERTY(std::string, Name, {})
protected:
  void DoWrite() override;
};
using TklvOpenAIArray_Request_Completion_Message =
    std::vector<std::unique_ptr<TklvOpenAIClass_Request_Completion_Message>>;

class TklvOpenAIClass_Request_ChatCompletion : public TklvOpenAIClass_Request_Completion_Base {
public:
  // The messages, owned by the request.
  TklvOpenAIArray_Request_Completion_Message& Messages() { return FMessages; }
  const TklvOpenAIArray_Request_Completion_Message& Messages() const { return FMessages; }
  // Appends a message and returns it.
  TklvOpenAIClass_Request_Completion_Message& AddMessage(const std::string& aRole, const std::string& aContent);

protected:
  void DoWrite() override;

private:
  TklvOpenAIArray_Request_Completion_Message FMessages;
};

class TklvOpenAIClass_Response_ChatCompletion_Choices_Message : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, Role)
  KLV_OPENAI_READONLY(std::string, Content)
protected:
  void DoRead() override;
};

class TklvOpenAIClass_Response_ChatCompletion_Choices : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, FinishReason)
  KLV_OPENAI_READONLY(int32_t, _Index)
  KLV_OPENAI_NESTED(TklvOpenAIClass_Response_ChatCompletion_Choices_Message, _Message)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_ChatCompletion_Choices =
    std::vector<std::unique_ptr<TklvOpenAIClass_Response_ChatCompletion_Choices>>;

class TklvOpenAIClass_Response_ChatCompletion_Usage : public TklvOpenAIClass_Response_Completion_Usage {};

class TklvOpenAIClass_Response_ChatCompletion : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_ChatCompletion_Choices, Choices)
  KLV_OPENAI_READONLY(int32_t, Created)
  KLV_OPENAI_READONLY(std::string, Id)
  KLV_OPENAI_READONLY(std::string, _Object)
  KLV_OPENAI_NESTED(TklvOpenAIClass_Response_ChatCompletion_Usage, Usage)
protected:
  void DoRead() override;
};

// ---- Edits ----

class TklvOpenAIClass_Request_Edit : public TklvOpenAIClass {
  KLV_OPENAI_PROPERTY(std::string, Model, {})
  KLV_OPENAI_PROPERTY(std::string, Input, {})
  KLV_OPENAI_PROPERTY(std::string, Instruction, {})
  KLV_OPENAI_PROPERTY(int32_t, N, 1)
  KLV_OPENAI_PROPERTY(double, Temperature, 1.0)
  KLV_OPENAI_PROPERTY(double, TopP, 1.0)
protected:
  void DoWrite() override;
};

class TklvOpenAIClass_Response_Edit_Choices : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(int32_t, _Index)
  KLV_OPENAI_READONLY(std::string, Text)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_Edit_Choices = std::vector<std::unique_ptr<TklvOpenAIClass_Response_Edit_Choices>>;

class TklvOpenAIClass_Response_Edit_Usage : public TklvOpenAIClass_Response_Completion_Usage {};

class TklvOpenAIClass_Response_Edit : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_Edit_Choices, Choices)
  KLV_OPENAI_READONLY(int32_t, Created)
  KLV_OPENAI_READONLY(std::string, _Object)
  KLV_OPENAI_NESTED(TklvOpenAIClass_Response_Edit_Usage, Usage)
protected:
  void DoRead() override;
};

// ---- Moderations ----

class TklvOpenAIClass_Request_Moderation : public TklvOpenAIClass {
  KLV_OPENAI_PROPERTY(std::string, Model, {})
  KLV_OPENAI_PROPERTY(std::string, Input, {})
protected:
  void DoWrite() override;
};

// The seven moderation categories, each as a T: flags (Categories) or scores (CategoryScores).
template <class T> class TklvOpenAIClass_Response_Moderation_Results_Values : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(T, Hate)
  KLV_OPENAI_READONLY(T, HateThreatening)
  KLV_OPENAI_READONLY(T, SelfHarm)
  KLV_OPENAI_READONLY(T, Sexual)
  KLV_OPENAI_READONLY(T, SexualMinors)
  KLV_OPENAI_READONLY(T, Violence)
  KLV_OPENAI_READONLY(T, ViolenceGraphic)
protected:
  void DoRead() override;
};

class TklvOpenAIClass_Response_Moderation_Results_Categories
    : public TklvOpenAIClass_Response_Moderation_Results_Values<bool> {};
class TklvOpenAIClass_Response_Moderation_Results_CategoryScores
    : public TklvOpenAIClass_Response_Moderation_Results_Values<double> {};

class TklvOpenAIClass_Response_Moderation_Results : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(bool, Flagged)
  KLV_OPENAI_NESTED(TklvOpenAIClass_Response_Moderation_Results_Categories, Categories)
  KLV_OPENAI_NESTED(TklvOpenAIClass_Response_Moderation_Results_CategoryScores, CategoryScores)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_Moderation_Results =
    std::vector<std::unique_ptr<TklvOpenAIClass_Response_Moderation_Results>>;

class TklvOpenAIClass_Response_Moderation : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, Id)
  KLV_OPENAI_READONLY(std::string, Model)
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_Moderation_Results, Results)
protected:
  void DoRead() override;
};

// ---- Images ----

class TklvOpenAIClass_Request_Image_Base : public TklvOpenAIClass {
  KLV_OPENAI_PROPERTY(int32_t, N, 1)
  KLV_OPENAI_PROPERTY(std::string, ResponseFormat, "url")
  KLV_OPENAI_PROPERTY(std::string, Size, {})
  KLV_OPENAI_PROPERTY(std::string, User, {})
protected:
  void DoWrite() override;
  // Writes "n", "response_format" and "size" (the members every image request shares).
  void WriteCommon();
};

class TklvOpenAIClass_Request_Image : public TklvOpenAIClass_Request_Image_Base {
  KLV_OPENAI_PROPERTY(std::string, Prompt, {})
protected:
  void DoWrite() override;
};

class TklvOpenAIClass_Request_Image_Edit : public TklvOpenAIClass_Request_Image {
  // Paths of the image and of the optional mask; both travel as file parts.
  KLV_OPENAI_PROPERTY(std::string, Image, {})
  KLV_OPENAI_PROPERTY(std::string, Mask, {})
protected:
  void DoWrite() override;
};

class TklvOpenAIClass_Request_Image_Variation : public TklvOpenAIClass_Request_Image_Base {
  KLV_OPENAI_PROPERTY(std::string, Image, {})
protected:
  void DoWrite() override;
};

class TklvOpenAIClass_Response_Image_Data : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, Url)
  KLV_OPENAI_READONLY(std::string, B64_json)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_Image_Data = std::vector<std::unique_ptr<TklvOpenAIClass_Response_Image_Data>>;

class TklvOpenAIClass_Response_Image : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(int64_t, Created)
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_Image_Data, Data)
protected:
  void DoRead() override;
};
class TklvOpenAIClass_Response_Image_Edit : public TklvOpenAIClass_Response_Image {};
class TklvOpenAIClass_Response_Image_Variation : public TklvOpenAIClass_Response_Image {};

// ---- Embeddings ----

// Carries the members of an image generation request too ("n" and "response_format" are
// therefore sent unless N is 0 and ResponseFormat empty).
class TklvOpenAIClass_Request_Embeddings : public TklvOpenAIClass_Request_Image {
  KLV_OPENAI_PROPERTY(std::string, Model, {})
  KLV_OPENAI_PROPERTY(std::string, Input, {})
  KLV_OPENAI_PROPERTY(std::string, User, {})
protected:
  void DoWrite() override;
};

class TklvOpenAIClass_Response_Embeddings_Data : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(TklvArrayOfDouble, Embedding)
  KLV_OPENAI_READONLY(int32_t, _Index)
  KLV_OPENAI_READONLY(std::string, _Object)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_Embeddings_Data = std::vector<std::unique_ptr<TklvOpenAIClass_Response_Embeddings_Data>>;

class TklvOpenAIClass_Response_Embeddings_Usage : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(int32_t, PromptTokens)
  KLV_OPENAI_READONLY(int32_t, TotalTokens)
protected:
  void DoRead() override;
};

class TklvOpenAIClass_Response_Embeddings : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_Embeddings_Data, Data)
  KLV_OPENAI_READONLY(std::string, Model)
  KLV_OPENAI_READONLY(std::string, _Object)
  KLV_OPENAI_NESTED(TklvOpenAIClass_Response_Embeddings_Usage, Usage)
protected:
  void DoRead() override;
};

// ---- Responses ----

// A request of the Responses endpoint with one user message of text: "model", "instructions"
// (when not empty), "input" as [{"type":"message","role":"user","content":[{"type":"input_text",
// "text":Input}]}], "store" and "stream" (only when on). The input travels as data of its own,
// apart from the instructions.
class TklvOpenAIClass_Request_Response : public TklvOpenAIClass {
  KLV_OPENAI_PROPERTY(std::string, Model, {})
  KLV_OPENAI_PROPERTY(std::string, Instructions, {})
  KLV_OPENAI_PROPERTY(std::string, Input, {})
  // Whether the service keeps the response for later retrieval; off, so that the texts sent are
  // not kept there.
  KLV_OPENAI_PROPERTY(bool, Store, false)
  KLV_OPENAI_PROPERTY(bool, Stream, false)
protected:
  void DoWrite() override;
};

class TklvOpenAIClass_Response_Response_Content : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, Type)
  KLV_OPENAI_READONLY(std::string, Text)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_Response_Content =
    std::vector<std::unique_ptr<TklvOpenAIClass_Response_Response_Content>>;

// One item of a response's output ("message" items hold the text).
class TklvOpenAIClass_Response_Response_Output : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, Type)
  KLV_OPENAI_READONLY(std::string, Role)
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_Response_Content, Content)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_Response_Output = std::vector<std::unique_ptr<TklvOpenAIClass_Response_Response_Output>>;

class TklvOpenAIClass_Response_Response : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, Id)
  KLV_OPENAI_READONLY(std::string, Model)
  KLV_OPENAI_READONLY(std::string, _Object)
  // "completed", "incomplete" (cut short, for example at the token limit), ...
  KLV_OPENAI_READONLY(std::string, Status)
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_Response_Output, Output)
  // The texts of the "output_text" parts of the "message" items, joined, as UTF-8 (invalid
  // sequences replaced by U+FFFD).
  KLV_OPENAI_READONLY(std::string, OutputText)
protected:
  void DoRead() override;
};

// The instructions of a text translation into aTargetLanguage: the translation only, no comments
// or quotation marks. The language is written into them, so it must be 1 to 64 characters of
// letters, digits, spaces, hyphens, parentheses, apostrophes (' or U+2019), commas and periods;
// anything else raises EArgumentException.
std::string OpenAITranslationInstructions(const std::string& aTargetLanguage);

// ---- Files ----

class TklvOpenAIClass_Request_UploadFile : public TklvOpenAIClass {
  KLV_OPENAI_PROPERTY(std::string, Filename, {})
  KLV_OPENAI_PROPERTY(std::string, Purpose, {})
protected:
  void DoWrite() override;
};

class TklvOpenAIClass_Response_File : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(int32_t, Bytes)
  KLV_OPENAI_READONLY(int32_t, CreatedAt)
  KLV_OPENAI_READONLY(std::string, Filename)
  KLV_OPENAI_READONLY(std::string, Id)
  KLV_OPENAI_READONLY(std::string, _Object)
  KLV_OPENAI_READONLY(std::string, Purpose)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_File = std::vector<std::unique_ptr<TklvOpenAIClass_Response_File>>;

class TklvOpenAIClass_Response_Files : public TklvOpenAIClass_Response_List<TklvOpenAIClass_Response_File> {};

class TklvOpenAIClass_Response_Delete : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(std::string, Id)
  KLV_OPENAI_READONLY(std::string, _Object)
  KLV_OPENAI_READONLY(bool, Deleted)
protected:
  void DoRead() override;
};

// ---- Fine-tunes ----

class TklvOpenAIClass_Request_FineTune : public TklvOpenAIClass {
  KLV_OPENAI_PROPERTY(int32_t, BatchSize, 0)
  KLV_OPENAI_PROPERTY(TklvArrayOfDouble, ClassificationBetas, {})
  KLV_OPENAI_PROPERTY(std::string, ClassificationPositiveClass, {})
  KLV_OPENAI_PROPERTY(int32_t, ClassificationNClasses, 0)
  KLV_OPENAI_PROPERTY(bool, ComputeClassificationMetrics, false)
  KLV_OPENAI_PROPERTY(double, LearningRateMultiplier, 0)
  KLV_OPENAI_PROPERTY(std::string, Model, {})
  KLV_OPENAI_PROPERTY(int32_t, NEpochs, 4)
  KLV_OPENAI_PROPERTY(double, PromptLossWeight, 0.01)
  KLV_OPENAI_PROPERTY(std::string, Suffix, {})
  KLV_OPENAI_PROPERTY(std::string, TrainingFile, {})
  KLV_OPENAI_PROPERTY(std::string, ValidationFile, {})
protected:
  void DoWrite() override;
};

class TklvOpenAIClass_Response_FineTune_HyperParams : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(int32_t, BatchSize)
  KLV_OPENAI_READONLY(double, LearningRateMultiplier)
  KLV_OPENAI_READONLY(int32_t, NEpochs)
  KLV_OPENAI_READONLY(double, PromptLossWeight)
protected:
  void DoRead() override;
};

class TklvOpenAIClass_Response_FineTune_Event : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(int32_t, CreatedAt)
  KLV_OPENAI_READONLY(std::string, Level)
  KLV_OPENAI_READONLY(std::string, _Message)
  KLV_OPENAI_READONLY(std::string, _Object)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_FineTune_Event = std::vector<std::unique_ptr<TklvOpenAIClass_Response_FineTune_Event>>;

class TklvOpenAIClass_Response_FineTune : public TklvOpenAIClass {
  KLV_OPENAI_READONLY(int64_t, CreatedAt)
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_FineTune_Event, Events)
  KLV_OPENAI_READONLY(std::string, Id)
  KLV_OPENAI_READONLY(std::string, Model)
  KLV_OPENAI_READONLY(std::string, _Object)
  KLV_OPENAI_READONLY(std::string, OrganizationId)
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_File, ResultFiles)
  KLV_OPENAI_READONLY(std::string, Status)
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_File, TrainingFiles)
  KLV_OPENAI_READONLY(int32_t, UpdatedAt)
  KLV_OPENAI_READONLY(TklvOpenAIArray_Response_File, ValidationFiles)
  KLV_OPENAI_NESTED(TklvOpenAIClass_Response_FineTune_HyperParams, Hyperparams)
protected:
  void DoRead() override;
};
using TklvOpenAIArray_Response_FineTune = std::vector<std::unique_ptr<TklvOpenAIClass_Response_FineTune>>;

class TklvOpenAIClass_Response_FineTunes : public TklvOpenAIClass_Response_List<TklvOpenAIClass_Response_FineTune> {};
class TklvOpenAIClass_Response_FineTune_Events
    : public TklvOpenAIClass_Response_List<TklvOpenAIClass_Response_FineTune_Event> {};

// ------------------------------------------------------------------------------------------
// Client layers

// Options, base address and the four request primitives that add the OpenAI header lines.
class TklvHTTP_API_OpenAI_Base : public TklvHTTPAPI_client {
public:
  explicit TklvHTTP_API_OpenAI_Base(TComponent* aOwner = nullptr);
  ~TklvHTTP_API_OpenAI_Base() override;

  TklvHTTPOpenAI_Options& OpenAIOptions() { return *FOpenAIOptions; }
  const TklvHTTPOpenAI_Options& OpenAIOptions() const { return *FOpenAIOptions; }
  void SetOpenAIOptions(const TklvHTTPOpenAI_Options& value) { FOpenAIOptions->Assign(value); }

  // OpenAIOptions.Scheme + "://" + OpenAIOptions.Host.
  virtual std::string GetBaseURL();

protected:
  // See TklvHTTPOpenAI_Options::KeepConnections.
  bool KeepsConnection(const std::string& aURL) const override;
  virtual std::string DoGetRequest(const std::string& aPath, const std::string& aQuery = {});
  virtual std::string DoPostRequest(const std::string& aPath, const std::string& aBody, const std::string& aQuery = {});
  // aForm is a JSON object: members "image", "file" and "mask" name files sent as file parts,
  // an array member becomes one text field per element named with "[]" after the member's name
  // (the way the service takes arrays in forms), every other member becomes a text field; in
  // document order.
  virtual std::string DoPostMultipartRequest(const std::string& aPath, const std::string& aForm,
                                             const std::string& aQuery = {});
  virtual std::string DoDeleteRequest(const std::string& aPath, const std::string& aQuery = {});
  // POSTs whose reply is a stream of Server-Sent Events, each event handed to aOnEvent as it
  // arrives (see TklvHTTPAPI_client::PostSSE). They return the reply when it is not an event
  // stream (a server that does not stream), else empty text.
  virtual std::string DoPostRequestSSE(const std::string& aPath, const std::string& aBody,
                                       const TklvHTTPSSEEventEvent& aOnEvent);
  virtual std::string DoPostMultipartRequestSSE(const std::string& aPath, const std::string& aForm,
                                                const TklvHTTPSSEEventEvent& aOnEvent);

private:
  void UpdateLogSettings();
  std::string MakeURL(const std::string& aPath, const std::string& aQuery);
  void MakeHeaders(TStringList& aHeaders, bool aJSONBody) const;
  static void AddFormParts(const std::string& aForm, TIdMultiPartFormDataStream& aStream);

  std::unique_ptr<TklvHTTPOpenAI_Options> FOpenAIOptions;
};

// The base path ("/v1"), one operation per endpoint and the recording of the record-and-send calls.
class TklvHTTP_API_OpenAI_Base_Methods : public TklvHTTP_API_OpenAI_Base {
public:
  using TklvHTTP_API_OpenAI_Base::TklvHTTP_API_OpenAI_Base;

  std::string GetBaseURL() override;

  // The input that the record-and-send calls record from. When not set: the platform's default
  // input if the program links the platform's capture devices (klv::platform, as klv::speech
  // does), else none, and those calls fail with "MCI error".
  void SetCaptureDeviceFactory(TklvCaptureDeviceFactory value) { FCaptureDeviceFactory = std::move(value); }

  // One path segment holding aId percent-encoded, so that no identifier can change which
  // path is requested.
  static std::string EncodePathSegment(const std::string& aId);
  // The file that a record-and-send call records into: aName in a new folder that only the
  // user can enter (mode 0700), made in the user's runtime folder $XDG_RUNTIME_DIR, else in
  // $TMPDIR (or /tmp). The file itself is created empty, exclusively, with mode 0600. The caller
  // removes the file and its folder.
  static std::string TemporaryFileName(const std::string& aName);

protected:
  virtual void DoRecordAudio(const std::string& aFileName, unsigned aMilliseconds);
  virtual std::string DoGetModels();
  virtual std::string DoGetModel(const std::string& aModel);
  virtual std::string DoCreateCompletion(const std::string& aBody);
  virtual std::string DoCreateEdit(const std::string& aBody);
  virtual std::string DoCreateImage(const std::string& aBody);
  virtual std::string DoCreateImageEdit(const std::string& aForm);
  virtual std::string DoCreateImageVariation(const std::string& aForm);
  virtual std::string DoCreateEmbeddings(const std::string& aBody);
  virtual std::string DoCreateTranscription(const std::string& aForm);
  virtual std::string DoCreateTranslation(const std::string& aForm);
  virtual std::string DoListFiles();
  virtual std::string DoUploadFile(const std::string& aForm);
  virtual std::string DoDeleteFile(const std::string& aFileId);
  virtual std::string DoRetrieveFile(const std::string& aFileId);
  virtual std::string DoRetrieveFileContent(const std::string& aFileId);
  virtual std::string DoCreateFineTune(const std::string& aBody);
  virtual std::string DoListFineTunes();
  virtual std::string DoRetrieveFineTune(const std::string& aFineTuneId);
  virtual std::string DoCancelFineTune(const std::string& aFineTuneId);
  virtual std::string DoListFineTuneEvents(const std::string& aFineTuneId);
  virtual std::string DoDeleteFineTuneModel(const std::string& aModel);
  virtual std::string DoCreateModeration(const std::string& aBody);
  std::string DoCreateChatCompletion(const std::string& aBody);
  virtual std::string DoCreateTranscriptionStream(const std::string& aForm, const TklvHTTPSSEEventEvent& aOnEvent);
  virtual std::string DoCreateResponse(const std::string& aBody);
  virtual std::string DoCreateResponseStream(const std::string& aBody, const TklvHTTPSSEEventEvent& aOnEvent);

  // A recorded file; a temporary one is deleted with its folder when this is destroyed (after
  // the upload, also when it failed).
  class TRecordedFile {
  public:
    TRecordedFile(std::string aFileName, bool aTemporary) : FFileName(std::move(aFileName)), FTemporary(aTemporary) {}
    TRecordedFile(const TRecordedFile&) = delete;
    TRecordedFile& operator=(const TRecordedFile&) = delete;
    ~TRecordedFile();
    const std::string& FileName() const { return FFileName; }

  private:
    std::string FFileName;
    bool FTemporary;
  };
  // Records aMilliseconds with DoRecordAudio into aFileName, or when that is empty into
  // TemporaryFileName(aTemporaryName); checks that the file was written.
  std::unique_ptr<TRecordedFile> RecordAudioFile(const std::string& aFileName, const char* aTemporaryName,
                                                 unsigned aMilliseconds);

private:
  TklvCaptureDeviceFactory FCaptureDeviceFactory;
};

// Convenience methods over plain strings; each returns the reply body.
class TklvHTTP_API_OpenAI_Base_Methods_Basic : public TklvHTTP_API_OpenAI_Base_Methods {
public:
  using TklvHTTP_API_OpenAI_Base_Methods::TklvHTTP_API_OpenAI_Base_Methods;

  std::string _GetModels();
  std::string _GetModel(const std::string& aModel);
  std::string _CreateCompletion(const std::string& aModel, const std::string& aPrompt);
  std::string _CreateChatCompletion(const std::string& aModel, const std::string& aMessage,
                                    const std::string& aRole = "user");
  std::string _CreateEdit(const std::string& aModel, const std::string& aInstruction, const std::string& aInput = {});
  std::string _CreateModeration(const std::string& aInput);
  std::string _CreateImage(const std::string& aPrompt);
  std::string _CreateImageEdit(const std::string& aImage, const std::string& aPrompt);
  std::string _CreateImageVariations(const std::string& aImage);
  std::string _CreateEmbeddings(const std::string& aModel, const std::string& aInput);
  std::string _CreateTranslationFromFile(const std::string& aModel, const std::string& aFilename);
  std::string _CreateTranslation(const std::string& aModel, unsigned aTime);
  std::string _CreateTranscriptionFromFile(const std::string& aModel, const std::string& aFilename);
  std::string _CreateTranscription(const std::string& aModel, unsigned aTime);
  std::string _ListFiles();
  std::string _UploadFile(const std::string& aFilename, const std::string& aPurpose);
  std::string _DeleteFile(const std::string& aFileId);
  std::string _RetrieveFile(const std::string& aFileId);
  std::string _RetrieveFileContent(const std::string& aFileId);
  std::string _CreateFineTune(const std::string& aTrainingFile);
  std::string _ListFineTunes();
  std::string _RetrieveFineTune(const std::string& aFineTuneId);
  std::string _CancelFineTune(const std::string& aFineTuneId);
  std::string _ListFineTuneEvents(const std::string& aFineTuneId);
  std::string _DeleteFineTuneModel(const std::string& aModel);
  std::string _CreateResponse(const std::string& aModel, const std::string& aInstructions, const std::string& aInput);
};

// Receives each piece of a text while the service streams it.
using TklvOpenAIDeltaEvent = std::function<void(const std::string& aDelta)>;

// Typed methods: each sends a request object (or an identifier) and returns a new reply
// object that belongs to the caller.
class TklvHTTP_API_OpenAI : public TklvHTTP_API_OpenAI_Base_Methods_Basic {
public:
  using TklvHTTP_API_OpenAI_Base_Methods_Basic::TklvHTTP_API_OpenAI_Base_Methods_Basic;

  std::unique_ptr<TklvOpenAIClass_Response_Models> GetModels();
  std::unique_ptr<TklvOpenAI_Response_Model_Class> GetModel(const std::string& aModel);
  std::unique_ptr<TklvOpenAIClass_Response_Completion> CreateCompletion(TklvOpenAIClass_Request_Completion& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_ChatCompletion> CreateChatCompletion(
      TklvOpenAIClass_Request_ChatCompletion& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_Edit> CreateEdit(TklvOpenAIClass_Request_Edit& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_Moderation> CreateModeration(TklvOpenAIClass_Request_Moderation& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_Image> CreateImage(TklvOpenAIClass_Request_Image& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_Image_Edit> CreateImageEdit(TklvOpenAIClass_Request_Image_Edit& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_Image_Variation> CreateImageVariation(
      TklvOpenAIClass_Request_Image_Variation& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_Embeddings> CreateEmbeddings(TklvOpenAIClass_Request_Embeddings& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_Translation> CreateTranslationFromFile(
      TklvOpenAIClass_Request_Translation& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_Translation> CreateTranslation(TklvOpenAIClass_Request_Translation& aRequest,
                                                                          unsigned aTime);
  // With the request's Stream on, as CreateTranscriptionStream without a delta handler.
  std::unique_ptr<TklvOpenAIClass_Response_Transcription> CreateTranscriptionFromFile(
      TklvOpenAIClass_Request_Transcription& aRequest);
  // Turns the request's Stream on and sends it. Each piece of text reaches aOnDelta (may be empty)
  // as it is transcribed ("transcript.text.delta" events); the reply holds the text of the final
  // "transcript.text.done" event, or the pieces joined when the stream ended without one. A server
  // that answers without streaming has its whole text handed to aOnDelta at once. An "error"
  // event raises like an error reply: EIdHTTPProtocolException, the status line, ". " and the
  // event's data. With OnHTTPAPIException assigned a failed call returns what arrived before the
  // failure.
  std::unique_ptr<TklvOpenAIClass_Response_Transcription> CreateTranscriptionStream(
      TklvOpenAIClass_Request_Transcription& aRequest, const TklvOpenAIDeltaEvent& aOnDelta);
  std::unique_ptr<TklvOpenAIClass_Response_Transcription> CreateTranscription(
      TklvOpenAIClass_Request_Transcription& aRequest, unsigned aTime);
  std::unique_ptr<TklvOpenAIClass_Response_Files> ListFiles();
  std::unique_ptr<TklvOpenAIClass_Response_File> UploadFile(TklvOpenAIClass_Request_UploadFile& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_Delete> DeleteFile(const std::string& aFileId);
  std::unique_ptr<TklvOpenAIClass_Response_File> RetrieveFile(const std::string& aFileId);
  std::string RetrieveFileContent(const std::string& aFileId);
  std::unique_ptr<TklvOpenAIClass_Response_FineTune> CreateFineTune(TklvOpenAIClass_Request_FineTune& aRequest);
  std::unique_ptr<TklvOpenAIClass_Response_FineTunes> ListFineTunes();
  std::unique_ptr<TklvOpenAIClass_Response_FineTune> RetrieveFineTune(const std::string& aFineTuneId);
  std::unique_ptr<TklvOpenAIClass_Response_FineTune> CancelFineTune(const std::string& aFineTuneId);
  std::unique_ptr<TklvOpenAIClass_Response_FineTune_Events> ListFineTuneEvents(const std::string& aFineTuneId);
  std::unique_ptr<TklvOpenAIClass_Response_Delete> DeleteFineTuneModel(const std::string& aModel);
  // With the request's Stream on, as CreateResponseStream without a delta handler.
  std::unique_ptr<TklvOpenAIClass_Response_Response> CreateResponse(TklvOpenAIClass_Request_Response& aRequest);
  // Turns the request's Stream on and sends it. Each piece of output text reaches aOnDelta (may be
  // empty) as it is written ("response.output_text.delta" events). The reply is the response of
  // the final "response.completed" (or "response.incomplete") event; when that holds no text, or
  // the stream ended without one, its text is that of the "response.output_text.done" events, or
  // the pieces joined. A server that answers without streaming has its whole text handed to
  // aOnDelta at once. "response.failed" and "error" events raise like error replies, as in
  // CreateTranscriptionStream.
  std::unique_ptr<TklvOpenAIClass_Response_Response> CreateResponseStream(TklvOpenAIClass_Request_Response& aRequest,
                                                                          const TklvOpenAIDeltaEvent& aOnDelta);
  // Translates aText into aTargetLanguage (a language name such as "French" or "Brazilian
  // Portuguese") with OpenAIOptions.TranslationModel, streaming: the translation reaches aOnDelta
  // piece by piece and is returned whole. The text travels as the user message, apart from the
  // instructions (OpenAITranslationInstructions, which refuses a target language that could change
  // them). Empty text gives an empty translation without a call.
  std::string TranslateText(const std::string& aText, const std::string& aTargetLanguage,
                            const TklvOpenAIDeltaEvent& aOnDelta = {});
};

#undef KLV_OPENAI_PROPERTY
#undef KLV_OPENAI_READONLY
#undef KLV_OPENAI_NESTED

} // namespace klv
