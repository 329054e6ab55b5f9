#include "openai/klvHTTP_API_OpenAI.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "json/klvJSON.h"

namespace klv {

// ------------------------------------------------------------------------------------------
// Access to the JSON document model, kept in one place.

namespace {

// The raw text of an item: the nested document's text for objects and arrays, the stored
// value (string contents as written, numbers as their source text) otherwise.
std::string ItemText(const IklvObjectJSON& aItem) { return aItem->AsString(); }

bool ParseInt64(const std::string& aText, int64_t& aValue) {
  const char* first = aText.data();
  const char* last = first + aText.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, aValue);
  return ec == std::errc() && ptr == last;
}

double ParseDouble(const std::string& aText) {
  const char* first = aText.data();
  const char* last = first + aText.size();
  if (first != last && *first == '+') ++first;
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc()) return 0;
  return value;
}

int64_t TextToInt64(const std::string& aText) {
  int64_t value = 0;
  if (ParseInt64(aText, value)) return value;
  // "1.0", "1e3": a number in another form.
  return static_cast<int64_t>(ParseDouble(aText));
}

// Appends the UTF-8 form of one code point.
void AppendUTF8(std::string& aOut, uint32_t aCode) {
  if (aCode < 0x80) {
    aOut += static_cast<char>(aCode);
  } else if (aCode < 0x800) {
    aOut += static_cast<char>(0xC0 | (aCode >> 6));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else if (aCode < 0x10000) {
    aOut += static_cast<char>(0xE0 | (aCode >> 12));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (aCode >> 18));
    aOut += static_cast<char>(0x80 | ((aCode >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  }
}

// aText with every invalid UTF-8 sequence (stray bytes, overlong forms, surrogates, code
// points above U+10FFFF, cut-off sequences) replaced by U+FFFD.
std::string ValidUTF8(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  const auto* s = reinterpret_cast<const unsigned char*>(aText.data());
  const size_t n = aText.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = 0;
    uint32_t code = 0, min = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; code = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; code = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; code = c & 0x07; min = 0x10000; }
    int got = 1;
    if (len) {
      while (got < len && i + static_cast<size_t>(got) < n && (s[i + static_cast<size_t>(got)] & 0xC0) == 0x80) {
        code = (code << 6) | (s[i + static_cast<size_t>(got)] & 0x3F);
        ++got;
      }
    }
    if (len && got == len && code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
      AppendUTF8(out, code);
      i += static_cast<size_t>(len);
    } else {
      AppendUTF8(out, 0xFFFD);
      i += static_cast<size_t>(got);
    }
  }
  return out;
}

} // namespace

std::string OpenAIJSONStringLiteral(const std::string& aText) {
  return "\"" + EscapeJSONString(aText) + "\"";
}

// ------------------------------------------------------------------------------------------
// Options

TklvHTTPOpenAI_Options::TklvHTTPOpenAI_Options()
    : FLogOptions(std::make_unique<TklvHTTPOpenAILog_Options>()) {}

void TklvHTTPOpenAILog_Options::Assign(const TPersistent& Source) {
  if (auto* src = dynamic_cast<const TklvHTTPOpenAILog_Options*>(&Source)) {
    FEnabled = src->FEnabled;
    FFileName = src->FFileName;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvHTTPOpenAI_Options::Assign(const TPersistent& Source) {
  if (auto* src = dynamic_cast<const TklvHTTPOpenAI_Options*>(&Source)) {
    FApiKey = src->FApiKey;
    FOrganization = src->FOrganization;
    FHost = src->FHost;
    FLogOptions->Assign(*src->FLogOptions);
    return;
  }
  TPersistent::Assign(Source);
}

// ------------------------------------------------------------------------------------------
// TklvOpenAIClass

TklvOpenAIClass::TklvOpenAIClass() = default;
TklvOpenAIClass::~TklvOpenAIClass() = default;

TklvJSON& TklvOpenAIClass::JSON() {
  if (!FJSON) FJSON = std::make_unique<TklvJSON>();
  return *FJSON;
}

void TklvOpenAIClass::Read(const std::string& aJSON) {
  JSON().Read(aJSON);
  // Only an object is a reply document; an array or anything else reads as empty.
  if (JSON().IsArray()) JSON().Clear();
  DoRead();
}

std::string TklvOpenAIClass::AsString() {
  DoWrite();
  return JSON().Text();
}

bool TklvOpenAIClass::GetJSONBoolean(const std::string& aName) {
  auto node = JSON().GetNode(aName);
  if (!node) return false;
  return ItemText(node) == "true";
}

int32_t TklvOpenAIClass::GetJSONInteger(const std::string& aName) {
  return static_cast<int32_t>(GetJSONInt64(aName));
}

int64_t TklvOpenAIClass::GetJSONInt64(const std::string& aName) {
  auto node = JSON().GetNode(aName);
  if (!node) return 0;
  return TextToInt64(ItemText(node));
}

double TklvOpenAIClass::GetJSONDouble(const std::string& aName) {
  auto node = JSON().GetNode(aName);
  if (!node) return 0;
  return ParseDouble(ItemText(node));
}

std::string TklvOpenAIClass::GetJSONString(const std::string& aName) {
  auto node = JSON().GetNode(aName);
  if (!node) return {};
  return UnescapeJSONString(ItemText(node));
}

std::string TklvOpenAIClass::GetJSONObjectText(const std::string& aName) {
  auto node = JSON().GetNode(aName);
  if (!node || node->JSONType() != TklvJSONtype::klvJSONObject) return {};
  return ItemText(node);
}

std::vector<std::string> TklvOpenAIClass::GetJSONArrayTexts(const std::string& aName) {
  std::vector<std::string> result;
  auto node = JSON().GetNode(aName);
  if (!node || node->JSONType() != TklvJSONtype::klvJSONList) return result;
  const int count = node->Count();
  for (int i = 0; i < count; ++i) {
    auto item = node->GetItem(i);
    result.push_back(item ? ItemText(item) : std::string());
  }
  return result;
}

TklvArrayOfDouble TklvOpenAIClass::GetJSONDoubleArray(const std::string& aName) {
  TklvArrayOfDouble result;
  for (const auto& text : GetJSONArrayTexts(aName)) result.push_back(ParseDouble(text));
  return result;
}

void TklvOpenAIClass::WriteString(const std::string& aName, const std::string& aValue) {
  // A finished literal: the writer keeps it as it is, even when the text begins with "{".
  JSON().AddPair(aName, OpenAIJSONStringLiteral(aValue));
}

void TklvOpenAIClass::WriteInteger(const std::string& aName, int32_t aValue) {
  JSON().AddPair(aName, aValue);
}

void TklvOpenAIClass::WriteInt64(const std::string& aName, int64_t aValue) {
  JSON().AddPair(aName, aValue);
}

void TklvOpenAIClass::WriteDouble(const std::string& aName, double aValue) {
  JSON().AddPair(aName, aValue);
}

void TklvOpenAIClass::WriteBoolean(const std::string& aName, bool aValue) {
  JSON().AddPair(aName, aValue);
}

void TklvOpenAIClass::WriteRaw(const std::string& aName, const std::string& aValue) {
  JSON().AddPair(aName, aValue);
}

void TklvOpenAIClass::WriteStringArray(const std::string& aName, const TklvArrayOfString& aValue) {
  std::string text = "[";
  for (size_t i = 0; i < aValue.size(); ++i) {
    if (i) text += ",";
    text += OpenAIJSONStringLiteral(aValue[i]);
  }
  text += "]";
  WriteArrayText(aName, text);
}

void TklvOpenAIClass::WriteDoubleArray(const std::string& aName, const TklvArrayOfDouble& aValue) {
  // Numbers are written by a scratch document so they take the writer's form.
  TklvJSON numbers;
  numbers.SetIsArray(true);
  for (size_t i = 0; i < aValue.size(); ++i) numbers.AddPair(std::to_string(i), aValue[i]);
  WriteArrayText(aName, numbers.Text());
}

void TklvOpenAIClass::WriteArrayText(const std::string& aName, const std::string& aText) {
  // An existing array member is re-read, so a request sent twice carries its current array.
  if (auto node = JSON().GetNode(aName); node && node->JSONType() == TklvJSONtype::klvJSONList) {
    node->JSONObject()->Read(aText);
    return;
  }
  JSON().AddArray(aName, aText);
}

// ------------------------------------------------------------------------------------------
// Audio

void TklvOpenAIClass_Request_Translation::DoWrite() {
  if (!Model().empty()) WriteString("model", Model());
  if (!Prompt().empty()) WriteString("prompt", Prompt());
  if (!Filename().empty()) WriteString("file", Filename());
  if (!Temperature().empty()) WriteString("temperature", Temperature());
  if (!ResponseFormat().empty()) WriteString("response_format", ResponseFormat());
}

void TklvOpenAIClass_Request_Transcription::DoWrite() {
  if (!Model().empty()) WriteString("model", Model());
  if (!Prompt().empty()) WriteString("prompt", Prompt());
  if (!Filename().empty()) WriteString("file", Filename());
  if (!Language().empty()) WriteString("language", Language());
  if (!Temperature().empty()) WriteString("temperature", Temperature());
  if (!ResponseFormat().empty()) WriteString("response_format", ResponseFormat());
}

void TklvOpenAIClass_Response_Translation::DoRead() { FText = ValidUTF8(GetJSONString("text")); }

void TklvOpenAIClass_Response_Transcription::DoRead() { FText = ValidUTF8(GetJSONString("text")); }

// ------------------------------------------------------------------------------------------
// Models

void TklvOpenAIClass_Response_Model_Permission::DoRead() {
  FAllowCreateEngine = GetJSONBoolean("allow_create_engine");
  FAllowFineTuning = GetJSONBoolean("allow_fine_tuning");
  FAllowLogprobs = GetJSONBoolean("allow_logprobs");
  FAllowSampling = GetJSONBoolean("allow_sampling");
  FAllowSearchIndices = GetJSONBoolean("allow_search_indices");
  FAllowView = GetJSONBoolean("allow_view");
  FCreated = GetJSONInteger("created");
  FId = GetJSONString("id");
  FIsBlocking = GetJSONBoolean("is_blocking");
  F_Object = GetJSONString("object");
  FOrganization = GetJSONString("organization");
}

void TklvOpenAIClass_Response_Model_Data::DoRead() {
  FCreated = GetJSONInteger("created");
  FId = GetJSONString("id");
  F_Object = GetJSONString("object");
  FOwnedBy = GetJSONString("owned_by");
  ReadArray("permission", FPermission);
  FRoot = GetJSONString("root");
}

void TklvOpenAIClass_Response_Models::DoRead() {
  ReadArray("data", FData);
  F_Object = GetJSONString("object");
}

// ------------------------------------------------------------------------------------------
// Completions

void TklvOpenAIClass_Request_Completion::DoWrite() {
  if (BestOf() != 0) WriteInteger("best_of", BestOf());
  if (Frequency_penalty() != 0) WriteDouble("frequency_penalty", Frequency_penalty());
  if (!Logit_bias().empty()) WriteRaw("logit_bias", Logit_bias());
  if (MaxTokens() != 0) WriteInteger("max_tokens", MaxTokens());
  WriteString("model", Model());
  if (!Prompt().empty()) WriteString("prompt", Prompt());
  if (N() != 0) WriteInteger("n", N());
  if (Presence_penalty() != 0) WriteDouble("presence_penalty", Presence_penalty());
  if (!Stop().empty()) WriteStringArray("stop", Stop());
  if (Stream()) WriteBoolean("stream", true);
  if (Temperature() != 0) WriteDouble("temperature", Temperature());
  if (Top_p() != 0) WriteDouble("top_p", Top_p());
  if (!User().empty()) WriteString("user", User());
}

void TklvOpenAIClass_Response_Completion_Choices::DoRead() {
  FFinishReason = GetJSONString("finish_reason");
  F_Index = GetJSONInteger("index");
  FText = GetJSONString("text");
}

void TklvOpenAIClass_Response_Completion_Usage::DoRead() {
  FCompletionTokens = GetJSONInteger("completion_tokens");
  FPromptTokens = GetJSONInteger("prompt_tokens");
  FTotalTokens = GetJSONInteger("total_tokens");
}

void TklvOpenAIClass_Response_Completion::DoRead() {
  ReadArray("choices", FChoices);
  FCreated = GetJSONInteger("created");
  FId = GetJSONString("id");
  FModel = GetJSONString("model");
  F_Object = GetJSONString("object");
  ReadObject("usage", FUsage);
}

// ------------------------------------------------------------------------------------------
// Chat completions

void TklvOpenAIClass_Request_Completion_Message::DoWrite() {
  if (!Content().empty()) WriteString("content", Content());
  if (!Role().empty()) WriteString("role", Role());
  if (!Name().empty()) WriteString("name", Name());
}

TklvOpenAIClass_Request_Completion_Message& TklvOpenAIClass_Request_ChatCompletion::AddMessage(
    const std::string& aRole, const std::string& aContent) {
  auto message = std::make_unique<TklvOpenAIClass_Request_Completion_Message>();
  message->SetRole(aRole);
  message->SetContent(aContent);
  FMessages.push_back(std::move(message));
  return *FMessages.back();
}

void TklvOpenAIClass_Request_ChatCompletion::DoWrite() {
  if (Frequency_penalty() != 0) WriteDouble("frequency_penalty", Frequency_penalty());
  if (!Logit_bias().empty()) WriteRaw("logit_bias", Logit_bias());
  if (MaxTokens() != 0) WriteInteger("max_tokens", MaxTokens());
  WriteString("model", Model());
  {
    // Each message as {"role":...,"content":...}; the name is not sent.
    std::string text = "[";
    for (size_t i = 0; i < FMessages.size(); ++i) {
      if (i) text += ",";
      text += "{\"role\":" + OpenAIJSONStringLiteral(FMessages[i]->Role()) +
              ",\"content\":" + OpenAIJSONStringLiteral(FMessages[i]->Content()) + "}";
    }
    text += "]";
    WriteArrayText("messages", text);
  }
  if (N() != 0) WriteInteger("n", N());
  if (Presence_penalty() != 0) WriteDouble("presence_penalty", Presence_penalty());
  if (!Stop().empty()) WriteStringArray("stop", Stop());
  if (Stream()) WriteBoolean("stream", true);
  if (Temperature() != 0) WriteDouble("temperature", Temperature());
  if (Top_p() != 0) WriteDouble("top_p", Top_p());
  if (!User().empty()) WriteString("user", User());
}

void TklvOpenAIClass_Response_ChatCompletion_Choices_Message::DoRead() {
  FRole = GetJSONString("role");
  FContent = GetJSONString("content");
}

TklvOpenAIClass_Response_ChatCompletion_Choices_Message&
TklvOpenAIClass_Response_ChatCompletion_Choices::_Message() const {
  if (!F_Message) F_Message = std::make_unique<TklvOpenAIClass_Response_ChatCompletion_Choices_Message>();
  return *F_Message;
}

void TklvOpenAIClass_Response_ChatCompletion_Choices::DoRead() {
  F_Index = GetJSONInteger("index");
  FFinishReason = GetJSONString("finish_reason");
  ReadObject("message", F_Message);
}

TklvOpenAIClass_Response_ChatCompletion_Usage& TklvOpenAIClass_Response_ChatCompletion::Usage() const {
  if (!FUsage) FUsage = std::make_unique<TklvOpenAIClass_Response_ChatCompletion_Usage>();
  return *FUsage;
}

void TklvOpenAIClass_Response_ChatCompletion::DoRead() {
  ReadArray("choices", FChoices);
  FCreated = GetJSONInteger("created");
  FId = GetJSONString("id");
  F_Object = GetJSONString("object");
  ReadObject("usage", FUsage);
}

// ------------------------------------------------------------------------------------------
// Edits

void TklvOpenAIClass_Request_Edit::DoWrite() {
  if (!Model().empty()) WriteString("model", Model());
  if (!Input().empty()) WriteString("input", Input());
  if (!Instruction().empty()) WriteString("instruction", Instruction());
  if (N() != 0) WriteInteger("n", N());
  if (Temperature() != 0) WriteDouble("temperature", Temperature());
  if (TopP() != 0) WriteDouble("top_p", TopP());
}

void TklvOpenAIClass_Response_Edit_Choices::DoRead() {
  F_Index = GetJSONInteger("index");
  FText = GetJSONString("text");
}

TklvOpenAIClass_Response_Edit_Usage& TklvOpenAIClass_Response_Edit::Usage() const {
  if (!FUsage) FUsage = std::make_unique<TklvOpenAIClass_Response_Edit_Usage>();
  return *FUsage;
}

void TklvOpenAIClass_Response_Edit::DoRead() {
  ReadArray("choices", FChoices);
  FCreated = GetJSONInteger("created");
  F_Object = GetJSONString("object");
  ReadObject("usage", FUsage);
}

// ------------------------------------------------------------------------------------------
// Moderations

void TklvOpenAIClass_Request_Moderation::DoWrite() {
  if (!Model().empty()) WriteString("model", Model());
  if (!Input().empty()) WriteString("input", Input());
}

void TklvOpenAIClass_Response_Moderation_Results_Categories::DoRead() {
  FHate = GetJSONBoolean("hate");
  FHateThreatening = GetJSONBoolean("hate/threatening");
  FSelfHarm = GetJSONBoolean("self-harm");
  FSexual = GetJSONBoolean("sexual");
  FSexualMinors = GetJSONBoolean("sexual/minors");
  FViolence = GetJSONBoolean("violence");
  FViolenceGraphic = GetJSONBoolean("violence/graphic");
}

void TklvOpenAIClass_Response_Moderation_Results_CategoryScores::DoRead() {
  FHate = GetJSONDouble("hate");
  FHateThreatening = GetJSONDouble("hate/threatening");
  FSelfHarm = GetJSONDouble("self-harm");
  FSexual = GetJSONDouble("sexual");
  FSexualMinors = GetJSONDouble("sexual/minors");
  FViolence = GetJSONDouble("violence");
  FViolenceGraphic = GetJSONDouble("violence/graphic");
}

TklvOpenAIClass_Response_Moderation_Results_Categories&
TklvOpenAIClass_Response_Moderation_Results::Categories() const {
  if (!FCategories) FCategories = std::make_unique<TklvOpenAIClass_Response_Moderation_Results_Categories>();
  return *FCategories;
}

TklvOpenAIClass_Response_Moderation_Results_CategoryScores&
TklvOpenAIClass_Response_Moderation_Results::CategoryScores() const {
  if (!FCategoryScores)
    FCategoryScores = std::make_unique<TklvOpenAIClass_Response_Moderation_Results_CategoryScores>();
  return *FCategoryScores;
}

void TklvOpenAIClass_Response_Moderation_Results::DoRead() {
  ReadObject("categories", FCategories);
  ReadObject("category_scores", FCategoryScores);
  FFlagged = GetJSONBoolean("flagged");
}

void TklvOpenAIClass_Response_Moderation::DoRead() {
  FId = GetJSONString("id");
  FModel = GetJSONString("model");
  ReadArray("results", FResults);
}

// ------------------------------------------------------------------------------------------
// Images and embeddings

void TklvOpenAIClass_Request_Image_Base::WriteCommon() {
  if (N() != 0) WriteInteger("n", N());
  if (!ResponseFormat().empty()) WriteString("response_format", ResponseFormat());
  if (!Size().empty()) WriteString("size", Size());
}

void TklvOpenAIClass_Request_Image_Base::DoWrite() {
  WriteCommon();
  if (!User().empty()) WriteString("user", User());
}

void TklvOpenAIClass_Request_Image::DoWrite() {
  TklvOpenAIClass_Request_Image_Base::DoWrite();
  if (!Prompt().empty()) WriteString("prompt", Prompt());
}

void TklvOpenAIClass_Request_Image_Edit::DoWrite() {
  TklvOpenAIClass_Request_Image::DoWrite();
  if (!Image().empty()) WriteString("image", Image());
  if (!Mask().empty()) WriteString("mask", Mask());
}

void TklvOpenAIClass_Request_Image_Variation::DoWrite() {
  TklvOpenAIClass_Request_Image_Base::DoWrite();
  if (!Image().empty()) WriteString("image", Image());
}

void TklvOpenAIClass_Response_Image_Data::DoRead() {
  FUrl = GetJSONString("url");
  FB64_json = GetJSONString("b64_json");
}

void TklvOpenAIClass_Response_Image::DoRead() {
  ReadArray("data", FData);
  FCreated = GetJSONInt64("created");
}

void TklvOpenAIClass_Request_Embeddings::DoWrite() {
  // The inherited members without the inherited "user", which this class replaces.
  WriteCommon();
  if (!Prompt().empty()) WriteString("prompt", Prompt());
  if (!Model().empty()) WriteString("model", Model());
  if (!Input().empty()) WriteString("input", Input());
  if (!User().empty()) WriteString("user", User());
}

void TklvOpenAIClass_Response_Embeddings_Data::DoRead() {
  FEmbedding = GetJSONDoubleArray("embedding");
  F_Index = GetJSONInteger("index");
  F_Object = GetJSONString("object");
}

void TklvOpenAIClass_Response_Embeddings_Usage::DoRead() {
  FPromptTokens = GetJSONInteger("prompt_tokens");
  FTotalTokens = GetJSONInteger("total_tokens");
}

TklvOpenAIClass_Response_Embeddings_Usage& TklvOpenAIClass_Response_Embeddings::Usage() const {
  if (!FUsage) FUsage = std::make_unique<TklvOpenAIClass_Response_Embeddings_Usage>();
  return *FUsage;
}

void TklvOpenAIClass_Response_Embeddings::DoRead() {
  ReadArray("data", FData);
  FModel = GetJSONString("model");
  F_Object = GetJSONString("object");
  ReadObject("usage", FUsage);
}

// ------------------------------------------------------------------------------------------
// Files and fine-tunes

void TklvOpenAIClass_Request_UploadFile::DoWrite() {
  if (!Filename().empty()) WriteString("file", Filename());
  if (!Purpose().empty()) WriteString("purpose", Purpose());
}

void TklvOpenAIClass_Response_File::DoRead() {
  FBytes = GetJSONInteger("bytes");
  FCreatedAt = GetJSONInteger("created_at");
  FFilename = GetJSONString("filename");
  FId = GetJSONString("id");
  F_Object = GetJSONString("object");
  FPurpose = GetJSONString("purpose");
}

void TklvOpenAIClass_Response_Files::DoRead() {
  ReadArray("data", FData);
  F_Object = GetJSONString("object");
}

void TklvOpenAIClass_Response_Delete::DoRead() {
  FId = GetJSONString("id");
  F_Object = GetJSONString("object");
  FDeleted = GetJSONBoolean("deleted");
}

void TklvOpenAIClass_Request_FineTune::DoWrite() {
  if (BatchSize() != 0) WriteInteger("batch_size", BatchSize());
  if (!ClassificationBetas().empty()) WriteDoubleArray("classification_betas", ClassificationBetas());
  if (!ClassificationPositiveClass().empty())
    WriteString("classification_positive_class", ClassificationPositiveClass());
  if (ClassificationNClasses() != 0) WriteInteger("classification_n_classes", ClassificationNClasses());
  WriteBoolean("compute_classification_metrics", ComputeClassificationMetrics());
  if (LearningRateMultiplier() != 0) WriteDouble("learning_rate_multiplier", LearningRateMultiplier());
  if (!Model().empty()) WriteString("model", Model());
  if (NEpochs() != 0) WriteInteger("n_epochs", NEpochs());
  if (PromptLossWeight() != 0) WriteDouble("prompt_loss_weight", PromptLossWeight());
  if (!Suffix().empty()) WriteString("suffix", Suffix());
  if (!TrainingFile().empty()) WriteString("training_file", TrainingFile());
  if (!ValidationFile().empty()) WriteString("validation_file", ValidationFile());
}

void TklvOpenAIClass_Response_FineTune_HyperParams::DoRead() {
  FBatchSize = GetJSONInteger("batch_size");
  FLearningRateMultiplier = GetJSONDouble("learning_rate_multiplier");
  FNEpochs = GetJSONInteger("n_epochs");
  FPromptLossWeight = GetJSONDouble("prompt_loss_weight");
}

void TklvOpenAIClass_Response_FineTune_Event::DoRead() {
  FCreatedAt = GetJSONInteger("created_at");
  FLevel = GetJSONString("level");
  F_Message = GetJSONString("message");
  F_Object = GetJSONString("object");
}

TklvOpenAIClass_Response_FineTune_HyperParams& TklvOpenAIClass_Response_FineTune::Hyperparams() const {
  if (!FHyperparams) FHyperparams = std::make_unique<TklvOpenAIClass_Response_FineTune_HyperParams>();
  return *FHyperparams;
}

void TklvOpenAIClass_Response_FineTune::DoRead() {
  FCreatedAt = GetJSONInt64("created_at");
  ReadArray("events", FEvents);
  ReadObject("hyperparams", FHyperparams);
  FId = GetJSONString("id");
  FModel = GetJSONString("model");
  F_Object = GetJSONString("object");
  FOrganizationId = GetJSONString("organization_id");
  ReadArray("result_files", FResultFiles);
  FStatus = GetJSONString("status");
  ReadArray("training_files", FTrainingFiles);
  FUpdatedAt = GetJSONInteger("updated_at");
  ReadArray("validation_files", FValidationFiles);
}

void TklvOpenAIClass_Response_FineTunes::DoRead() {
  ReadArray("data", FData);
  F_Object = GetJSONString("object");
}

void TklvOpenAIClass_Response_FineTune_Events::DoRead() {
  ReadArray("data", FData);
  F_Object = GetJSONString("object");
}

} // namespace klv
