// Conversions between JSON values and text, shared by the value type, the items iteration
// yields and the writer. Internal to json/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/klvJSON.h"

namespace klv {

// A stored text converted as a text value converts (see TklvJSONValue); raises EConvertError
// when the text is not a number's (or, for the boolean, "true"/"false" in any letter case).
int64_t JSONTextAsInt64(std::string_view aText);
int32_t JSONTextAsInteger(std::string_view aText);
double JSONTextAsDouble(std::string_view aText);
bool JSONTextAsBoolean(std::string_view aText);

// Appends a finite double in the writer's format (see FloatToJSON).
void AppendJSONFloat(std::string& aOut, double aValue);
// Appends a value as text: the text itself, a number in the writer's format (NAN, INF, -INF for
// the doubles JSON cannot express), true/false.
void AppendJSONValueText(std::string& aOut, const TklvJSONValue::TData& aData);

} // namespace klv
