/*
 * Maintains a tree of owners and owned components, and beside it a web of mutual free
 * notifications. Each link is recorded on both sides, FOwner against FComponents and one
 * FFreeNotifies list against the other, so whichever party goes first can unlink itself from the
 * survivor. Destruction runs in a fixed order: mark the subtree, settle the free notifications,
 * free the owned components, and leave the owner last.
 */
#include "platform/classes/component.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/rtl/text.h"

namespace vizara::framework {

TComponent::TComponent(TComponent* owner) {
  if (owner != nullptr) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // Those that asked to be told forget this component; each also drops its own entry.
  while (!FFreeNotifies.empty()) {
    // The last entry is fetched anew on each pass, so the loop tolerates a Notification handler
    // that changes this list.
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    auto& theirs = other->FFreeNotifies;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    other->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::SetName(const std::string& name) {
  if (name == FName) return;
  if (!name.empty() && FOwner != nullptr) {
    TComponent* other = FOwner->FindComponent(name);
    // Finding itself is no clash, so a change of case alone, such as Edit1 to edit1, goes through.
    if (other != nullptr && other != this) {
      throw EComponentError(FormatMessage("A component named %s already exists", {name}));
    }
  }
  FName = name;
}

void TComponent::SetDesigning(bool on) {
  SetState(TComponentState::csDesigning, on);
  for (TComponent* owned : FComponents) owned->SetDesigning(on);
}

int TComponent::ComponentIndex() const {
  if (FOwner == nullptr) return -1;
  auto& list = FOwner->FComponents;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : int(it - list.begin());
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* owned : FComponents) {
    if (SameText(owned->FName, name)) return owned;
  }
  return nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
  if (component->FOwner != nullptr) component->FOwner->RemoveComponent(component);
  FComponents.push_back(component);
  component->FOwner = this;
  NotifyOwned(component, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  // Sent before the unlinking, so handlers still find the component in FComponents with its owner
  // set.
  NotifyOwned(component, TOperation::opRemove);
  FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), component),
                    FComponents.end());
  component->FOwner = nullptr;
}

void TComponent::NotifyOwned(TComponent* component, TOperation operation) {
  Notification(component, operation);
  // A copy: a handler may add or free components.
  const std::vector<TComponent*> owned = FComponents;
  for (TComponent* other : owned) {
    // An earlier handler may have freed this entry, and ~TComponent takes a component out of its
    // owner's list. Looking the pointer up in the live list, without dereferencing it, skips such
    // entries. Components added by a handler are not in the copy and are not told.
    if (other != component &&
        std::find(FComponents.begin(), FComponents.end(), other) != FComponents.end()) {
      other->Notification(component, operation);
    }
  }
}

void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  // Checking one side is enough, because both lists gain and lose the pair together.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(component);
    component->FFreeNotifies.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), component),
                      FFreeNotifies.end());
  auto& theirs = component->FFreeNotifies;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* owned = FComponents.back();
    // Unlinking clears FOwner, so ~TComponent does not call RemoveComponent a second time.
    RemoveComponent(owned);
    delete owned;
  }
}

void TComponent::Destroying() {
  // An owner being freed has already marked its subtree, so the call from each child's destructor
  // normally ends here.
  if (IsDestroying()) return;
  SetState(TComponentState::csDestroying, true);
  for (TComponent* owned : FComponents) owned->Destroying();
}

void TComponent::BeginReading() {
  SetState(TComponentState::csReading, true);
  SetState(TComponentState::csLoading, true);
  for (TComponent* owned : FComponents) owned->BeginReading();
}

void TComponent::EndReading() {
  SetState(TComponentState::csReading, false);
  const std::vector<TComponent*> owned = FComponents;
  // Owned components finish first, so this component's Loaded runs after theirs.
  for (TComponent* component : owned) component->EndReading();
  Loaded();
}

// An override must call this one, or csLoading stays set and IsLoading keeps returning true.
void TComponent::Loaded() { SetState(TComponentState::csLoading, false); }

void TComponent::Notification(TComponent* /*component*/, TOperation /*operation*/) {}

void TComponent::SetState(TComponentState state, bool on) {
  if (on) {
    FState.Include(state);
  } else {
    FState.Exclude(state);
  }
}

std::string TComponent::GetNamePath() const { return FName; }

}  // namespace vizara::framework
