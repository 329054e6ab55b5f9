// The parser: reads JSON text into the entries of its documents (see TklvJSONEntry), resolving
// the escapes of string values and converting the numbers that convert quickly and exactly as it
// goes (their text as read stays). Lenient: it stops at the first fault, keeping what it
// completed.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/klvJSON_Arena.h"
#include "json/klvJSON_Convert.h"
#include "json/klvJSON_Parser.h"
#include "json/klvJSON_Unicode.h"

namespace klv {

namespace {

// Documents nested deeper than this end the parse like any other fault; no real reply comes
// near it, and it keeps hostile input from exhausting the stack.
constexpr int kMaxDepth = 512;

} // namespace

// Reads JSON text by index into a document. Every routine returns false on the first fault,
// which ends the whole parse; what was appended before stays. The items of the document being
// read wait on a stack and move into their document, allocated once, when it ends.
class TklvJSONParser {
public:
  // Reads the arena's copy of the text.
  explicit TklvJSONParser(TklvJSONArena& aArena)
      : Text(aArena.Text().data()), P(Text), End(Text + aArena.Text().size()), Arena(aArena) {
    Stack.reserve(256);
  }
  TklvJSONParser(const TklvJSONParser&) = delete;
  TklvJSONParser& operator=(const TklvJSONParser&) = delete;

  // A text whose first character is '[' is read as an array, any other as an object.
  void ReadDocument(TklvJSON& aDoc) {
    if (P < End && *P == '[') {
      aDoc.FIsArray = true;
      ParseArray(aDoc, 1);
    } else {
      ParseObject(aDoc, 1);
    }
  }

private:
  const char* const Text;
  const char* P;
  const char* End;
  TklvJSONArena& Arena;
  std::vector<TklvJSONEntry> Stack;

  // Moves the items from aMark up into aDoc, to be built when aDoc is first used. A document
  // holds at most 2^31 - 1 items (which would take 32 GiB of entries), as many as Count gives;
  // beyond that it keeps the first ones.
  void Finish(TklvJSON& aDoc, size_t aMark) {
    const size_t count = std::min<size_t>(Stack.size() - aMark, TklvJSONItemList::kMaxCapacity);
    if (count == 0) return;
    TklvJSONEntry* entries = Arena.NewEntries(count);
    std::memcpy(static_cast<void*>(entries), Stack.data() + aMark, count * sizeof(TklvJSONEntry));
    aDoc.FPending = entries;
    aDoc.FPendingCount.store(static_cast<uint32_t>(count), std::memory_order_relaxed);
    Stack.resize(aMark);
  }

  // Where a string value's escapes are resolved as it is read, before its copy into the arena;
  // grown to the longest such string.
  std::unique_ptr<char[]> Decoded;
  size_t DecodedCapacity = 0;

  // The farthest place of a name in the text and the longest name a read takes; beyond them the
  // parse ends, like any other fault.
  static constexpr uint64_t kMaxNameOffset = (uint64_t{1} << 40) - 1;
  static constexpr uint64_t kMaxNameLength = (uint64_t{1} << 24) - 1;

  // Appends the entry of an item named aName (a null view for an array element) of kind aType:
  // aText is its value's text as read, which lies in the text when aInText (strings and numbers)
  // and locates the value; aPayload is what the kind keeps (see TklvJSONEntry). False for what a
  // read does not take (a name of 16 MiB or more, or starting 1 TiB or more into the text; a
  // value of 4 GiB or more).
  [[gnu::always_inline]] bool Push(std::string_view aName, TklvJSONtype aType, std::string_view aText, bool aInText,
                                   uint64_t aPayload, bool aFlag = false, bool aConverted = false,
                                   bool aDecoded = false) {
    const bool member = aName.data() != nullptr;
    const uint64_t nameOffset = member ? static_cast<uint64_t>(aName.data() - Text) : 0;
    uint64_t offset = nameOffset;
    uint64_t gap = 0;
    if (aInText) {
      if (member) gap = static_cast<uint64_t>(aText.data() - (aName.data() + aName.size()));
      else offset = static_cast<uint64_t>(aText.data() - Text);
    }
    if (offset > TklvJSONEntry::kMaxNameOffset || aName.size() > TklvJSONEntry::kMaxNameLength ||
        gap > TklvJSONEntry::kMaxGap || aText.size() > TklvJSONEntry::kMaxValueLength)
      return PushWide(aName, aType, aText, aPayload, aFlag, aConverted, aDecoded);
    // Made in registers and stored whole: setting the fields in place stores parts of a word that
    // the next field's setting loads again, which stalls the processor on every item.
    TklvJSONEntry e;
    e.Kind = static_cast<uint64_t>(aType);
    e.Flag = aFlag;
    e.Converted = aConverted;
    e.IsDecoded = aDecoded;
    e.IsWide = false;
    e.TextLength = aConverted && aText.size() <= TklvJSONEntry::kMaxTextLength ? aText.size() : 0;
    e.NameOffset = offset;
    e.NameLength = aName.size();
    e.Gap = gap;
    e.Value.Length = aPayload;
    Stack.push_back(e);
    return true;
  }

  // The same for an item whose place does not fit an entry, or that a read does not take.
  [[gnu::noinline]] bool PushWide(std::string_view aName, TklvJSONtype aType, std::string_view aText, uint64_t aPayload,
                                  bool aFlag, bool aConverted, bool aDecoded) {
    const bool member = aName.data() != nullptr;
    const uint64_t nameOffset = member ? static_cast<uint64_t>(aName.data() - Text) : 0;
    if (nameOffset > kMaxNameOffset || aName.size() > kMaxNameLength || aText.size() > TklvJSONEntry::kMaxValueLength)
      return false;
    TklvJSONEntry& e = Stack.emplace_back();
    e.Kind = static_cast<uint64_t>(aType);
    e.Flag = aFlag;
    e.Converted = aConverted;
    e.IsDecoded = aDecoded;
    e.IsWide = true;
    e.TextLength = 0;
    e.NameOffset = 0;
    e.NameLength = 0;
    e.Gap = 0;
    e.Value.Wide = Arena.AddWide(member ? aName : std::string_view(), aText, aPayload);
    return true;
  }

  void SkipBlanks() {
    while (P < End) {
      char c = *P;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f') {
        ++P;
      } else if (c == '#') {
        const void* lf = std::memchr(P, '\n', static_cast<size_t>(End - P));
        P = lf ? static_cast<const char*>(lf) : End;
      } else {
        break;
      }
    }
  }

  // P is on the opening quote. On success aText is the raw text between the quotes, aEscapes
  // whether it holds an escape, and P is past the closing quote. An escape "\u" takes the
  // backslash, the u and four more characters; any other escape takes two.
  bool ReadString(std::string_view& aText, bool& aEscapes) {
    const char* start = P + 1;
    const char* q = start;
    aEscapes = false;
    for (;;) {
      q = FindQuoteOrBackslash(q, End);
      if (q >= End) return false;
      if (*q == '"') break;
      aEscapes = true;
      if (End - q < 2) return false;
      if (q[1] == 'u') {
        if (End - q < 6) return false;
        q += 6;
      } else {
        q += 2;
      }
    }
    aText = std::string_view(start, static_cast<size_t>(q - start));
    P = q + 1;
    return true;
  }

  // A string value: as ReadString, and when it holds escapes they are resolved in the same pass,
  // as UnescapeJSONString resolves them, into aDecoded (in the parser's buffer, valid until the
  // next string); aDecodedOk is false when an escape is malformed (the string is then read as
  // ReadString reads it, and decoding it later reports the fault).
  bool ReadStringValue(std::string_view& aText, bool& aEscapes, std::string_view& aDecoded, bool& aDecodedOk) {
    const char* const start = P + 1;
    const char* q = FindQuoteOrBackslash(start, End);
    aDecodedOk = false;
    if (q >= End) return false;
    if (*q == '"') {
      aEscapes = false;
      aText = std::string_view(start, static_cast<size_t>(q - start));
      P = q + 1;
      return true;
    }
    aEscapes = true;
    // Makes room for decoding up to aAt and returns aOut, moved with the buffer when it grows.
    // The output never gets ahead of the input, so room for the input read so far and one more
    // chunk of 16 bytes (stored whole) is room enough.
    auto reserve = [&](const char* aAt, char* aOut) {
      const size_t need = static_cast<size_t>(aAt - start) + 32;
      if (need <= DecodedCapacity) return aOut;
      const size_t written = aOut ? static_cast<size_t>(aOut - Decoded.get()) : 0;
      size_t capacity = std::max<size_t>(DecodedCapacity * 2, 256);
      while (capacity < need) capacity *= 2;
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (DecodedCapacity) std::memcpy(grown.get(), Decoded.get(), DecodedCapacity);
      Decoded = std::move(grown);
      DecodedCapacity = capacity;
      return Decoded.get() + written;
    };
    reserve(q, nullptr);
    char* out = Decoded.get();
    std::memcpy(out, start, static_cast<size_t>(q - start));
    out += q - start;
    // Q is on a backslash.
    for (;;) {
      if (End - q < 2) return false;
      if (q[1] == 'u') {
        if (End - q < 6) return false;
        const int32_t unit = JSONHexUnit(q + 2);
        if (unit < 0) return ReadUndecoded(start, aText);
        q += 6;
        uint32_t codePoint = static_cast<uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && End - q >= 6 && q[0] == '\\' && q[1] == 'u') {
          // A high surrogate followed by a low one is one character.
          const int32_t low = JSONHexUnit(q + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            codePoint =
                0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            q += 6;
          }
        }
        out = PutUtf8(out, codePoint);
      } else {
        char unescaped;
        switch (q[1]) {
        case '\\': unescaped = '\\'; break;
        case '"': unescaped = '"'; break;
        case '/': unescaped = '/'; break;
        case 'b': unescaped = '\b'; break;
        case 'f': unescaped = '\f'; break;
        case 'r':
        case 'R': unescaped = '\r'; break;
        case 'n':
        case 'N': unescaped = '\n'; break;
        case 't':
        case 'T': unescaped = '\t'; break;
        default: return ReadUndecoded(start, aText);
        }
        *out++ = unescaped;
        q += 2;
      }
      // The plain run up to the next quote or backslash, 16 bytes at a time.
      for (;;) {
        out = reserve(q, out);
#if defined(__SSE2__)
        if (End - q >= 16) {
          const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
          const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
              _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\')))));
          if (!mask) {
            q += 16;
            out += 16;
            continue;
          }
          const unsigned run = static_cast<unsigned>(__builtin_ctz(mask));
          q += run;
          out += run;
          break;
        }
#endif
        const char* stop = FindQuoteOrBackslash(q, End);
        out = reserve(stop, out);
        std::memcpy(out, q, static_cast<size_t>(stop - q));
        out += stop - q;
        q = stop;
        break;
      }
      if (q >= End) return false;
      if (*q == '"') break;
    }
    aText = std::string_view(start, static_cast<size_t>(q - start));
    aDecoded = std::string_view(Decoded.get(), static_cast<size_t>(out - Decoded.get()));
    aDecodedOk = true;
    P = q + 1;
    return true;
  }

  // Reads the string that starts at aStart again, without decoding, after a malformed escape.
  bool ReadUndecoded(const char* aStart, std::string_view& aText) {
    P = aStart - 1;
    bool escapes;
    return ReadString(aText, escapes);
  }

  // The first '"' or '\\' in [aFrom, aEnd), or aEnd.
  static const char* FindQuoteOrBackslash(const char* aFrom, const char* aEnd) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (aEnd - aFrom >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aFrom));
      const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
      if (mask) return aFrom + __builtin_ctz(static_cast<unsigned>(mask));
      aFrom += 16;
    }
#endif
    while (aFrom < aEnd && *aFrom != '"' && *aFrom != '\\') ++aFrom;
    return aFrom;
  }

  bool ReadNumber() {
    if (*P == '+' || *P == '-') ++P;
    const char* digits = P;
    P = SkipJSONDigits(P, End);
    if (P == digits) return false;
    if (P < End && *P == '.') {
      digits = ++P;
      P = SkipJSONDigits(P, End);
      if (P == digits) return false;
    }
    if (P < End && (*P == 'e' || *P == 'E')) {
      ++P;
      if (P < End && (*P == '+' || *P == '-')) ++P;
      digits = P;
      P = SkipJSONDigits(P, End);
      if (P == digits) return false;
    }
    return true;
  }

  bool ReadLiteral(const char* aLower, size_t aLength) {
    if (static_cast<size_t>(End - P) < aLength) return false;
    for (size_t i = 0; i < aLength; ++i) {
      char c = P[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != aLower[i]) return false;
    }
    P += aLength;
    return true;
  }

  // Reads the number at P named aName, or an array element (aName a null view), onto the stack.
  // A number that converts quickly and exactly keeps its value; its text is found again. Inline:
  // arrays read their numbers with it, which make up most large arrays, without a call.
  [[gnu::always_inline]] bool ParseNumber(std::string_view aName) {
    const char* const start = P;
    double number;
    if (const char* numberEnd = ScanExactJSONNumber(P, End, number)) {
      P = numberEnd;
      return Push(aName, TklvJSONtype::klvJSONNumber, std::string_view(start, static_cast<size_t>(P - start)), true,
                  std::bit_cast<uint64_t>(number), false, true);
    }
    if (!ReadNumber()) return false;
    const std::string_view text(start, static_cast<size_t>(P - start));
    return Push(aName, TklvJSONtype::klvJSONNumber, text, true, text.size());
  }

  // Reads one value named aName, or an array element (aName a null view), onto the stack, at
  // nesting level aDepth.
  bool ParseValue(std::string_view aName, int aDepth) {
    if (P >= End) return false;
    switch (*P) {
    case '"': {
      std::string_view text, decoded;
      bool escapes, decodedOk;
      if (!ReadStringValue(text, escapes, decoded, decodedOk)) return false;
      if (!decodedOk) return Push(aName, TklvJSONtype::klvJSONString, text, true, text.size(), escapes);
      if (text.size() > TklvJSONEntry::kMaxValueLength) return false;
      const char* stored = Arena.AddDecoded(text, decoded.data(), decoded.size());
      return Push(aName, TklvJSONtype::klvJSONString, text, true, reinterpret_cast<uintptr_t>(stored), true, false,
                  true);
    }
    case '+':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return ParseNumber(aName);
    case 't':
    case 'T':
      if (!ReadLiteral("true", 4)) return false;
      return Push(aName, TklvJSONtype::klvJSONBoolean, "true", false, 0, true);
    case 'f':
    case 'F':
      if (!ReadLiteral("false", 5)) return false;
      return Push(aName, TklvJSONtype::klvJSONBoolean, "false", false, 0);
    case 'n':
    case 'N':
      if (!ReadLiteral("null", 4)) return false;
      return Push(aName, TklvJSONtype::klvJSONNull, "null", false, 0);
    case '[':
    case '{': {
      if (aDepth >= kMaxDepth) return false;
      const bool isArray = *P == '[';
      TklvJSON& aNested = *Arena.NewDocument();
      bool ok;
      if (isArray) {
        aNested.FIsArray = true;
        ok = ParseArray(aNested, aDepth + 1);
      } else {
        ok = ParseObject(aNested, aDepth + 1);
      }
      // The nested item is kept also when its contents end in a fault.
      if (!Push(aName, isArray ? TklvJSONtype::klvJSONList : TklvJSONtype::klvJSONObject, {}, false,
                reinterpret_cast<uintptr_t>(&aNested)))
        return false;
      return ok;
    }
    default: return false;
    }
  }

  bool ParseObject(TklvJSON& aDoc, int aDepth) {
    SkipBlanks();
    if (P >= End || *P != '{') return false;
    ++P;
    const size_t mark = Stack.size();
    bool ok = false;
    for (;;) {
      SkipBlanks();
      if (P >= End) break;
      if (*P == '}') {
        ++P;
        ok = true;
        break;
      }
      if (*P != '"') break;
      std::string_view name;
      bool escapes;
      if (!ReadString(name, escapes)) break;
      SkipBlanks();
      if (P >= End || *P != ':') break;
      ++P;
      SkipBlanks();
      if (!ParseValue(name, aDepth)) break;
      SkipBlanks();
      if (P < End && *P == ',') ++P;
    }
    Finish(aDoc, mark);
    return ok;
  }

  bool ParseArray(TklvJSON& aDoc, int aDepth) {
    if (P >= End || *P != '[') return false;
    ++P;
    const size_t mark = Stack.size();
    bool ok = false;
    for (;;) {
      SkipBlanks();
      if (P >= End) break;
      if (*P == ']') {
        ++P;
        ok = true;
        break;
      }
      const bool number = static_cast<unsigned char>(*P - '0') < 10 || *P == '-';
      if (!(number ? ParseNumber(std::string_view()) : ParseValue(std::string_view(), aDepth))) break;
      SkipBlanks();
      if (P < End && *P == ',') ++P;
    }
    Finish(aDoc, mark);
    return ok;
  }
};

void ReadJSONText(TklvJSONArena& aArena, TklvJSON& aDoc) {
  TklvJSONParser parser(aArena);
  parser.ReadDocument(aDoc);
}

} // namespace klv
