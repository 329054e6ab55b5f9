// The parser: reads JSON text into the entries of its documents (see TklvJSONEntry), resolving
// the escapes of string values and converting the numbers that convert quickly and exactly as it
// goes (their text as read stays). Lenient: it stops at the first fault, keeping what it
// completed.
#include <algorithm>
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
  // holds at most 2^32 - 1 items (which would take 96 GiB of entries); beyond that it keeps the
  // first ones.
  void Finish(TklvJSON& aDoc, size_t aMark) {
    const size_t Count = std::min<size_t>(Stack.size() - aMark, UINT32_MAX);
    if (Count == 0) return;
    TklvJSONEntry* Entries = Arena.NewEntries(Count);
    std::memcpy(static_cast<void*>(Entries), Stack.data() + aMark, Count * sizeof(TklvJSONEntry));
    aDoc.FPending = Entries;
    aDoc.FPendingCount.store(static_cast<uint32_t>(Count), std::memory_order_relaxed);
    Stack.resize(aMark);
  }

  // Where a string value's escapes are resolved as it is read, before its copy into the arena;
  // grown to the longest such string.
  std::unique_ptr<char[]> Decoded;
  size_t DecodedCapacity = 0;

  // False for what an entry cannot hold (a name of 16 MiB or more, or starting 1 TiB or more
  // into the text; a value of 4 GiB or more); that ends the parse like any other fault.
  bool Push(std::string_view aName, TklvJSONtype aType, std::string_view aValue, bool aEscapes = false) {
    return Push(aName, aType, aValue, aValue, aEscapes, false);
  }
  // The same for a string whose escapes were resolved: aStored is then the decoded text in the
  // arena (aValue still the text as read).
  bool Push(std::string_view aName, TklvJSONtype aType, std::string_view aValue, std::string_view aStored,
            bool aEscapes, bool aDecoded) {
    const uint64_t NameOffset = aName.empty() ? 0 : static_cast<uint64_t>(aName.data() - Text);
    if (NameOffset > TklvJSONEntry::kMaxNameOffset || aName.size() > TklvJSONEntry::kMaxNameLength ||
        aValue.size() > TklvJSONEntry::kMaxValueLength)
      return false;
    TklvJSONEntry& E = Stack.emplace_back();
    E.Key.Name.Offset = NameOffset;
    E.Key.Name.Length = aName.size();
    E.Value.Text = aStored.data();
    E.ValueLength = static_cast<uint32_t>(aStored.size());
    E.Type = aType;
    E.Escapes = aEscapes;
    E.Converted = false;
    E.Decoded = aDecoded;
    return true;
  }

  // An array element that is a number converted as it is read (see TklvJSONEntry).
  bool PushNumber(std::string_view aText, double aValue) {
    if (aText.size() > TklvJSONEntry::kMaxValueLength) return false;
    TklvJSONEntry& E = Stack.emplace_back();
    E.Key.Number = aValue;
    E.Value.Text = aText.data();
    E.ValueLength = static_cast<uint32_t>(aText.size());
    E.Type = TklvJSONtype::klvJSONNumber;
    E.Gap = 0;
    E.Converted = true;
    E.Decoded = false;
    return true;
  }

  // A member that is a number converted as it is read, its text aGap (1 to 255) bytes after the
  // end of its name.
  bool PushNumber(std::string_view aName, size_t aGap, std::string_view aText, double aValue) {
    const uint64_t NameOffset = static_cast<uint64_t>(aName.data() - Text);
    if (NameOffset > TklvJSONEntry::kMaxNameOffset || aName.size() > TklvJSONEntry::kMaxNameLength ||
        aText.size() > TklvJSONEntry::kMaxValueLength)
      return false;
    TklvJSONEntry& E = Stack.emplace_back();
    E.Key.Name.Offset = NameOffset;
    E.Key.Name.Length = aName.size();
    E.Value.Number = aValue;
    E.ValueLength = static_cast<uint32_t>(aText.size());
    E.Type = TklvJSONtype::klvJSONNumber;
    E.Gap = static_cast<uint8_t>(aGap);
    E.Converted = true;
    E.Decoded = false;
    return true;
  }

  void SkipBlanks() {
    while (P < End) {
      char C = *P;
      if (C == ' ' || C == '\n' || C == '\r' || C == '\t' || C == '\f') {
        ++P;
      } else if (C == '#') {
        const void* Lf = std::memchr(P, '\n', static_cast<size_t>(End - P));
        P = Lf ? static_cast<const char*>(Lf) : End;
      } else {
        break;
      }
    }
  }

  // P is on the opening quote. On success aText is the raw text between the quotes, aEscapes
  // whether it holds an escape, and P is past the closing quote. An escape "\u" takes the
  // backslash, the u and four more characters; any other escape takes two.
  bool ReadString(std::string_view& aText, bool& aEscapes) {
    const char* Start = P + 1;
    const char* Q = Start;
    aEscapes = false;
    for (;;) {
      Q = FindQuoteOrBackslash(Q, End);
      if (Q >= End) return false;
      if (*Q == '"') break;
      aEscapes = true;
      if (End - Q < 2) return false;
      if (Q[1] == 'u') {
        if (End - Q < 6) return false;
        Q += 6;
      } else {
        Q += 2;
      }
    }
    aText = std::string_view(Start, static_cast<size_t>(Q - Start));
    P = Q + 1;
    return true;
  }

  // A string value: as ReadString, and when it holds escapes they are resolved in the same pass,
  // as UnescapeJSONString resolves them, into aDecoded (in the parser's buffer, valid until the
  // next string); aDecodedOk is false when an escape is malformed (the string is then read as
  // ReadString reads it, and decoding it later reports the fault).
  bool ReadStringValue(std::string_view& aText, bool& aEscapes, std::string_view& aDecoded, bool& aDecodedOk) {
    const char* const Start = P + 1;
    const char* Q = FindQuoteOrBackslash(Start, End);
    aDecodedOk = false;
    if (Q >= End) return false;
    if (*Q == '"') {
      aEscapes = false;
      aText = std::string_view(Start, static_cast<size_t>(Q - Start));
      P = Q + 1;
      return true;
    }
    aEscapes = true;
    // Makes room for decoding up to aAt and returns aOut, moved with the buffer when it grows.
    // The output never gets ahead of the input, so room for the input read so far and one more
    // chunk of 16 bytes (stored whole) is room enough.
    auto Reserve = [&](const char* aAt, char* aOut) {
      const size_t Need = static_cast<size_t>(aAt - Start) + 32;
      if (Need <= DecodedCapacity) return aOut;
      const size_t Written = aOut ? static_cast<size_t>(aOut - Decoded.get()) : 0;
      size_t Capacity = std::max<size_t>(DecodedCapacity * 2, 256);
      while (Capacity < Need) Capacity *= 2;
      std::unique_ptr<char[]> Grown(new char[Capacity]);
      if (DecodedCapacity) std::memcpy(Grown.get(), Decoded.get(), DecodedCapacity);
      Decoded = std::move(Grown);
      DecodedCapacity = Capacity;
      return Decoded.get() + Written;
    };
    Reserve(Q, nullptr);
    char* Out = Decoded.get();
    std::memcpy(Out, Start, static_cast<size_t>(Q - Start));
    Out += Q - Start;
    // Q is on a backslash.
    for (;;) {
      if (End - Q < 2) return false;
      if (Q[1] == 'u') {
        if (End - Q < 6) return false;
        const int32_t Unit = JSONHexUnit(Q + 2);
        if (Unit < 0) return ReadUndecoded(Start, aText);
        Q += 6;
        uint32_t CodePoint = static_cast<uint32_t>(Unit);
        if (Unit >= 0xD800 && Unit <= 0xDBFF && End - Q >= 6 && Q[0] == '\\' && Q[1] == 'u') {
          // A high surrogate followed by a low one is one character.
          const int32_t Low = JSONHexUnit(Q + 2);
          if (Low >= 0xDC00 && Low <= 0xDFFF) {
            CodePoint = 0x10000 + ((static_cast<uint32_t>(Unit) - 0xD800) << 10) + (static_cast<uint32_t>(Low) - 0xDC00);
            Q += 6;
          }
        }
        Out = PutUtf8(Out, CodePoint);
      } else {
        char Unescaped;
        switch (Q[1]) {
        case '\\': Unescaped = '\\'; break;
        case '"': Unescaped = '"'; break;
        case '/': Unescaped = '/'; break;
        case 'b': Unescaped = '\b'; break;
        case 'f': Unescaped = '\f'; break;
        case 'r': case 'R': Unescaped = '\r'; break;
        case 'n': case 'N': Unescaped = '\n'; break;
        case 't': case 'T': Unescaped = '\t'; break;
        default: return ReadUndecoded(Start, aText);
        }
        *Out++ = Unescaped;
        Q += 2;
      }
      // The plain run up to the next quote or backslash, 16 bytes at a time.
      for (;;) {
        Out = Reserve(Q, Out);
#if defined(__SSE2__)
        if (End - Q >= 16) {
          const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Q));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), Chunk);
          const unsigned Mask = static_cast<unsigned>(_mm_movemask_epi8(
              _mm_or_si128(_mm_cmpeq_epi8(Chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(Chunk, _mm_set1_epi8('\\')))));
          if (!Mask) {
            Q += 16;
            Out += 16;
            continue;
          }
          const unsigned Run = static_cast<unsigned>(__builtin_ctz(Mask));
          Q += Run;
          Out += Run;
          break;
        }
#endif
        const char* Stop = FindQuoteOrBackslash(Q, End);
        Out = Reserve(Stop, Out);
        std::memcpy(Out, Q, static_cast<size_t>(Stop - Q));
        Out += Stop - Q;
        Q = Stop;
        break;
      }
      if (Q >= End) return false;
      if (*Q == '"') break;
    }
    aText = std::string_view(Start, static_cast<size_t>(Q - Start));
    aDecoded = std::string_view(Decoded.get(), static_cast<size_t>(Out - Decoded.get()));
    aDecodedOk = true;
    P = Q + 1;
    return true;
  }

  // Reads the string that starts at aStart again, without decoding, after a malformed escape.
  bool ReadUndecoded(const char* aStart, std::string_view& aText) {
    P = aStart - 1;
    bool Escapes;
    return ReadString(aText, Escapes);
  }

  // The first '"' or '\\' in [aFrom, aEnd), or aEnd.
  static const char* FindQuoteOrBackslash(const char* aFrom, const char* aEnd) {
#if defined(__SSE2__)
    const __m128i Quote = _mm_set1_epi8('"');
    const __m128i Backslash = _mm_set1_epi8('\\');
    while (aEnd - aFrom >= 16) {
      const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aFrom));
      const int Mask =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(Chunk, Quote), _mm_cmpeq_epi8(Chunk, Backslash)));
      if (Mask) return aFrom + __builtin_ctz(static_cast<unsigned>(Mask));
      aFrom += 16;
    }
#endif
    while (aFrom < aEnd && *aFrom != '"' && *aFrom != '\\') ++aFrom;
    return aFrom;
  }

  bool ReadNumber() {
    if (*P == '+' || *P == '-') ++P;
    const char* Digits = P;
    P = SkipJSONDigits(P, End);
    if (P == Digits) return false;
    if (P < End && *P == '.') {
      Digits = ++P;
      P = SkipJSONDigits(P, End);
      if (P == Digits) return false;
    }
    if (P < End && (*P == 'e' || *P == 'E')) {
      ++P;
      if (P < End && (*P == '+' || *P == '-')) ++P;
      Digits = P;
      P = SkipJSONDigits(P, End);
      if (P == Digits) return false;
    }
    return true;
  }

  bool ReadLiteral(const char* aLower, size_t aLength) {
    if (static_cast<size_t>(End - P) < aLength) return false;
    for (size_t I = 0; I < aLength; ++I) {
      char C = P[I];
      if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
      if (C != aLower[I]) return false;
    }
    P += aLength;
    return true;
  }

  // Reads one value named aName, or an array element, onto the stack, at nesting level aDepth.
  bool ParseValue(std::string_view aName, int aDepth, bool aElement = false) {
    if (P >= End) return false;
    const char* Start = P;
    switch (*P) {
    case '"': {
      std::string_view Text, Decoded;
      bool Escapes, DecodedOk;
      if (!ReadStringValue(Text, Escapes, Decoded, DecodedOk)) return false;
      if (!DecodedOk) return Push(aName, TklvJSONtype::klvJSONString, Text, Escapes);
      if (Text.size() > TklvJSONEntry::kMaxValueLength) return false;
      const char* Stored = Arena.AddDecoded(Text, Decoded.data(), Decoded.size());
      return Push(aName, TklvJSONtype::klvJSONString, Text, std::string_view(Stored, Decoded.size()), true, true);
    }
    case '+': case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
    case '8': case '9':
      if (aElement) {
        double Number;
        if (const char* NumberEnd = ScanExactJSONNumber(P, End, Number)) {
          P = NumberEnd;
          return PushNumber(std::string_view(Start, static_cast<size_t>(P - Start)), Number);
        }
      } else if (!aName.empty()) {
        // A member's text is found again from its name's place, when it is near enough.
        const size_t Gap = static_cast<size_t>(Start - (aName.data() + aName.size()));
        double Number;
        const char* NumberEnd;
        if (Gap <= UINT8_MAX && (NumberEnd = ScanExactJSONNumber(P, End, Number))) {
          P = NumberEnd;
          return PushNumber(aName, Gap, std::string_view(Start, static_cast<size_t>(P - Start)), Number);
        }
      }
      if (!ReadNumber()) return false;
      return Push(aName, TklvJSONtype::klvJSONNumber, std::string_view(Start, static_cast<size_t>(P - Start)));
    case 't': case 'T':
      if (!ReadLiteral("true", 4)) return false;
      return Push(aName, TklvJSONtype::klvJSONBoolean, "true");
    case 'f': case 'F':
      if (!ReadLiteral("false", 5)) return false;
      return Push(aName, TklvJSONtype::klvJSONBoolean, "false");
    case 'n': case 'N':
      if (!ReadLiteral("null", 4)) return false;
      return Push(aName, TklvJSONtype::klvJSONNull, "null");
    case '[':
    case '{': {
      if (aDepth >= kMaxDepth) return false;
      const bool IsArray = *P == '[';
      TklvJSON& Nested = *Arena.NewDocument();
      bool Ok;
      if (IsArray) {
        Nested.FIsArray = true;
        Ok = ParseArray(Nested, aDepth + 1);
      } else {
        Ok = ParseObject(Nested, aDepth + 1);
      }
      // The nested item is kept also when its contents end in a fault.
      if (!Push(aName, IsArray ? TklvJSONtype::klvJSONList : TklvJSONtype::klvJSONObject, {})) return false;
      Stack.back().Value.Nested = &Nested;
      return Ok;
    }
    default: return false;
    }
  }

  bool ParseObject(TklvJSON& aDoc, int aDepth) {
    SkipBlanks();
    if (P >= End || *P != '{') return false;
    ++P;
    const size_t Mark = Stack.size();
    bool Ok = false;
    for (;;) {
      SkipBlanks();
      if (P >= End) break;
      if (*P == '}') {
        ++P;
        Ok = true;
        break;
      }
      if (*P != '"') break;
      std::string_view Name;
      bool Escapes;
      if (!ReadString(Name, Escapes)) break;
      SkipBlanks();
      if (P >= End || *P != ':') break;
      ++P;
      SkipBlanks();
      if (!ParseValue(Name, aDepth)) break;
      SkipBlanks();
      if (P < End && *P == ',') ++P;
    }
    Finish(aDoc, Mark);
    return Ok;
  }

  bool ParseArray(TklvJSON& aDoc, int aDepth) {
    if (P >= End || *P != '[') return false;
    ++P;
    const size_t Mark = Stack.size();
    bool Ok = false;
    for (;;) {
      SkipBlanks();
      if (P >= End) break;
      if (*P == ']') {
        ++P;
        Ok = true;
        break;
      }
      if (!ParseValue(std::string_view(), aDepth, true)) break;
      SkipBlanks();
      if (P < End && *P == ',') ++P;
    }
    Finish(aDoc, Mark);
    return Ok;
  }
};

void ReadJSONText(TklvJSONArena& aArena, TklvJSON& aDoc) {
  TklvJSONParser Parser(aArena);
  Parser.ReadDocument(aDoc);
}

} // namespace klv
