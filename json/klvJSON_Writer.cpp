// The writer: compact JSON text of a document. Items not built yet are written from their entries.
#include <cmath>
#include <typeinfo>

#include "json/klvJSON.h"
#include "json/klvJSON_Arena.h"
#include "json/klvJSON_Convert.h"

namespace klv {

namespace {

// Appends aItems value-only or as members, a comma between two items unless the text so far
// already ends with one. An item that writes nothing leaves no comma behind.
template <typename WriteItem>
void AppendItems(const TklvJSON::TItems& aItems, std::string& aOut, WriteItem&& aWrite) {
  const size_t Start = aOut.size();
  for (const auto& Item : aItems) {
    if (!Item) continue;
    const size_t Before = aOut.size();
    bool Comma = false;
    if (Before > Start && aOut.back() != ',') {
      aOut += ',';
      Comma = true;
    }
    const size_t AfterComma = aOut.size();
    aWrite(*Item);
    if (Comma && aOut.size() == AfterComma) aOut.resize(Before);
  }
}

} // namespace

void TklvJSON::WriteMembers(bool aValueOnly, std::string& aOut) const {
  // Items not built yet are written from their entries, as GetItemText writes them once built
  // (read items always write something, so no comma needs taking back). A class that writes
  // items its own way gets them built.
  const size_t Pending = FPendingCount.load(std::memory_order_acquire);
  if (Pending && typeid(*this) == typeid(TklvJSON)) {
    const char* const Text = PendingText();
    for (const TklvJSONEntry* E = FPending; E != FPending + Pending; ++E) {
      if (E != FPending) aOut += ',';
      if (!aValueOnly) {
        aOut += '"';
        aOut.append(E->Name(Text));
        aOut += "\":";
      }
      switch (E->Type) {
      case TklvJSONtype::klvJSONObject: E->Value.Nested->WriteText(aOut); break;
      case TklvJSONtype::klvJSONList:
        aOut += '[';
        E->Value.Nested->WriteMembers(true, aOut);
        aOut += ']';
        break;
      case TklvJSONtype::klvJSONString:
        // The text between the quotes as read: it never begins with a quote.
        aOut += '"';
        aOut.append(E->RawText(Text));
        aOut += '"';
        break;
      default: aOut.append(E->RawText(Text)); break;
      }
    }
    return;
  }
  Materialize();
  AppendItems(FItems, aOut, [&](const TklvObjectJSON& Item) { GetItemText(Item, aValueOnly, aOut); });
}

void TklvJSON::WriteText(std::string& aOut) const {
  aOut += FIsArray ? '[' : '{';
  WriteMembers(FIsArray, aOut);
  aOut += FIsArray ? ']' : '}';
}

std::string TklvJSON::ArrayText() const {
  std::string Result = "[";
  WriteMembers(true, Result);
  Result += ']';
  return Result;
}

std::string TklvJSON::Text() const {
  std::string Result;
  // A document written back after a read comes out about as long as the text it was read from,
  // plus what was added since (a built document: only that); reserving that once spares the
  // large text its repeated growth.
  if (FOwnArena) Result.reserve(FOwnArena->Text().size() + FOwnArena->AddedBytes() + 2);
  WriteText(Result);
  return Result;
}

void TklvJSON::GetItemText(const TklvObjectJSON& aItem, bool aValueOnly, std::string& aOut) const {
  auto Key = [&] {
    aOut += '"';
    aOut += aItem.FName;
    aOut += "\":";
  };
  switch (aItem.FJSONType) {
  case TklvJSONtype::klvJSONObject:
    if (!aValueOnly) Key();
    if (aItem.FJSONObject)
      aItem.FJSONObject->WriteText(aOut);
    else
      aOut += "{}";
    break;
  case TklvJSONtype::klvJSONList:
    if (!aValueOnly) Key();
    aOut += '[';
    if (aItem.FJSONObject) aItem.FJSONObject->WriteMembers(true, aOut);
    aOut += ']';
    break;
  case TklvJSONtype::klvJSONString: {
    if (!aValueOnly) Key();
    // The text as read or stored, or the value's text.
    std::string Converted;
    std::string_view Text = aItem.TextView();
    if (!aItem.FTextIsRead && !aItem.FValue.IsString()) {
      Converted = aItem.FValue.AsString();
      Text = Converted;
    }
    if (aItem.FQuoted && (Text.empty() || Text.front() != '"')) {
      aOut += '"';
      aOut += Text;
      aOut += '"';
    } else {
      aOut += Text;
    }
    break;
  }
  case TklvJSONtype::klvJSONNumber: {
    if (!aValueOnly) Key();
    const TklvJSONValue::TData& Data = aItem.FValue.Data();
    if (aItem.FTextIsRead || std::holds_alternative<std::string>(Data)) {
      // A number's text: as read, or as given (a decimal comma becomes a point).
      const std::string_view Text = aItem.TextView();
      const size_t At = aOut.size();
      aOut += Text;
      if (Text.find(',') != std::string_view::npos)
        for (size_t I = At; I < aOut.size(); ++I)
          if (aOut[I] == ',') aOut[I] = '.';
    } else if (const auto* D = std::get_if<double>(&Data)) {
      if (std::isfinite(*D))
        AppendJSONFloat(aOut, *D);
      else
        aOut += "null";
    } else {
      AppendJSONValueText(aOut, Data);
    }
    break;
  }
  case TklvJSONtype::klvJSONBoolean:
    if (!aValueOnly) Key();
    if (aItem.FTextIsRead)
      aOut += aItem.ReadText();
    else
      AppendJSONValueText(aOut, aItem.FValue.Data());
    break;
  case TklvJSONtype::klvJSONNull:
    if (!aValueOnly) Key();
    aOut += "null";
    break;
  case TklvJSONtype::klvJSONUndefined: break;
  }
}

} // namespace klv
