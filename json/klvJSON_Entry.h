// An item as read, as a document records it until its items are built, and the inline members of
// iteration that read it. Internal to json/: a header of its own so that iteration reads entries
// without a call; klvJSON.h includes it at its end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/klvJSON.h"

namespace klv {

// An item as read whose place does not fit an entry (see TklvJSONEntry): its name and its value's
// text as read, and what the entry would hold in Value.
struct TklvJSONWideEntry {
  std::string_view Name;
  std::string_view Text;
  uint64_t Payload;
};

// One item as read, in 16 bytes: its name and value are found in the arena's copy of the text (or,
// for the literals, are static text); an object or array has its nested document instead of a
// value. The name is kept as its place in the text, and the value's text follows it Gap bytes
// after the name's end (an array element, which has no name, keeps the place of its value there
// with a length of 0). The other eight bytes hold what the kind needs: a string's or number's
// length, a converted number's value (the length of its text is kept beside the name's when it
// is short, as it nearly always is, else found again by scanning), a nested document, or a decoded string's text (the
// arena keeps its length and the place of the text as read before it, see AddDecoded). An item whose place or name is
// too far or too long for the fields is wide: Value points to a TklvJSONWideEntry.
struct TklvJSONEntry {
  union {
    uint64_t Length;
    double Number;
    TklvJSON* Nested;
    const char* Decoded;
    const TklvJSONWideEntry* Wide;
  } Value;
  uint64_t NameOffset : 32;
  uint64_t NameLength : 11;
  uint64_t Gap : 8;
  uint64_t Kind : 3;
  // A string's: whether its value holds an escape sequence (a backslash); a boolean's: true.
  uint64_t Flag : 1;
  // Whether the number's value is held (Value.Number).
  uint64_t Converted : 1;
  // Whether the string's escapes were resolved as it was read: Value.Decoded is then the decoded
  // text in the arena (see JSONDecodedLength and JSONReadTextOfDecoded). A string with a malformed
  // escape is left to be decoded when asked, which reports the fault.
  uint64_t IsDecoded : 1;
  uint64_t IsWide : 1;
  // A converted number's text length when it is below 64, else 0 (found by scanning).
  uint64_t TextLength : 6;

  // The largest place and lengths the fields hold; beyond them an entry is wide.
  static constexpr uint64_t kMaxNameOffset = UINT32_MAX;
  static constexpr uint64_t kMaxNameLength = (uint64_t{1} << 11) - 1;
  static constexpr uint64_t kMaxTextLength = (uint64_t{1} << 6) - 1;
  static constexpr uint64_t kMaxGap = UINT8_MAX;
  // The largest value an item holds (as before entries were 16 bytes); beyond it the parse ends.
  static constexpr uint64_t kMaxValueLength = UINT32_MAX;

  TklvJSONtype Type() const { return static_cast<TklvJSONtype>(Kind); }

  // What the kind keeps in Value, also for a wide entry.
  uint64_t Payload() const {
    if (IsWide) return Value.Wide->Payload;
    return Value.Length;
  }
  // A converted number's value.
  double Number() const { return std::bit_cast<double>(Payload()); }
  // An object's or array's nested document.
  TklvJSON* Nested() const { return reinterpret_cast<TklvJSON*>(Payload()); }
  // A string decoded as it was read.
  std::string_view DecodedText() const {
    const char* decoded = reinterpret_cast<const char*>(Payload());
    return {decoded, JSONDecodedLength(decoded)};
  }

  // A scalar's value as read (a string's contents with their escapes), in aText (the arena's
  // copy of the text).
  [[gnu::always_inline]] std::string_view RawText(const char* aText) const {
    if (IsDecoded) return JSONReadTextOfDecoded(reinterpret_cast<const char*>(Payload()));
    if (Kind == static_cast<uint64_t>(TklvJSONtype::klvJSONBoolean)) return Flag ? "true" : "false";
    if (Kind == static_cast<uint64_t>(TklvJSONtype::klvJSONNull)) return "null";
    if (IsWide) return Value.Wide->Text;
    const char* start = aText + NameOffset + NameLength + Gap;
    if (Converted) return {start, TextLength ? static_cast<size_t>(TextLength) : NumberLength(start)};
    return {start, static_cast<size_t>(Value.Length)};
  }

  // The name, in aText.
  std::string_view Name(const char* aText) const {
    if (IsWide) return Value.Wide->Name;
    return {aText + NameOffset, NameLength};
  }

  // The length of a decoded string's text, kept just before it (see JSONReadTextOfDecoded).
  static size_t JSONDecodedLength(const char* aDecoded) {
    uint32_t length;
    std::memcpy(&length, aDecoded - sizeof length, sizeof length);
    return length;
  }

  // The length of the number text at aFrom that the parser converted: an optional sign, digits,
  // a fraction and an exponent, as the parser read it (the arena's text ends with a 0 byte).
  static size_t NumberLength(const char* aFrom) {
    const char* p = aFrom;
    auto digits = [&p] {
      while (static_cast<unsigned char>(*p - '0') < 10) ++p;
    };
    if (*p == '-' || *p == '+') ++p;
    digits();
    if (*p == '.') {
      ++p;
      digits();
    }
    if (*p == 'e' || *p == 'E') {
      ++p;
      if (*p == '-' || *p == '+') ++p;
      digits();
    }
    return static_cast<size_t>(p - aFrom);
  }
};
static_assert(sizeof(TklvJSONEntry) == 16);

// Inline, as a walk makes one for every item.
inline TklvJSONItemRef::TklvJSONItemRef(const TklvJSON* aDoc, size_t aIndex, const char* aText)
    : FDoc(aDoc),
      FIndex(aIndex),
      FEntry(aDoc->FPendingCount.load(std::memory_order_acquire) ? aDoc->FPending + aIndex : nullptr) {
  if (FEntry) {
    FType = FEntry->Type();
    FConverted = FEntry->Converted;
    if (FConverted) FNumber = FEntry->Number();
    FName = FEntry->Name(aText ? aText : aDoc->PendingText());
  }
}

} // namespace klv
