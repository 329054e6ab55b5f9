#include "base/klvClasses.h"

#include <algorithm>
#include <cctype>

#include "base/klvStrUtils.h"

namespace klv {

// ---- TPersistent ----

void TPersistent::Assign(const TPersistent& Source) { Source.AssignTo(*this); }

void TPersistent::AssignTo(TPersistent& Dest) const {
  throw EConvertError("Cannot assign a " + ClassName() + " to a " + Dest.ClassName());
}

// ---- TComponent ----

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // Tell every linked component that this one goes away; they clear their links.
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    other->RemoveNotification(this);
    other->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->FOwner == this) return;
  if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  Notification(AComponent, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (it == FComponents.end()) return;
  Notification(AComponent, TOperation::opRemove);
  FComponents.erase(std::find(FComponents.begin(), FComponents.end(), AComponent));
  AComponent->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  RemoveNotification(AComponent);
  AComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* AComponent) {
  std::erase(FFreeNotifies, AComponent);
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* last = FComponents.back();
    RemoveComponent(last);
    delete last;
  }
}

void TComponent::Destroying() {
  if (FComponentState.Destroying) return;
  FComponentState.Destroying = true;
  for (TComponent* c : FComponents) c->Destroying();
}

void TComponent::Notification(TComponent* /*AComponent*/, TOperation /*Operation*/) {}

// ---- TStringList ----

TStringList::TStringList(std::initializer_list<std::string> Items) : FItems(Items) {}

void TStringList::Assign(const TPersistent& Source) {
  if (auto* src = dynamic_cast<const TStringList*>(&Source)) {
    if (src == this) return;
    FItems = src->FItems;
    if (FSorted) Sort();
    return;
  }
  TPersistent::Assign(Source);
}

static std::string IndexMessage(int Index) {
  return "List index out of bounds (" + std::to_string(Index) + ")";
}

const std::string& TStringList::Strings(int Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(IndexMessage(Index));
  return FItems[static_cast<size_t>(Index)];
}

void TStringList::SetStrings(int Index, std::string Value) {
  if (Index < 0 || Index >= Count()) throw EListError(IndexMessage(Index));
  FItems[static_cast<size_t>(Index)] = std::move(Value);
}

int TStringList::Compare(const std::string& A, const std::string& B) const {
  return FCaseSensitive ? A.compare(B) : CompareText(A, B);
}

// Binary search in a sorted list: true when found; Index is the match or the insertion point.
bool TStringList::Find(const std::string& S, int& Index) const {
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = Compare(FItems[static_cast<size_t>(mid)], S);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) found = true;  // keep going left: the first of equal strings
    }
  }
  Index = lo;
  return found;
}

int TStringList::Add(const std::string& S) {
  if (!FSorted) {
    FItems.push_back(S);
    return Count() - 1;
  }
  int index = 0;
  if (Find(S, index)) {
    if (FDuplicates == TDuplicates::dupIgnore) return index;
    if (FDuplicates == TDuplicates::dupError) throw EListError("String list does not allow duplicates");
  }
  FItems.insert(FItems.begin() + index, S);
  return index;
}

void TStringList::Insert(int Index, std::string S) {
  if (Index < 0 || Index > Count()) throw EListError(IndexMessage(Index));
  FItems.insert(FItems.begin() + Index, std::move(S));
}

void TStringList::Clear() { FItems.clear(); }

void TStringList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw EListError(IndexMessage(Index));
  FItems.erase(FItems.begin() + Index);
}

int TStringList::IndexOf(const std::string& S) const {
  if (FSorted) {
    int index = 0;
    return Find(S, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (Compare(FItems[static_cast<size_t>(i)], S) == 0) return i;
  return -1;
}

int TStringList::IndexOfName(const std::string& Name) const {
  for (int i = 0; i < Count(); ++i)
    if (Compare(Names(i), Name) == 0 && FItems[static_cast<size_t>(i)].find('=') != std::string::npos)
      return i;
  return -1;
}

std::string TStringList::Names(int Index) const {
  const std::string& s = Strings(Index);
  const auto eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int Index) const {
  const std::string& s = Strings(Index);
  const auto eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

std::string TStringList::Values(const std::string& Name) const {
  const int i = IndexOfName(Name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string& Name, const std::string& Value) {
  const int i = IndexOfName(Name);
  if (Value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i >= 0) {
    FItems[static_cast<size_t>(i)] = Name + "=" + Value;
  } else {
    Add(Name + "=" + Value);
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

void TStringList::SetText(const std::string& Value) {
  FItems.clear();
  size_t start = 0;
  while (start < Value.size()) {
    size_t end = Value.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      Add(Value.substr(start));
      break;
    }
    Add(Value.substr(start, end - start));
    if (Value[end] == '\r' && end + 1 < Value.size() && Value[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

void TStringList::Sort() {
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
}

void TStringList::SetSorted(bool Value) {
  if (Value && !FSorted) Sort();
  FSorted = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
  if (Value == FCaseSensitive) return;
  FCaseSensitive = Value;
  if (FSorted) Sort();
}

} // namespace klv
