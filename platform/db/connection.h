// TCustomConnection: a component that connects to something (a database) and keeps the
// data sets that use it. Connected := True runs BeforeConnect, DoConnect, the
// connect notice to the registered clients, AfterConnect; Connected := False runs
// BeforeDisconnect, the disconnect notice, DoDisconnect, AfterDisconnect. While the
// component is being read, Connected is only remembered and Loaded applies it.
#pragma once

#include <functional>
#include <vector>

#include "platform/classes/component.h"

namespace vizara::framework {

class TDataSet;

class TCustomConnection : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TCustomConnection* sender)>;
  using TConnectChangeEvent = std::function<void(TCustomConnection* sender, bool connecting)>;

  explicit TCustomConnection(TComponent* owner);
  ~TCustomConnection() override;

  bool Connected() const { return GetConnected(); }
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  // The data sets registered as clients, in registration order.
  int DataSetCount() const { return int(FDataSets.size()); }
  TDataSet* DataSets(int index) const { return FDataSets.at(std::size_t(index)); }
  void RegisterClient(TDataSet* dataSet, TConnectChangeEvent onChange = nullptr);
  void UnRegisterClient(TDataSet* dataSet);

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

 protected:
  virtual bool GetConnected() const { return false; }
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  void Loaded() override;
  bool StreamedConnected() const { return FStreamedConnected; }

 private:
  void SendConnectEvent(bool connecting);

  bool FStreamedConnected = false;
  std::vector<TDataSet*> FDataSets;
  std::vector<TConnectChangeEvent> FConnectEvents;
};

}  // namespace vizara::framework
