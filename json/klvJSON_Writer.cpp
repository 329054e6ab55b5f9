// The writer: compact JSON text of a document. Items not built yet are written from their entries.
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "json/klvJSON.h"
#include "json/klvJSON_Arena.h"
#include "json/klvJSON_Convert.h"

namespace klv {

namespace {

// Appends aItems value-only or as members, a comma between two items unless the text so far
// already ends with one. An item that writes nothing leaves no comma behind.
template <typename WriteItem> void AppendItems(const TklvJSONItemList& aItems, std::string& aOut, WriteItem&& aWrite) {
  const size_t start = aOut.size();
  for (const auto& item : aItems) {
    if (!item) continue;
    const size_t before = aOut.size();
    bool comma = false;
    if (before > start && aOut.back() != ',') {
      aOut += ',';
      comma = true;
    }
    const size_t afterComma = aOut.size();
    aWrite(*item);
    if (comma && aOut.size() == afterComma) aOut.resize(before);
  }
}

} // namespace

void TklvJSON::WriteMembers(bool aValueOnly, std::string& aOut) const {
  // Items not built yet are written from their entries, as GetItemText writes them once built
  // (read items always write something, so no comma needs taking back). A class that writes
  // items its own way gets them built.
  const size_t pending = FPendingCount.load(std::memory_order_acquire);
  if (pending && typeid(*this) == typeid(TklvJSON)) {
    const char* const aText = PendingText();
    for (const TklvJSONEntry* e = FPending; e != FPending + pending; ++e) {
      if (e != FPending) aOut += ',';
      if (!aValueOnly) {
        aOut += '"';
        aOut.append(e->Name(aText));
        aOut += "\":";
      }
      switch (e->Type()) {
      case TklvJSONtype::klvJSONObject: e->Nested()->WriteText(aOut); break;
      case TklvJSONtype::klvJSONList:
        aOut += '[';
        e->Nested()->WriteMembers(true, aOut);
        aOut += ']';
        break;
      case TklvJSONtype::klvJSONString:
        // The text between the quotes as read: it never begins with a quote.
        aOut += '"';
        aOut.append(e->RawText(aText));
        aOut += '"';
        break;
      default: aOut.append(e->RawText(aText)); break;
      }
    }
    return;
  }
  Materialize();
  AppendItems(FItems, aOut, [&](const TklvObjectJSON& item) { GetItemText(item, aValueOnly, aOut); });
}

void TklvJSON::WriteText(std::string& aOut) const {
  aOut += FIsArray ? '[' : '{';
  WriteMembers(FIsArray, aOut);
  aOut += FIsArray ? ']' : '}';
}

std::string TklvJSON::ArrayText() const {
  std::string result = "[";
  WriteMembers(true, result);
  result += ']';
  return result;
}

std::string TklvJSON::Text() const {
  std::string result;
  // A document written back after a read comes out about as long as the text it was read from,
  // plus what was added since (a built document: only that); reserving that once spares the
  // large text its repeated growth.
  if (FOwnArena) result.reserve(FOwnArena->Text().size() + FOwnArena->AddedBytes() + 2);
  WriteText(result);
  return result;
}

void TklvJSON::GetItemText(const TklvObjectJSON& aItem, bool aValueOnly, std::string& aOut) const {
  // "name": in one step (one check of the room left).
  auto key = [&] {
    const size_t at = aOut.size();
    const size_t length = aItem.FName.size();
    aOut.resize(at + length + 3);
    char* p = aOut.data() + at;
    p[0] = '"';
    if (length) std::memcpy(p + 1, aItem.FName.data(), length);
    p[length + 1] = '"';
    p[length + 2] = ':';
  };
  switch (aItem.FJSONType) {
  case TklvJSONtype::klvJSONObject:
    if (!aValueOnly) key();
    if (aItem.FJSONObject) aItem.FJSONObject->WriteText(aOut);
    else aOut += "{}";
    break;
  case TklvJSONtype::klvJSONList:
    if (!aValueOnly) key();
    aOut += '[';
    if (aItem.FJSONObject) aItem.FJSONObject->WriteMembers(true, aOut);
    aOut += ']';
    break;
  case TklvJSONtype::klvJSONString: {
    if (!aValueOnly) key();
    // The text as read or stored, or the value's text.
    std::string converted;
    std::string_view text = aItem.TextView();
    if (!aItem.FTextIsRead && !aItem.FValue.IsString()) {
      converted = aItem.FValue.AsString();
      text = converted;
    }
    if (aItem.FQuoted && (text.empty() || text.front() != '"')) {
      aOut += '"';
      aOut += text;
      aOut += '"';
    } else {
      aOut += text;
    }
    break;
  }
  case TklvJSONtype::klvJSONNumber: {
    if (!aValueOnly) key();
    const TklvJSONValue::TData& data = aItem.FValue.Data();
    if (aItem.FTextIsRead || std::holds_alternative<std::string>(data)) {
      // A number's text: as read, or as given (a decimal comma becomes a point).
      const std::string_view text = aItem.TextView();
      const size_t at = aOut.size();
      aOut += text;
      if (text.find(',') != std::string_view::npos)
        for (size_t i = at; i < aOut.size(); ++i)
          if (aOut[i] == ',') aOut[i] = '.';
    } else if (const auto* d = std::get_if<double>(&data)) {
      if (std::isfinite(*d)) AppendJSONFloat(aOut, *d);
      else aOut += "null";
    } else {
      AppendJSONValueText(aOut, data);
    }
    break;
  }
  case TklvJSONtype::klvJSONBoolean:
    if (!aValueOnly) key();
    if (aItem.FTextIsRead) aOut += aItem.ReadText();
    else AppendJSONValueText(aOut, aItem.FValue.Data());
    break;
  case TklvJSONtype::klvJSONNull:
    if (!aValueOnly) key();
    aOut += "null";
    break;
  case TklvJSONtype::klvJSONUndefined: break;
  }
}

} // namespace klv
