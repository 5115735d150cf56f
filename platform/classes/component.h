// TComponent: a named object owned by another component. An owner frees the components
// it owns when it is freed (last inserted first) and tells the others when one of them
// comes or goes (Notification). A component can ask to be told when any other
// component is freed (FreeNotification), whoever owns it.
//
// Form reading is modelled only as far as the components need it: BeginReading puts a
// component and the components it owns into the reading and loading states, in which
// setters store values without their checks; EndReading clears reading and calls
// Loaded on each, which clears loading and lets the component apply what it stored.
//
// Destruction: ~TComponent runs after the derived destructors, so a component whose
// cleanup needs its own overrides does it in its own destructor (after Destroying()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/classes/persistent.h"
#include "platform/exceptions.h"
#include "platform/rtl/enum_set.h"

namespace vizara::framework {

enum class TComponentState { csLoading, csReading, csWriting, csDestroying, csDesigning, csUpdating };
using TComponentStates = EnumSet<TComponentState>;
enum class TOperation { opInsert, opRemove };

class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  // Raises EComponentError for a name another component of the owner already bears.
  virtual void SetName(const std::string& name);
  intptr_t Tag = 0;

  TComponentStates ComponentState() const { return FState; }
  bool IsLoading() const { return FState.Has(TComponentState::csLoading); }
  bool IsReading() const { return FState.Has(TComponentState::csReading); }
  bool IsDestroying() const { return FState.Has(TComponentState::csDestroying); }
  bool IsDesigning() const { return FState.Has(TComponentState::csDesigning); }
  void SetDesigning(bool on);

  int ComponentCount() const { return int(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents.at(std::size_t(index)); }
  int ComponentIndex() const;
  TComponent* FindComponent(const std::string& name) const;

  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);
  // Frees every owned component, last first.
  void DestroyComponents();
  // Marks this component and those it owns as being destroyed.
  void Destroying();

  void BeginReading();
  void EndReading();

  std::string GetNamePath() const override;

 protected:
  virtual void Loaded();
  virtual void Notification(TComponent* component, TOperation operation);
  void SetState(TComponentState state, bool on);

 private:
  void NotifyOwned(TComponent* component, TOperation operation);

  TComponent* FOwner = nullptr;
  std::string FName;
  TComponentStates FState;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
};

class EComponentError : public Exception {
 public:
  explicit EComponentError(const std::string& message) : Exception(message) {}
};

}  // namespace vizara::framework
