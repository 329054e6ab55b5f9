// Event handlers that one component sets on another. A handler made with MakeLinkedEvent remembers
// the component it calls into, so that the component holding the event can drop it when that
// component is destroyed (see ClearLinkedEvent), and no event ever calls into a freed object.
#pragma once

#include <functional>
#include <utility>

#include "base/klvClasses.h"

namespace klv {

// The callable stored in a TNotifyEvent that calls into Target.
struct TklvLinkedEvent {
  TComponent* Target = nullptr;
  std::function<void(TObject*)> Call;
  void operator()(TObject* sender) const { Call(sender); }
};

// A notification handler that calls Call and is known to call into Target.
inline TNotifyEvent MakeLinkedEvent(TComponent* target, std::function<void(TObject*)> call) {
  return TklvLinkedEvent{target, std::move(call)};
}

// Clears Event when it is a handler made by MakeLinkedEvent that calls into Target.
inline void ClearLinkedEvent(TNotifyEvent& event, const TComponent* aTarget) {
  if (const auto* link = event.target<TklvLinkedEvent>(); link && link->Target == aTarget) event = nullptr;
}

} // namespace klv
