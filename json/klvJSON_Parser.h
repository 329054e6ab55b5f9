// Reading JSON text. Internal to json/.
#pragma once

namespace klv {

class TklvJSON;
class TklvJSONArena;

// Reads the arena's copy of its text into aDoc, an empty document: its items are recorded as
// entries in the arena, to be built when the document is first used. A text whose first
// character is '[' is read as an array (aDoc is marked), any other as an object (blanks may
// precede the '{'). Reading never fails loudly: it stops at the first fault, keeping the items
// completed before it.
void ReadJSONText(TklvJSONArena& aArena, TklvJSON& aDoc);

} // namespace klv
