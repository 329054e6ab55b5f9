// klv-openai: every endpoint of the OpenAI client from a shell.
//
//   klv-openai [--base-url https://HOST[:PORT]/v1] [--ca-file PEM] [--organization ORG]
//              [--timeout SEC] [--log FILE] api COMMAND [options]
//
// The key comes from the environment variable OPENAI_API_KEY only (a command line can be read
// by other users); OPENAI_BASE_URL is read like --base-url, OPENAI_ORG_ID like --organization.
// Exit status: 0 when the call succeeded and its reply was printed, 1 when the call failed (any
// status other than 2xx, a reply the command cannot use, standard output not written), 2 on a
// usage error.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/klvStrUtils.h"
#include "cli/klvOpenAI_Realtime.h"
#include "json/klvJSON.h"
#include "openai/klvHTTP_API_OpenAI.h"

using namespace klv;

namespace {

// A usage error: the message is printed with the usage text and the program exits with 2.
struct EUsage {
  // Printed on standard error after Usage.
  std::string Message;
  std::string Usage;
};

// A reply that the command cannot use: printed as "klv-openai: " + message, exit status 1.
struct EBadReply {
  std::string Message;
};

// Most bytes of an error body printed on standard error.
constexpr size_t kMaxPrintedErrorBody = 64 * 1024;

// Whether aText is exactly one JSON value (RFC 8259), blanks around it allowed.
class TJSONChecker {
public:
  // Holds a reference to aText, so the text must outlive the checker.
  explicit TJSONChecker(const std::string& aText) : FText(aText) {}
  // The top value must be followed only by blanks; for example "{} x" fails here, and an empty
  // text fails in Value.
  bool Valid() {
    Blanks();
    if (!Value(0)) return false;
    Blanks();
    return FPos == FText.size();
  }

private:
  // The depth limit of 512 nested containers bounds the recursion. Any first character that starts
  // no other value is tried as a number.
  bool Value(int aDepth) {
    if (aDepth > 512 || FPos >= FText.size()) return false;
    switch (FText[FPos]) {
    case '{': return Container(aDepth, '}', true);
    case '[': return Container(aDepth, ']', false);
    case '"': return String();
    case 't': return Word("true");
    case 'f': return Word("false");
    case 'n': return Word("null");
    default: return Number();
    }
  }
  // Called with FPos on the opening bracket. In an object every member is a string key, a colon,
  // then a value; in an array it is just the value.
  bool Container(int aDepth, char aClose, bool aObject) {
    ++FPos;
    Blanks();
    // An empty container such as "[ ]" is accepted at once. A trailing comma as in "[1,]" fails
    // because Value then sees ']'.
    if (Peek() == aClose) return ++FPos, true;
    for (;;) {
      if (aObject) {
        if (Peek() != '"' || !String()) return false;
        Blanks();
        if (Peek() != ':') return false;
        ++FPos;
        Blanks();
      }
      if (!Value(aDepth + 1)) return false;
      Blanks();
      if (Peek() == aClose) return ++FPos, true;
      if (Peek() != ',') return false;
      ++FPos;
      Blanks();
    }
  }
  // Called with FPos on the opening quote; on success FPos is just past the closing one.
  bool String() {
    for (++FPos; FPos < FText.size(); ++FPos) {
      const auto c = static_cast<unsigned char>(FText[FPos]);
      if (c == '"') return ++FPos, true;
      // Raw control characters below 0x20, such as a literal tab or newline, are not allowed
      // inside a JSON string.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++FPos >= FText.size()) return false;
        const char e = FText[FPos];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i)
            if (++FPos >= FText.size() || !std::isxdigit(static_cast<unsigned char>(FText[FPos]))) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  // A leading zero takes no further digits. In "01", Number stops after "0" and the leftover "1"
  // fails at the caller. A '.' or exponent must be followed by at least one digit.
  bool Number() {
    const size_t start = FPos;
    if (Peek() == '-') ++FPos;
    if (Peek() == '0') ++FPos;
    else if (!Digits()) return false;
    if (Peek() == '.') {
      ++FPos;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++FPos;
      if (Peek() == '+' || Peek() == '-') ++FPos;
      if (!Digits()) return false;
    }
    return FPos > start;
  }
  bool Digits() {
    const size_t start = FPos;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) ++FPos;
    return FPos > start;
  }
  // Matches the literal only; a following letter is left for the caller, so "truex" fails there.
  bool Word(std::string_view aWord) {
    if (FText.compare(FPos, aWord.size(), aWord) != 0) return false;
    FPos += aWord.size();
    return true;
  }
  void Blanks() {
    while (FPos < FText.size() && std::string_view(" \t\r\n").find(FText[FPos]) != std::string_view::npos) ++FPos;
  }
  // Gives '\0' past the end, which matches none of the characters the parser looks for, so no
  // check reads out of range.
  char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }

  const std::string& FText;
  size_t FPos = 0;
};

// The start of a reply for an error message: at most 200 bytes, on one line.
std::string Excerpt(const std::string& aBody) {
  // Line breaks become spaces, and "..." marks a body longer than 200 bytes.
  std::string out = aBody.substr(0, 200);
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return aBody.size() > 200 ? out + "..." : out;
}

// Fails unless aBody is one JSON object.
void RequireJSONObject(const std::string& aBody) {
  // The first non-blank character must be '{', so a valid array or string reply is still refused.
  size_t first = aBody.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || aBody[first] != '{' || !TJSONChecker(aBody).Valid())
    throw EBadReply{"the reply is not a JSON object: " + Excerpt(aBody)};
}

// Printed with every usage error of the global options and for --help.
const char* const GMainUsage =
    "usage: klv-openai [--base-url https://HOST[:PORT]/v1] [--ca-file PEM] [--organization ORG]\n"
    "                  [--timeout SEC] [--log FILE] api COMMAND [options]\n"
    "\n"
    "Calls one endpoint of the OpenAI API and prints the reply: the text for the audio commands\n"
    "(the reply as sent for the response formats text, srt, vtt and verbose_json), the content\n"
    "of each choice for chat.completions.create, the translation for responses.translate, the\n"
    "reply JSON for the others.\n"
    "\n"
    "options:\n"
    "  --base-url URL        address of the API (default https://api.openai.com/v1; also taken\n"
    "                        from the environment variable OPENAI_BASE_URL)\n"
    "  --ca-file PEM         trust the certificate authorities in this PEM file as well as\n"
    "                        the system's\n"
    "  -o, --organization ORG\n"
    "                        organisation to bill the call to (default: the environment\n"
    "                        variable OPENAI_ORG_ID)\n"
    "  --timeout SEC         give up when the call takes longer than SEC seconds (default: no\n"
    "                        limit; a connection that moves no data for 60 s always ends it)\n"
    "  --log FILE            append the raw HTTP traffic of the call to FILE (the key is hidden)\n"
    "  --version             show the version and exit\n"
    "  -h, --help            show this help\n"
    "\n"
    "The API key is read from the environment variable OPENAI_API_KEY only; it is required\n"
    "unless --base-url names another server than api.openai.com.\n"
    "Exit status: 0 on success; 1 when the call fails (a status other than 2xx, a reply the\n"
    "command cannot use, standard output not written); 2 on a usage error.\n"
    "An error body longer than 64 KiB is cut there, with a note of its full size.\n"
    "Run \"klv-openai api --help\" for the commands.\n";

// The client with the endpoint operations open to the program, so that it can print reply
// bodies as they came.
class TCliClient : public TklvHTTP_API_OpenAI {
public:
  using TklvHTTP_API_OpenAI::TklvHTTP_API_OpenAI;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateChatCompletion;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateCompletion;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateEdit;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateEmbeddings;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateFineTune;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateImage;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateImageEdit;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateImageVariation;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateModeration;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateTranscription;
  using TklvHTTP_API_OpenAI_Base_Methods::DoCreateTranslation;
  using TklvHTTP_API_OpenAI_Base_Methods::DoUploadFile;
};

// ---- Options of one command ----

struct TOptionDef {
  std::string Long;  // "--model"
  std::string Short; // "-m" or empty
  std::string Value; // name of the value in the usage ("MODEL"); "ROLE CONTENT" takes two, "" none
  bool Required = false;
  bool Repeatable = false;
};

// Only options that appeared have a key in Values.
struct TParsed {
  std::map<std::string, std::vector<std::string>> Values; // by long name, every value in order
  std::optional<std::string> Operand;                     // the command's operand, when given

  // True for any option that appeared, including a flag such as --stream, whose list stays empty.
  bool Has(const std::string& aLong) const { return Values.count(aLong) != 0; }
  // The last value counts when there are several, and an option given without a value (a flag)
  // yields aDefault.
  std::string Get(const std::string& aLong, const std::string& aDefault = {}) const {
    auto it = Values.find(aLong);
    return it == Values.end() || it->second.empty() ? aDefault : it->second.back();
  }
};

// Run gets the configured client and the parsed options and returns the exit status.
struct TCommand {
  std::string Name;
  std::string Help;
  std::vector<TOptionDef> Options;
  std::function<int(TCliClient&, const TParsed&)> Run;
  // Named for the usage text. At most one operand is taken per call.
  std::string Operand = ""; // name of the one argument that is not an option ("TEXT"); "" none
};

// What the value of an option means; options of the same name mean the same in every command.
std::string OptionHelp(const std::string& aLong) {
  static const std::map<std::string, std::string> help = {
      {"--model", "name of the model"},
      {"--id", "identifier of the model, file or fine-tune"},
      {"--prompt", "text of the prompt"},
      {"--temperature", "sampling temperature, for example 0.7"},
      {"-n", "number of results to create"},
      {"--max-tokens", "most tokens to generate"},
      {"--user", "identifier of your end user"},
      {"--size", "image size: 256x256, 512x512 or 1024x1024"},
      {"--response-format", "reply format (images: url or b64_json; audio: json, text, srt, vtt)"},
      {"--message", "one message: its role (system, user or assistant) and its text"},
      {"--instruction", "how to change the input"},
      {"--input", "text to work on"},
      {"--image", "PNG file of the image"},
      {"--mask", "PNG file whose transparent areas mark where to edit"},
      {"--language", "language spoken in the audio (ISO-639-1 code, for example es)"},
      {"--languages", "languages that may be spoken in the audio, comma-separated ISO-639-1 codes (es,en)"},
      {"--keywords", "words and names the audio may hold, comma-separated"},
      {"--stream", "print the text while it is transcribed"},
      {"--to", "language to translate into, for example French or Brazilian Portuguese"},
      {"--file", "file to upload"},
      {"--purpose", "purpose of the file, for example fine-tune"},
      {"--training-file", "identifier of an uploaded training file"},
      {"--to", "language to translate into (for example de, fr, ja)"},
      {"--output", "WAV file for the translated speech"},
      {"--source-transcript", "print the source-language transcript on standard error as well"},
      {"--transcription-model", "model of the source transcript (default gpt-live-transcribe)"},
      {"--noise-reduction", "near_field (headset) or far_field (room microphone)"},
      {"--fast", "send the file as fast as the session takes it, not at its own pace"},
  };
  auto it = help.find(aLong);
  return it == help.end() ? std::string() : it->second;
}

// Builds the synopsis from the options, short name preferred and optional ones in brackets, then
// one line per option. Help starts at column 30, or on the next line when the name part reaches 30
// characters.
std::string CommandUsage(const TCommand& aCommand) {
  std::string text = "usage: klv-openai api " + aCommand.Name;
  for (const auto& o : aCommand.Options) {
    std::string opt = (o.Short.empty() ? o.Long : o.Short) + (o.Value.empty() ? "" : " " + o.Value);
    text += " " + (o.Required ? opt : "[" + opt + "]");
  }
  if (!aCommand.Operand.empty()) text += " [" + aCommand.Operand + "]";
  text += "\n\n" + aCommand.Help + "\n";
  if (!aCommand.Options.empty()) {
    text += "\noptions:\n";
    for (const auto& o : aCommand.Options) {
      std::string name =
          "  " + (o.Short.empty() ? std::string() : o.Short + ", ") + o.Long + (o.Value.empty() ? "" : " " + o.Value);
      std::string help = OptionHelp(o.Long);
      if (o.Repeatable) help += "; repeat for more";
      if (name.size() >= 30) name += "\n" + std::string(30, ' ');
      else name += std::string(30 - name.size(), ' ');
      text += name + help + "\n";
    }
  }
  return text;
}

// The number of words an option's value name has, which is the number of values it takes. For
// example "ROLE CONTENT" gives 2, "MODEL" gives 1, and "" gives 0 for a flag.
int Count(const std::string& aValueName) {
  if (aValueName.empty()) return 0;
  return aValueName.find(' ') == std::string::npos ? 1 : 2;
}

// The option of aCommand named by its long or short name; nullptr for none (the last one wins).
const TOptionDef* FindOption(const TCommand& aCommand, const std::string& aName) {
  const TOptionDef* def = nullptr;
  for (const auto& o : aCommand.Options)
    if (aName == o.Long || (!o.Short.empty() && aName == o.Short)) def = &o;
  return def;
}

// The values of aDef: its "--name=VALUE" value, else the arguments after aArgs[aIndex], which
// aIndex is moved past.
std::vector<std::string> OptionValues(const TOptionDef& aDef, const std::optional<std::string>& aInlineValue,
                                      const std::vector<std::string>& aArgs, size_t& aIndex,
                                      const std::string& aUsage) {
  // A "--name=VALUE" form serves only options with one value. For example "--message=user" is
  // refused, because --message takes ROLE and CONTENT as two separate arguments.
  const int n = Count(aDef.Value);
  std::vector<std::string> values;
  if (aInlineValue) {
    if (n == 0) throw EUsage{"option " + aDef.Long + " takes no value", aUsage};
    if (n != 1) throw EUsage{"option " + aDef.Long + " takes " + aDef.Value, aUsage};
    values.push_back(*aInlineValue);
    return values;
  }
  for (int k = 0; k < n; ++k) {
    if (aIndex + 1 >= aArgs.size()) throw EUsage{"option " + aDef.Long + " expects " + aDef.Value, aUsage};
    values.push_back(aArgs[++aIndex]);
  }
  return values;
}

// Parses the options of aCommand from aArgs; raises EUsage on an unknown or incomplete option.
TParsed ParseOptions(const TCommand& aCommand, const std::vector<std::string>& aArgs, bool& aHelp) {
  TParsed parsed;
  const std::string usage = CommandUsage(aCommand);
  for (size_t i = 0; i < aArgs.size(); ++i) {
    std::string arg = aArgs[i];
    if (arg == "-h" || arg == "--help") {
      aHelp = true;
      return parsed;
    }
    // The operand: a word that is not an option, or whatever follows "--".
    const bool afterDashes = arg == "--" && i + 1 < aArgs.size();
    // Only the first operand is taken. A second bare word falls through to FindOption and is
    // reported as unrecognized.
    if (!aCommand.Operand.empty() && !parsed.Operand && (afterDashes || arg.empty() || arg[0] != '-')) {
      parsed.Operand = afterDashes ? aArgs[++i] : arg;
      continue;
    }
    std::optional<std::string> inlineValue;
    // Only long options are split at '='; "-m=x" is looked up whole and is unknown.
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    const TOptionDef* def = FindOption(aCommand, arg);
    if (!def) throw EUsage{"unrecognized argument: " + aArgs[i], usage};
    const std::vector<std::string> values = OptionValues(*def, inlineValue, aArgs, i, usage);
    auto& slot = parsed.Values[def->Long];
    // A non-repeatable option keeps only its last occurrence. A repeatable one, such as --message,
    // collects all its values in order.
    if (!def->Repeatable) slot.clear();
    slot.insert(slot.end(), values.begin(), values.end());
  }
  // Required options are checked after all arguments, so their order on the line does not matter.
  for (const auto& o : aCommand.Options)
    if (o.Required && !parsed.Has(o.Long))
      throw EUsage{"the following argument is required: " + (o.Short.empty() ? o.Long : o.Short + "/" + o.Long), usage};
  return parsed;
}

// Examples: "0.7" gives 0.7; "0.7x" leaves characters over and is "not a number", as is "abc"
// through invalid_argument; "inf" parses but is not finite; "1e400" overflows into out_of_range
// and is also "not a finite number".
double ToDouble(const TParsed& aParsed, const std::string& aLong, double aDefault, const std::string& aUsage) {
  if (!aParsed.Has(aLong)) return aDefault;
  const std::string text = aParsed.Get(aLong);
  try {
    size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size() && std::isfinite(value)) return value;
    if (used == text.size()) throw EUsage{"option " + aLong + ": not a finite number: " + text, aUsage};
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
    throw EUsage{"option " + aLong + ": not a finite number: " + text, aUsage};
  }
  throw EUsage{"option " + aLong + ": not a number: " + text, aUsage};
}

// stol must use the whole text, and the value must fit in 32 bits. For example "3.5" and
// "5000000000" are refused, and "-1" passes.
int32_t ToInteger(const TParsed& aParsed, const std::string& aLong, int32_t aDefault, const std::string& aUsage) {
  if (!aParsed.Has(aLong)) return aDefault;
  const std::string text = aParsed.Get(aLong);
  try {
    size_t used = 0;
    const long value = std::stol(text, &used);
    if (used == text.size() && value >= INT32_MIN && value <= INT32_MAX) return static_cast<int32_t>(value);
  } catch (const std::exception&) {
  }
  throw EUsage{"option " + aLong + ": not an integer: " + text, aUsage};
}

// A text of the service as printed: line breaks and tabs kept, the controls and escape
// sequences that a terminal would obey removed.
std::string Printable(const std::string& aText) { return ScrubControlCharacters(aText, true); }

// Adds a final line break when the body lacks one, so the shell prompt starts on its own line.
void PrintBody(const std::string& aBody) {
  const std::string text = Printable(aBody);
  std::cout << text;
  if (text.empty() || text.back() != '\n') std::cout << '\n';
}

// An audio reply: for the JSON reply format (also when none is named) its text; every other
// format (text, srt, vtt, verbose_json) is printed as the service sent it.
template <class TReply> void PrintAudioReply(const std::string& aFormat, const std::string& aBody) {
  if (!aFormat.empty() && aFormat != "json") {
    PrintBody(aBody);
    return;
  }
  RequireJSONObject(aBody);
  TklvJSON probe;
  probe.Read(aBody);
  const auto text = probe.GetNode("text");
  if (!text || text->JSONType() != TklvJSONtype::klvJSONString)
    throw EBadReply{"the reply holds no text: " + Excerpt(aBody)};
  PrintBody(TklvOpenAIClass::Create<TReply>(aBody)->Text());
}

// The items of a comma-separated list, blanks around them removed, empty ones left out.
TklvArrayOfString CommaList(const std::string& aText) {
  TklvArrayOfString items;
  for (size_t start = 0;;) {
    const size_t end = std::min(aText.find(',', start), aText.size());
    const std::string item = Trim(std::string_view(aText).substr(start, end - start), " \t");
    if (!item.empty()) items.push_back(item);
    if (end == aText.size()) return items;
    start = end + 1;
  }
}

// Prints a streamed text: each piece as it arrives (standard output flushed after each), then a
// line break, also when the call fails after a piece was printed. aCall gets the handler of the
// pieces and returns the whole text, printed when no piece came.
void PrintStreamed(const std::function<std::string(const TklvOpenAIDeltaEvent&)>& aCall) {
  bool printed = false;
  const auto print = [&](const std::string& aDelta) {
    std::cout << Printable(aDelta);
    std::cout.flush();
    printed = true;
  };
  std::string text;
  try {
    text = aCall(print);
  } catch (...) {
    if (printed) std::cout << std::endl;
    throw;
  }
  // Some calls deliver no pieces; then the returned whole text is printed instead, so nothing
  // prints twice.
  if (!printed) std::cout << Printable(text);
  std::cout << '\n';
}

// Prints a reply that must be a JSON object.
void PrintJSONReply(const std::string& aBody) {
  RequireJSONObject(aBody);
  PrintBody(aBody);
}

// A number option the user gave whose value the request class leaves out (zero) is sent all
// the same: the service would otherwise apply its own default instead of the user's value.
std::string KeepGivenZeros(const std::string& aBody, const TParsed& aParsed,
                           std::initializer_list<std::pair<const char*, const char*>> aOptions) {
  TklvJSON doc;
  doc.Read(aBody);
  bool changed = false;
  for (const auto& [option, member] : aOptions) {
    if (!aParsed.Has(option)) continue;
    if (std::stod(aParsed.Get(option)) != 0) continue;
    if (doc.GetNode(member)) continue;
    doc.AddPair(member, 0);
    changed = true;
  }
  return changed ? doc.Text() : aBody;
}

// The audio temperature travels as text: it must be a finite number, sent as given.
std::string AudioTemperature(const TParsed& aParsed, const std::string& aUsage) {
  if (!aParsed.Has("--temperature")) return {};
  ToDouble(aParsed, "--temperature", 0, aUsage);
  return aParsed.Get("--temperature");
}

// The options that completions and chat completions share.
void SetCompletionOptions(TklvOpenAIClass_Request_Completion_Base& aRequest, const TParsed& aParsed,
                          const std::string& aUsage) {
  aRequest.SetModel(aParsed.Get("--model"));
  aRequest.SetTemperature(ToDouble(aParsed, "--temperature", aRequest.Temperature(), aUsage));
  aRequest.SetN(ToInteger(aParsed, "-n", aRequest.N(), aUsage));
  aRequest.SetMaxTokens(ToInteger(aParsed, "--max-tokens", aRequest.MaxTokens(), aUsage));
  aRequest.SetUser(aParsed.Get("--user"));
}

// The options that every image command shares.
void SetImageOptions(TklvOpenAIClass_Request_Image_Base& aRequest, const TParsed& aParsed, const std::string& aUsage) {
  aRequest.SetN(ToInteger(aParsed, "-n", aRequest.N(), aUsage));
  aRequest.SetSize(aParsed.Get("--size"));
  aRequest.SetResponseFormat(aParsed.Get("--response-format", aRequest.ResponseFormat()));
  aRequest.SetUser(aParsed.Get("--user"));
}

// In order, these fields are the long name, the short name, the value name and whether the option
// is required.
const TOptionDef OptModel{"--model", "-m", "MODEL", true};
const TOptionDef OptId{"--id", "-i", "ID", true};
const TOptionDef OptTemperature{"--temperature", "", "TEMPERATURE"};
const TOptionDef OptN{"-n", "", "N"};
const TOptionDef OptMaxTokens{"--max-tokens", "", "MAX_TOKENS"};
const TOptionDef OptUser{"--user", "", "USER"};
const TOptionDef OptSize{"--size", "", "SIZE"};
const TOptionDef OptResponseFormat{"--response-format", "", "FORMAT"};
const TOptionDef OptPrompt{"--prompt", "", "PROMPT"};

// Each entry pairs a command name, its help text and options with the function that runs it. Run
// looks a name up here by exact match.
std::vector<TCommand> Commands() {
  std::vector<TCommand> c;

  c.push_back({"models.list", "List the models.", {}, [](TCliClient& api, const TParsed&) {
                 PrintJSONReply(api._GetModels());
                 return 0;
               }});
  c.push_back({"models.retrieve", "Show one model.", {OptId}, [](TCliClient& api, const TParsed& p) {
                 PrintJSONReply(api._GetModel(p.Get("--id")));
                 return 0;
               }});
  c.push_back({"models.delete", "Delete a fine-tuned model.", {OptId}, [](TCliClient& api, const TParsed& p) {
                 PrintJSONReply(api._DeleteFineTuneModel(p.Get("--id")));
                 return 0;
               }});

  {
    TCommand cmd{"completions.create",
                 "Complete a prompt.",
                 {OptModel, {"--prompt", "-p", "PROMPT", true}, OptTemperature, OptN, OptMaxTokens, OptUser},
                 {}};
    const std::string usage = CommandUsage(cmd);
    // The usage text is captured by value, so the function can report a bad number together with
    // the usage of its own command.
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      TklvOpenAIClass_Request_Completion r;
      SetCompletionOptions(r, p, usage);
      r.SetPrompt(p.Get("--prompt"));
      PrintJSONReply(api.DoCreateCompletion(KeepGivenZeros(
          r.AsString(), p, {{"--temperature", "temperature"}, {"-n", "n"}, {"--max-tokens", "max_tokens"}})));
      return 0;
    };
    c.push_back(cmd);
  }
  {
    TCommand cmd{
        "chat.completions.create",
        "Answer a conversation; prints the content of each choice.",
        {OptModel, {"--message", "-g", "ROLE CONTENT", true, true}, OptTemperature, OptN, OptMaxTokens, OptUser},
        {}};
    const std::string usage = CommandUsage(cmd);
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      TklvOpenAIClass_Request_ChatCompletion r;
      SetCompletionOptions(r, p, usage);
      // at cannot fail here, because --message is required and ParseOptions has already checked
      // it.
      const auto& m = p.Values.at("--message");
      // The values come in pairs, role then content, since each --message takes two.
      for (size_t i = 0; i + 1 < m.size(); i += 2) r.AddMessage(m[i], m[i + 1]);
      const std::string body = api.DoCreateChatCompletion(KeepGivenZeros(
          r.AsString(), p, {{"--temperature", "temperature"}, {"-n", "n"}, {"--max-tokens", "max_tokens"}}));
      RequireJSONObject(body);
      TklvJSON probe;
      probe.Read(body);
      const auto choices = probe.GetNode("choices");
      // choices must be a JSON list before the reply class reads it.
      if (!choices || choices->JSONType() != TklvJSONtype::klvJSONList)
        throw EBadReply{"the reply holds no choices: " + Excerpt(body)};
      auto reply = TklvOpenAIClass::Create<TklvOpenAIClass_Response_ChatCompletion>(body);
      // Every choice's content is printed with its own line ending.
      for (const auto& choice : reply->Choices()) PrintBody(choice->_Message().Content());
      return 0;
    };
    c.push_back(cmd);
  }
  {
    TCommand cmd{"edits.create",
                 "Edit a text following an instruction.",
                 {OptModel, {"--instruction", "", "TEXT", true}, {"--input", "", "TEXT"}, OptTemperature, OptN},
                 {}};
    const std::string usage = CommandUsage(cmd);
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      TklvOpenAIClass_Request_Edit r;
      r.SetModel(p.Get("--model"));
      r.SetInstruction(p.Get("--instruction"));
      r.SetInput(p.Get("--input"));
      r.SetTemperature(ToDouble(p, "--temperature", r.Temperature(), usage));
      r.SetN(ToInteger(p, "-n", r.N(), usage));
      PrintJSONReply(
          api.DoCreateEdit(KeepGivenZeros(r.AsString(), p, {{"--temperature", "temperature"}, {"-n", "n"}})));
      return 0;
    };
    c.push_back(cmd);
  }
  {
    TCommand cmd{"images.generate",
                 "Create images from a prompt.",
                 {{"--prompt", "-p", "PROMPT", true}, OptN, OptSize, OptResponseFormat, OptUser},
                 {}};
    const std::string usage = CommandUsage(cmd);
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      TklvOpenAIClass_Request_Image r;
      r.SetPrompt(p.Get("--prompt"));
      SetImageOptions(r, p, usage);
      PrintJSONReply(api.DoCreateImage(KeepGivenZeros(r.AsString(), p, {{"-n", "n"}})));
      return 0;
    };
    c.push_back(cmd);
  }
  {
    TCommand cmd{"images.edit",
                 "Edit an image following a prompt.",
                 {{"--image", "", "FILE", true},
                  {"--prompt", "-p", "PROMPT", true},
                  {"--mask", "", "FILE"},
                  OptN,
                  OptSize,
                  OptResponseFormat,
                  OptUser},
                 {}};
    const std::string usage = CommandUsage(cmd);
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      TklvOpenAIClass_Request_Image_Edit r;
      r.SetImage(p.Get("--image"));
      r.SetPrompt(p.Get("--prompt"));
      r.SetMask(p.Get("--mask"));
      SetImageOptions(r, p, usage);
      PrintJSONReply(api.DoCreateImageEdit(KeepGivenZeros(r.AsString(), p, {{"-n", "n"}})));
      return 0;
    };
    c.push_back(cmd);
  }
  {
    TCommand cmd{"images.create_variation",
                 "Create variations of an image.",
                 {{"--image", "", "FILE", true}, OptN, OptSize, OptResponseFormat, OptUser},
                 {}};
    const std::string usage = CommandUsage(cmd);
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      TklvOpenAIClass_Request_Image_Variation r;
      r.SetImage(p.Get("--image"));
      SetImageOptions(r, p, usage);
      PrintJSONReply(api.DoCreateImageVariation(KeepGivenZeros(r.AsString(), p, {{"-n", "n"}})));
      return 0;
    };
    c.push_back(cmd);
  }
  c.push_back({"embeddings.create",
               "Compute the embedding of an input.",
               {OptModel, {"--input", "-i", "INPUT", true}, OptUser},
               [](TCliClient& api, const TParsed& p) {
                 // The request is sent without the KeepGivenZeros pass.
                 TklvOpenAIClass_Request_Embeddings r;
                 // The image members this request carries mean nothing to the embeddings
                 // endpoint; they are left out.
                 r.SetN(0);
                 r.SetResponseFormat("");
                 r.SetModel(p.Get("--model"));
                 r.SetInput(p.Get("--input"));
                 r.SetUser(p.Get("--user"));
                 PrintJSONReply(api.DoCreateEmbeddings(r.AsString()));
                 return 0;
               }});
  {
    TCommand cmd{"audio.transcriptions.create",
                 "Transcribe an audio file; prints the text.",
                 {{"--file", "-f", "FILE", true},
                  OptModel,
                  {"--language", "", "LANGUAGE"},
                  {"--languages", "", "LANGUAGES"},
                  {"--keywords", "", "WORDS"},
                  OptPrompt,
                  OptTemperature,
                  OptResponseFormat,
                  {"--stream", "", ""}},
                 {}};
    const std::string usage = CommandUsage(cmd);
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      TklvOpenAIClass_Request_Transcription r;
      r.SetFilename(p.Get("--file"));
      r.SetModel(p.Get("--model"));
      r.SetLanguage(p.Get("--language"));
      r.SetLanguages(CommaList(p.Get("--languages")));
      r.SetKeywords(CommaList(p.Get("--keywords")));
      r.SetPrompt(p.Get("--prompt"));
      r.SetTemperature(AudioTemperature(p, usage));
      r.SetResponseFormat(p.Get("--response-format"));
      // The streamed call uses the same request; its pieces print as they arrive.
      if (p.Has("--stream")) {
        PrintStreamed(
            [&](const TklvOpenAIDeltaEvent& aOnDelta) { return api.CreateTranscriptionStream(r, aOnDelta)->Text(); });
        return 0;
      }
      PrintAudioReply<TklvOpenAIClass_Response_Transcription>(r.ResponseFormat(),
                                                              api.DoCreateTranscription(r.AsString()));
      return 0;
    };
    c.push_back(cmd);
  }
  {
    TCommand cmd{"audio.translations.create",
                 "Translate an audio file into English; prints the text.",
                 {{"--file", "-f", "FILE", true}, OptModel, OptPrompt, OptTemperature, OptResponseFormat},
                 {}};
    const std::string usage = CommandUsage(cmd);
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      TklvOpenAIClass_Request_Translation r;
      r.SetFilename(p.Get("--file"));
      r.SetModel(p.Get("--model"));
      r.SetPrompt(p.Get("--prompt"));
      r.SetTemperature(AudioTemperature(p, usage));
      r.SetResponseFormat(p.Get("--response-format"));
      PrintAudioReply<TklvOpenAIClass_Response_Translation>(r.ResponseFormat(), api.DoCreateTranslation(r.AsString()));
      return 0;
    };
    c.push_back(cmd);
  }
  {
    TCommand cmd{"realtime.translate",
                 "Translate a WAV file live through a realtime translation session: the translation is\n"
                 "printed as it arrives, the translated speech written to --output. The file (any rate,\n"
                 "any channels) is sent at its own pace unless --fast is given.",
                 {{"--file", "-f", "FILE", true},
                  {"--to", "", "LANGUAGE", true},
                  {"--model", "-m", "MODEL"},
                  {"--output", "-o", "OUT.wav"},
                  {"--source-transcript", "", ""},
                  {"--transcription-model", "", "MODEL"},
                  {"--noise-reduction", "", "KIND"},
                  {"--fast", "", ""}},
                 {}};
    const std::string usage = CommandUsage(cmd);
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      TRealtimeTranslateArgs a;
      a.File = p.Get("--file");
      a.To = p.Get("--to");
      a.Model = p.Get("--model");
      a.OutFile = p.Get("--output");
      // Asking for the transcript without naming a model uses the model written here. Naming a
      // model alone also turns the transcript on.
      if (p.Has("--source-transcript") || p.Has("--transcription-model"))
        a.TranscriptionModel = p.Get("--transcription-model", "gpt-live-transcribe");
      a.NoiseReduction = p.Get("--noise-reduction");
      // The kind is checked here, so a wrong value is a usage error (exit status 2), not a failed
      // call.
      if (!a.NoiseReduction.empty() && a.NoiseReduction != "near_field" && a.NoiseReduction != "far_field")
        throw EUsage{"option --noise-reduction expects near_field or far_field", usage};
      a.Fast = p.Has("--fast");
      // The status from RealtimeTranslate becomes the exit status.
      return RealtimeTranslate(api, a);
    };
    c.push_back(cmd);
  }
  {
    TCommand cmd{"responses.translate",
                 "Translate a text into another language; prints the translation as it arrives.\n"
                 "The text is TEXT, or else standard input; the model is gpt-6-luna unless -m names\n"
                 "another. Uses the Responses endpoint.",
                 {{"--to", "-t", "LANGUAGE", true}, {"--model", "-m", "MODEL"}},
                 {},
                 "TEXT"};
    const std::string usage = CommandUsage(cmd);
    cmd.Run = [usage](TCliClient& api, const TParsed& p) {
      const std::string language = p.Get("--to");
      try {
        // Called only to check the language; an unusable language is turned into a usage error
        // before any text is read.
        OpenAITranslationInstructions(language);
      } catch (const EArgumentException& e) {
        throw EUsage{"option --to: " + e.Message(), usage};
      }
      std::string text;
      if (p.Operand) {
        text = *p.Operand;
      } else {
        // Standard input is read to its end. Trailing line breaks are dropped so that a final
        // newline is not translated.
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      }
      if (text.empty()) throw EUsage{"no text to translate: give TEXT or write it to standard input", usage};
      // The model is set on the client options, so it applies to this TranslateText call.
      if (p.Has("--model")) api.OpenAIOptions().SetTranslationModel(p.Get("--model"));
      PrintStreamed([&](const TklvOpenAIDeltaEvent& aOnDelta) { return api.TranslateText(text, language, aOnDelta); });
      return 0;
    };
    c.push_back(cmd);
  }
  c.push_back({"files.list", "List the uploaded files.", {}, [](TCliClient& api, const TParsed&) {
                 PrintJSONReply(api._ListFiles());
                 return 0;
               }});
  c.push_back({"files.create",
               "Upload a file.",
               {{"--file", "-f", "FILE", true}, {"--purpose", "-p", "PURPOSE", true}},
               [](TCliClient& api, const TParsed& p) {
                 TklvOpenAIClass_Request_UploadFile r;
                 r.SetFilename(p.Get("--file"));
                 r.SetPurpose(p.Get("--purpose"));
                 PrintJSONReply(api.DoUploadFile(r.AsString()));
                 return 0;
               }});
  c.push_back({"files.retrieve", "Show one file.", {OptId}, [](TCliClient& api, const TParsed& p) {
                 PrintJSONReply(api._RetrieveFile(p.Get("--id")));
                 return 0;
               }});
  c.push_back({"files.content", "Print the content of a file.", {OptId}, [](TCliClient& api, const TParsed& p) {
                 // A file's bytes go out as they are, unless a terminal would obey them.
                 const std::string content = api._RetrieveFileContent(p.Get("--id"));
                 // On a terminal, control characters are removed. Sent to a pipe or file, the
                 // bytes go out unchanged.
                 std::cout << (isatty(STDOUT_FILENO) == 1 ? Printable(content) : content);
                 return 0;
               }});
  c.push_back({"files.delete", "Delete a file.", {OptId}, [](TCliClient& api, const TParsed& p) {
                 PrintJSONReply(api._DeleteFile(p.Get("--id")));
                 return 0;
               }});
  c.push_back({"fine_tunes.create",
               "Start a fine-tune.",
               {{"--training-file", "-t", "FILE_ID", true}, {"--model", "-m", "MODEL"}},
               [](TCliClient& api, const TParsed& p) {
                 TklvOpenAIClass_Request_FineTune r;
                 r.SetTrainingFile(p.Get("--training-file"));
                 r.SetModel(p.Get("--model"));
                 PrintJSONReply(api.DoCreateFineTune(r.AsString()));
                 return 0;
               }});
  c.push_back({"fine_tunes.list", "List the fine-tunes.", {}, [](TCliClient& api, const TParsed&) {
                 PrintJSONReply(api._ListFineTunes());
                 return 0;
               }});
  c.push_back({"fine_tunes.get", "Show one fine-tune.", {OptId}, [](TCliClient& api, const TParsed& p) {
                 PrintJSONReply(api._RetrieveFineTune(p.Get("--id")));
                 return 0;
               }});
  c.push_back({"fine_tunes.cancel", "Cancel a fine-tune.", {OptId}, [](TCliClient& api, const TParsed& p) {
                 PrintJSONReply(api._CancelFineTune(p.Get("--id")));
                 return 0;
               }});
  c.push_back({"fine_tunes.events", "List the events of a fine-tune.", {OptId}, [](TCliClient& api, const TParsed& p) {
                 PrintJSONReply(api._ListFineTuneEvents(p.Get("--id")));
                 return 0;
               }});
  c.push_back({"moderations.create",
               "Classify an input.",
               {{"--input", "-i", "INPUT", true}, {"--model", "-m", "MODEL"}},
               [](TCliClient& api, const TParsed& p) {
                 TklvOpenAIClass_Request_Moderation r;
                 r.SetModel(p.Get("--model"));
                 r.SetInput(p.Get("--input"));
                 PrintJSONReply(api.DoCreateModeration(r.AsString()));
                 return 0;
               }});
  return c;
}

// The help column starts at 30 like the option help. A name of 30 characters or more gets a single
// space.
std::string ApiUsage(const std::vector<TCommand>& aCommands) {
  std::string text = "usage: klv-openai [global options] api COMMAND [options]\n\ncommands:\n";
  for (const auto& cmd : aCommands) {
    text += "  " + cmd.Name;
    // The first line of the help; the command's own usage has the rest.
    text += std::string(cmd.Name.size() < 30 ? 30 - cmd.Name.size() : 1, ' ') +
            cmd.Help.substr(0, cmd.Help.find('\n')) + "\n";
  }
  text += "\nRun \"klv-openai api COMMAND --help\" for the options of a command.\n";
  return text;
}

// The host (with port) of a base URL of the form "https://" + host + "/v1"; raises EUsage
// for any other form.
std::string HostOfBaseURL(const std::string& aURL) {
  const std::string scheme = "https://";
  const std::string prefix = "/v1";
  std::string url = aURL;
  // One trailing slash is allowed and removed before the checks.
  if (!url.empty() && url.back() == '/') url.pop_back();
  const std::string refused = "the base URL must have the form https://HOST[:PORT]/v1: " + aURL;
  // The size check makes sure there is at least one host character between scheme and suffix.
  if (url.size() <= scheme.size() + prefix.size() || url.compare(0, scheme.size(), scheme) != 0 ||
      url.compare(url.size() - prefix.size(), prefix.size(), prefix) != 0)
    throw EUsage{refused, GMainUsage};
  const std::string host = url.substr(scheme.size(), url.size() - scheme.size() - prefix.size());
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) throw EUsage{refused, GMainUsage};
  }
  // The port, when given, is a number; a bracketed IPv6 address may hold colons itself.
  const size_t close = host.front() == '[' ? host.find(']') : 0;
  if (close == std::string::npos) throw EUsage{refused, GMainUsage};
  const size_t colon = host.find(':', close);
  // A host starting with ':' has no name, and an unbracketed host with two colons such as "a:1:2"
  // is refused.
  if (host.empty() || colon == 0 || (host.front() != '[' && host.find(':', colon + 1) != std::string::npos))
    throw EUsage{refused, GMainUsage};
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    // Five digits at most are checked before stoi, so the conversion cannot overflow. For example
    // "65536" is still refused by the range check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
      throw EUsage{refused, GMainUsage};
  }
  return host;
}

// Whether a host (with its port) of a base URL is the public service, which refuses every call
// without a key.
bool IsPublicService(std::string aHost) {
  // Letter case, a ":443" port and one trailing dot are dropped before the comparison. For example
  // "API.OpenAI.com.:443" becomes "api.openai.com".
  aHost = LowerCase(aHost);
  for (const std::string suffix : {":443"})
    if (aHost.size() > suffix.size() && aHost.compare(aHost.size() - suffix.size(), suffix.size(), suffix) == 0)
      aHost.resize(aHost.size() - suffix.size());
  if (!aHost.empty() && aHost.back() == '.') aHost.pop_back();
  return aHost == "api.openai.com";
}

// Seconds of --timeout as milliseconds: a finite number above zero.
int TimeoutMilliseconds(const std::string& aText) {
  const std::string refused = "option --timeout: not a number of seconds above zero: " + aText;
  size_t used = 0;
  double seconds = 0;
  try {
    seconds = std::stod(aText, &used);
  } catch (const std::exception&) {
    throw EUsage{refused, GMainUsage};
  }
  if (used != aText.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 24 * 3600.0)
    throw EUsage{refused, GMainUsage};
  return std::max(1, static_cast<int>(seconds * 1000));
}

// The environment is read first, so --base-url and --organization on the command line override it.
// Global options are accepted only before the word "api".
int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string baseURL, caFile, organization, logFile;
  int timeout = 0;
  if (const char* env = std::getenv("OPENAI_BASE_URL"); env && *env) baseURL = env;
  if (const char* env = std::getenv("OPENAI_ORG_ID"); env && *env) organization = env;

  size_t i = 0;
  // Takes the next argument as the option's value and moves i past it. This is why the loop below
  // must not step over it again.
  auto value = [&](const std::string& aName) -> std::string {
    if (i + 1 >= args.size()) throw EUsage{"option " + aName + " expects a value", GMainUsage};
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << GMainUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "klv-openai " << klvVersion << "\n";
      return 0;
    }
    if (a == "--base-url") baseURL = value(a);
    else if (a.rfind("--base-url=", 0) == 0) baseURL = a.substr(11);
    else if (a == "--ca-file") caFile = value(a);
    else if (a.rfind("--ca-file=", 0) == 0) caFile = a.substr(10);
    else if (a == "--organization" || a == "-o") organization = value(a);
    else if (a.rfind("--organization=", 0) == 0) organization = a.substr(15);
    else if (a == "--timeout") timeout = TimeoutMilliseconds(value(a));
    else if (a.rfind("--timeout=", 0) == 0) timeout = TimeoutMilliseconds(a.substr(10));
    else if (a == "--log") logFile = value(a);
    else if (a.rfind("--log=", 0) == 0) logFile = a.substr(6);
    else if (a == "api") break;
    else throw EUsage{"unrecognized argument: " + a, GMainUsage};
  }
  // Reached when the arguments ran out before the word "api".
  if (i >= args.size()) throw EUsage{"expected \"api\" and a command", GMainUsage};
  ++i;

  const auto commands = Commands();
  if (i >= args.size()) throw EUsage{"a command is required", ApiUsage(commands)};
  if (args[i] == "-h" || args[i] == "--help") {
    std::cout << ApiUsage(commands);
    return 0;
  }
  const TCommand* command = nullptr;
  for (const auto& c : commands)
    if (c.Name == args[i]) command = &c;
  if (!command) throw EUsage{"unknown command: " + args[i], ApiUsage(commands)};

  bool help = false;
  // Only the arguments after the command name are parsed as its options.
  const TParsed parsed =
      ParseOptions(*command, std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()), help);
  if (help) {
    std::cout << CommandUsage(*command);
    return 0;
  }

  TCliClient api;
  // Without a base URL, the client keeps the host it already has; the key check below tests that
  // host.
  if (!baseURL.empty()) api.OpenAIOptions().SetHost(HostOfBaseURL(baseURL));
  const char* key = std::getenv("OPENAI_API_KEY");
  // The public service refuses every call without a key; a local server may need none.
  if ((!key || !*key) && IsPublicService(api.OpenAIOptions().Host()))
    throw EUsage{"set the environment variable OPENAI_API_KEY to your API key", GMainUsage};
  // An empty key is still set when the variable exists, which is allowed only for a host other
  // than the public service.
  if (key) api.OpenAIOptions().SetApiKey(key);
  api.OpenAIOptions().SetOrganization(organization);
  // The file's authorities are trusted besides the system's, not instead of them.
  if (!caFile.empty()) api.TLSOptions().SetAdditionalRootCertFile(caFile);
  // 0, the value when --timeout is not given, is passed as is.
  api.SetTotalTimeout(timeout);
  // A redirect or any other status than 2xx is a failure, never a reply to print.
  api.SetRaiseOnNon2xx(true);
  // A command that makes several calls makes them over one connection (the translations
  // endpoint excepted, which opens one per call).
  api.SetKeepConnections(true);
  if (!logFile.empty()) {
    api.OpenAIOptions().LogOptions().SetFileName(logFile);
    api.OpenAIOptions().LogOptions().SetEnabled(true);
  }
  return command->Run(api, parsed);
}

// The message of a failed call; an error body longer than kMaxPrintedErrorBody is cut there (at
// a character's start) with a note of its full size.
std::string FailureMessage(const EIdHTTPProtocolException& e) {
  const std::string& body = e.ErrorMessage();
  const std::string& message = e.Message();
  if (body.size() <= kMaxPrintedErrorBody || message.size() < body.size() ||
      message.compare(message.size() - body.size(), body.size(), body) != 0)
    return message;
  size_t cut = kMaxPrintedErrorBody;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return message.substr(0, message.size() - body.size()) + body.substr(0, cut) + "\n[error body cut at " +
         std::to_string(cut) + " of " + std::to_string(body.size()) + " bytes]";
}

} // namespace

// Each kind of failure gets its own exit status: 2 for usage errors and 1 for everything else.
int main(int argc, char** argv) {
  int status = 0;
  try {
    status = Run(argc, argv);
  } catch (const EUsage& e) {
    std::cerr << e.Usage << "\nklv-openai: error: " << Printable(e.Message) << "\n";
    return 2;
  } catch (const EBadReply& e) {
    // Output already printed goes out before the error, so it precedes the message.
    std::cout.flush();
    std::cerr << "klv-openai: " << Printable(e.Message) << "\n";
    return 1;
  } catch (const EIdHTTPProtocolException& e) {
    std::cerr << "klv-openai: " << Printable(FailureMessage(e)) << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "klv-openai: " << Printable(e.what()) << "\n";
    return 1;
  }
  // What was printed must have reached standard output.
  std::cout.flush();
  // Checks both the C++ stream and the C stdio buffer, so a write error that appears only at the
  // final flush, such as a full disk, still ends with status 1.
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::cerr << "klv-openai: cannot write to standard output\n";
    return 1;
  }
  return status;
}
