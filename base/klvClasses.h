// The object model every component of the library stands on: TObject, TPersistent (options
// objects copied with Assign), TComponent (ownership and removal notification) and a string list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/klvSysUtils.h"

namespace klv {

class TObject {
public:
  TObject() = default;
  virtual ~TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;

  // Name of the object's class without namespace, as used in messages ("TklvTimer").
  std::string ClassName() const { return ClassNameOf(typeid(*this)); }
};

using TNotifyEvent = std::function<void(TObject* sender)>;

// A value object that can copy itself from another one of a compatible class.
//
//   class TMyOptions : public TPersistent {
//   public:
//     void Assign(const TPersistent& Source) override {
//       if (auto* src = dynamic_cast<const TMyOptions*>(&Source)) { FPort = src->FPort; return; }
//       TPersistent::Assign(Source);   // refuses with EConvertError
//     }
//   };
class TPersistent : public TObject {
public:
  // Copies Source into this object. The base refuses: it asks Source to AssignTo this object,
  // whose base raises EConvertError "Cannot assign a <source class> to a <target class>".
  virtual void Assign(const TPersistent& source);

protected:
  virtual void AssignTo(TPersistent& dest) const;
};

// A TPersistent held by value in the values struct of an options class: copying the struct
// copies it through its Assign, so nested options (a string list, another options object) are
// copied with the plain fields and cannot be left out of the options' Assign.
template <class T> class TklvAssigned {
public:
  TklvAssigned() = default;
  TklvAssigned(const TklvAssigned& other) { FValue.Assign(other.FValue); }
  TklvAssigned& operator=(const TklvAssigned& other) {
    if (this != &other) FValue.Assign(other.FValue);
    return *this;
  }

  T& operator*() { return FValue; }
  const T& operator*() const { return FValue; }
  T* operator->() { return &FValue; }
  const T* operator->() const { return &FValue; }

private:
  T FValue;
};

enum class TOperation { opInsert, opRemove };

// The component's state flags.
struct TComponentState {
  bool Loading = false;
  bool Destroying = false;
  bool Designing = false;
};

// A component can own other components (created with it as owner, freed with it, last created
// first) and can link to components it does not own: a component that calls
// Other->FreeNotification(this) is told through Notification(Other, opRemove) when Other is
// destroyed, and clears its link there.
class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* aOwner = nullptr);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(std::string value) { FName = std::move(value); }

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents.at(static_cast<size_t>(index)); }

  const TComponentState& ComponentState() const { return FComponentState; }

  // Inserts or removes a component from the owned list (the owner of AComponent changes).
  void InsertComponent(TComponent* aComponent);
  void RemoveComponent(TComponent* aComponent);

  // AComponent is notified when this component is destroyed; and vice versa.
  void FreeNotification(TComponent* aComponent);
  void RemoveFreeNotification(TComponent* aComponent);

  // Frees every owned component, last inserted first.
  void DestroyComponents();

  // Marks the component as being destroyed; also the components it owns.
  void Destroying();

  // Designing and loading are set by whoever creates the component from a stored form.
  void SetDesigning(bool value) { FComponentState.Designing = value; }
  void SetLoading(bool value) { FComponentState.Loading = value; }

protected:
  // Called when AComponent is inserted into or removed from this component's world: when it is
  // owned by this component, or when it was linked with FreeNotification and is being freed.
  virtual void Notification(TComponent* aComponent, TOperation operation);

private:
  void RemoveNotification(TComponent* aComponent);

  TComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  TComponentState FComponentState;
};

// Duplicate policy of sorted string lists and of TklvThreadList.
enum class TDuplicates { dupIgnore, dupAccept, dupError };

// A list of strings, optionally kept sorted, with "name=value" access.
class TStringList : public TPersistent {
public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> items);

  void Assign(const TPersistent& source) override;

  int Count() const { return static_cast<int>(FItems.size()); }
  const std::string& Strings(int index) const;
  void SetStrings(int index, std::string value);
  const std::string& operator[](int index) const { return Strings(index); }

  // Adds S (at its sorted place when Sorted) and returns its index. In a sorted list an
  // existing string is skipped (dupIgnore, returning its index) or refused (dupError).
  virtual int Add(const std::string& s);
  virtual void Clear();
  virtual void Delete(int index);
  virtual int IndexOf(const std::string& s) const;
  // Index of the first "name=value" line whose name is Name, or -1.
  virtual int IndexOfName(const std::string& name) const;
  void Insert(int index, std::string s);

  // Name and value of a "name=value" line; the value of a name (empty when absent).
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  std::string Values(const std::string& name) const;
  void SetValues(const std::string& name, const std::string& value);

  // The lines joined with "\r\n" after each; setting it splits at CR, LF or CRLF.
  std::string Text() const;
  void SetText(const std::string& value);

  bool Sorted() const { return FSorted; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);

  std::vector<std::string>::const_iterator begin() const { return FItems.begin(); }
  std::vector<std::string>::const_iterator end() const { return FItems.end(); }

private:
  int Compare(const std::string& a, const std::string& b) const;
  bool Find(const std::string& s, int& index) const;
  void Sort();

  std::vector<std::string> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
};

} // namespace klv
