/*
 * Implements copying between persistent objects, ownership and removal links between components,
 * and the string list. An owner keeps its children in FComponents and deletes them in its own
 * destructor, newest first. FreeNotification links two components both ways through FFreeNotifies,
 * so whichever is destroyed first unlinks itself and notifies the survivor. When FSorted is set,
 * TStringList keeps FItems ordered by Compare, and Find, Add and IndexOf depend on that order.
 * Sort runs again whenever sorting is switched on or the comparison changes.
 */
#include "base/klvClasses.h"

#include <algorithm>
#include <cctype>

#include "base/klvStrUtils.h"

namespace klv {

// ---- TPersistent ----

void TPersistent::Assign(const TPersistent& source) { source.AssignTo(*this); }

void TPersistent::AssignTo(TPersistent& dest) const {
  // Reached when no class in the chain could copy; ClassName reads the runtime type, so the
  // message names both concrete classes.
  throw EConvertError("Cannot assign a " + ClassName() + " to a " + dest.ClassName());
}

// ---- TComponent ----

TComponent::TComponent(TComponent* aOwner) {
  // InsertComponent also sets FOwner and sends opInsert to the owner.
  if (aOwner) aOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // The whole owned tree is flagged before anything is freed, so Notification handlers that run
  // during teardown can see it.
  Destroying();
  // Tell every linked component that this one goes away; they clear their links.
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    // The entry is popped before calling out, so the loop always shrinks; RemoveNotification then
    // drops this component from the other's list, so the other never calls back into a freed
    // object.
    FFreeNotifies.pop_back();
    other->RemoveNotification(this);
    other->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  // Sends opRemove to the owner and takes this component out of its list.
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent* aComponent) {
  // Inserting into the current owner does nothing; a component owned elsewhere is first removed
  // there, and that owner gets opRemove.
  if (!aComponent || aComponent->FOwner == this) return;
  if (aComponent->FOwner) aComponent->FOwner->RemoveComponent(aComponent);
  FComponents.push_back(aComponent);
  aComponent->FOwner = this;
  Notification(aComponent, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* aComponent) {
  auto it = std::find(FComponents.begin(), FComponents.end(), aComponent);
  if (it == FComponents.end()) return;
  // The owner is notified while the child is still in its list.
  Notification(aComponent, TOperation::opRemove);
  FComponents.erase(std::find(FComponents.begin(), FComponents.end(), aComponent));
  aComponent->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* aComponent) {
  // The link is made on both sides, and a pair already linked is not added twice.
  if (!aComponent || aComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), aComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(aComponent);
  if (std::find(aComponent->FFreeNotifies.begin(), aComponent->FFreeNotifies.end(), this) ==
      aComponent->FFreeNotifies.end())
    aComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* aComponent) {
  if (!aComponent) return;
  RemoveNotification(aComponent);
  aComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* aComponent) { std::erase(FFreeNotifies, aComponent); }

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* last = FComponents.back();
    // Removing first leaves the child's FOwner null, so its destructor does not call
    // RemoveComponent on this list again.
    RemoveComponent(last);
    delete last;
  }
}

void TComponent::Destroying() {
  // If the flag is already set, the walk over owned components is skipped.
  if (FComponentState.Destroying) return;
  FComponentState.Destroying = true;
  for (TComponent* c : FComponents) c->Destroying();
}

void TComponent::Notification(TComponent* /*AComponent*/, TOperation /*Operation*/) {}

// ---- TStringList ----

TStringList::TStringList(std::initializer_list<std::string> items) : FItems(items) {}

void TStringList::Assign(const TPersistent& source) {
  if (auto* src = dynamic_cast<const TStringList*>(&source)) {
    if (src == this) return;
    FItems = src->FItems;
    // The source may be unsorted or compare with a different case rule, so its order cannot be
    // reused.
    if (FSorted) Sort();
    return;
  }
  TPersistent::Assign(source);
}

static std::string IndexMessage(int aIndex) { return "List index out of bounds (" + std::to_string(aIndex) + ")"; }

const std::string& TStringList::Strings(int index) const {
  if (index < 0 || index >= Count()) throw EListError(IndexMessage(index));
  return FItems[static_cast<size_t>(index)];
}

void TStringList::SetStrings(int index, std::string value) {
  if (index < 0 || index >= Count()) throw EListError(IndexMessage(index));
  FItems[static_cast<size_t>(index)] = std::move(value);
}

int TStringList::Compare(const std::string& a, const std::string& b) const {
  return FCaseSensitive ? a.compare(b) : CompareText(a, b);
}

// Binary search in a sorted list: true when found; Index is the match or the insertion point.
bool TStringList::Find(const std::string& s, int& index) const {
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = Compare(FItems[static_cast<size_t>(mid)], s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) found = true; // keep going left: the first of equal strings
    }
  }
  // For ["a","b","b","c"] and "b" this ends at index 1, the first "b"; for "bb" it returns false
  // with index 3, the insertion point.
  index = lo;
  return found;
}

int TStringList::Add(const std::string& s) {
  // Unsorted lists ignore the Duplicates policy and always append.
  if (!FSorted) {
    FItems.push_back(s);
    return Count() - 1;
  }
  int index = 0;
  if (Find(s, index)) {
    if (FDuplicates == TDuplicates::dupIgnore) return index;
    if (FDuplicates == TDuplicates::dupError) throw EListError("String list does not allow duplicates");
  }
  // With dupAccept a duplicate lands before the first equal string.
  FItems.insert(FItems.begin() + index, s);
  return index;
}

void TStringList::Insert(int index, std::string s) {
  // An index equal to Count is allowed and appends.
  if (index < 0 || index > Count()) throw EListError(IndexMessage(index));
  FItems.insert(FItems.begin() + index, std::move(s));
}

void TStringList::Clear() { FItems.clear(); }

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) throw EListError(IndexMessage(index));
  FItems.erase(FItems.begin() + index);
}

int TStringList::IndexOf(const std::string& s) const {
  if (FSorted) {
    int index = 0;
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (Compare(FItems[static_cast<size_t>(i)], s) == 0) return i;
  return -1;
}

int TStringList::IndexOfName(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (Compare(Names(i), name) == 0 && FItems[static_cast<size_t>(i)].find('=') != std::string::npos) return i;
  return -1;
}

std::string TStringList::Names(int index) const {
  const std::string& s = Strings(index);
  const auto eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& s = Strings(index);
  const auto eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

std::string TStringList::Values(const std::string& name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string& name, const std::string& value) {
  const int i = IndexOfName(name);
  // An empty value removes the line.
  if (value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i >= 0) {
    FItems[static_cast<size_t>(i)] = name + "=" + value;
  } else {
    // Add places the line in sorted order and applies the duplicate policy.
    Add(name + "=" + value);
  }
}

std::string TStringList::Text() const {
  std::string out;
  for (const auto& s : FItems) {
    out += s;
    out += "\r\n";
  }
  return out;
}

void TStringList::SetText(const std::string& value) {
  FItems.clear();
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      Add(value.substr(start));
      break;
    }
    Add(value.substr(start, end - start));
    // CRLF counts as one break. "a\r\nb\nc" gives a, b, c; "a\n\nb" gives a, "", b; a trailing
    // break adds no empty last line.
    if (value[end] == '\r' && end + 1 < value.size() && value[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

void TStringList::Sort() {
  // A stable sort keeps strings that compare equal in their existing order.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
}

void TStringList::SetSorted(bool value) {
  // Switching sorting off keeps the current order.
  if (value && !FSorted) Sort();
  FSorted = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (value == FCaseSensitive) return;
  FCaseSensitive = value;
  // A different case rule can order the strings differently, so a sorted list is sorted again.
  if (FSorted) Sort();
}

} // namespace klv
