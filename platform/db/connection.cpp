/*
 * Opens and closes a connection through virtual hooks and tells the registered clients about it.
 * SetConnected drives the whole sequence, and asking for the state already reached does nothing.
 * Clients hear of a connect after DoConnect and of a disconnect before DoDisconnect, so both
 * notices reach them while the link is up.
 */
#include "platform/db/connection.h"

#include <algorithm>

#include "platform/rtl/application.h"

namespace vizara::framework {

TCustomConnection::TCustomConnection(TComponent* owner) : TComponent(owner) {}

TCustomConnection::~TCustomConnection() = default;

void TCustomConnection::SetConnected(bool value) {
  if (IsLoading()) {
    FStreamedConnected = value;
    return;
  }
  if (value == GetConnected()) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(this);
    DoConnect();
    SendConnectEvent(true);
    if (AfterConnect) AfterConnect(this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(this);
    SendConnectEvent(false);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(this);
  }
}

void TCustomConnection::Loaded() {
  TComponent::Loaded();
  if (!FStreamedConnected) return;
  try {
    SetConnected(true);
  } catch (...) {
    if (!IsDesigning()) throw;
    HandleApplicationException();
  }
}

void TCustomConnection::RegisterClient(TDataSet* dataSet, TConnectChangeEvent onChange) {
  FDataSets.push_back(dataSet);
  FConnectEvents.push_back(std::move(onChange));
}

void TCustomConnection::UnRegisterClient(TDataSet* dataSet) {
  for (std::size_t i = FDataSets.size(); i-- > 0;) {
    if (FDataSets[i] == dataSet) {
      FDataSets.erase(FDataSets.begin() + std::ptrdiff_t(i));
      // Both lists lose the same index, because a client and its callback are matched by position
      // only.
      FConnectEvents.erase(FConnectEvents.begin() + std::ptrdiff_t(i));
      return;
    }
  }
}

void TCustomConnection::SendConnectEvent(bool connecting) {
  // The copy keeps the loop valid when a handler registers or unregisters a client.
  const std::vector<TConnectChangeEvent> events = FConnectEvents;
  for (const TConnectChangeEvent& event : events) {
    if (event) event(this, connecting);
  }
}

}  // namespace vizara::framework
