/*
 * Passes a data set's state and events down to the links that follow it. State is cached at each
 * level, in FState of the source and in FActive and FEditing of the link, and notices go out only
 * when the cached value changes. Other events pass through DataEvent, links first and the source's
 * own handlers after. A master link ends this path by turning the notices into calls that make a
 * detail data set follow its master.
 */
#include "platform/db/data_source.h"

#include <algorithm>

#include "platform/db/data_set.h"
#include "platform/db/database_error.h"

namespace vizara::framework {

// ---------------------------------------------------------------------------------
// TDataSource
// ---------------------------------------------------------------------------------

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  // Each SetDataSource(nullptr) ends in RemoveLink, which erases the link from FLinks, so the loop
  // shrinks the list to empty. Links are let go first, while the data set is still attached and
  // their ActiveChanged can reach it.
  Destroying();
  while (!FLinks.empty()) FLinks.back()->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == FDataSet) return;
  // Tested before anything changes, so a refused data set leaves the old connection intact.
  if (dataSet != nullptr && dataSet->IsLinkedTo(this)) {
    DatabaseError("Circular data links are not allowed", this);
  }
  if (FDataSet != nullptr) {
    FDataSet->RemoveDataSource(this);
    RemoveFreeNotification(FDataSet);
  }
  FDataSet = dataSet;
  if (FDataSet != nullptr) {
    FDataSet->AddDataSource(this);
    FreeNotification(FDataSet);
  }
  UpdateState();
}

void TDataSource::SetEnabled(bool value) {
  FEnabled = value;
  UpdateState();
}

void TDataSource::Edit() {
  if (AutoEdit && FDataSet != nullptr && FState == dsBrowse) FDataSet->Edit();
}

bool TDataSource::IsLinkedTo(TDataSet* dataSet) const {
  return dataSet != nullptr && dataSet->IsLinkedTo(const_cast<TDataSource*>(this));
}

void TDataSource::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && component == FDataSet) {
    // FDataSet is cleared before UpdateState, which then computes dsInactive and closes the links.
    FDataSet->RemoveDataSource(this);
    FDataSet = nullptr;
    UpdateState();
  }
}

// Recomputes the state from scratch; a disabled source or a closed data set counts as dsInactive.
// From dsInactive to dsBrowse a link gets SetActive(true) and then UpdateState; from dsBrowse to
// dsEdit it gets UpdateState alone.
void TDataSource::UpdateState() {
  const TDataSetState state =
      FEnabled && FDataSet != nullptr && FDataSet->Active() ? FDataSet->State() : dsInactive;
  if (state == FState) return;
  const bool wasActive = FState != dsInactive;
  FState = state;
  for (TDataLink* link : std::vector<TDataLink*>(FLinks)) {
    if (wasActive != (state != dsInactive)) link->SetActive(state != dsInactive);
    link->UpdateState();
  }
  if (OnStateChange) OnStateChange(this);
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  // Handled ahead of the inactive test below, because this event is what takes the source out of
  // dsInactive when its data set opens.
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (FState == dsInactive) return;
  NotifyLinks(event, info);
  switch (event) {
    case deFieldChange:
      // For this event info carries the field pointer; the record-wide events below pass null
      // instead.
      if (OnDataChange) OnDataChange(this, reinterpret_cast<TField*>(info));
      break;
    case deRecordChange: case deDataSetChange: case deDataSetScroll: case deLayoutChange:
      if (OnDataChange) OnDataChange(this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(this);
      break;
    default:
      break;
  }
}

void TDataSource::NotifyLinks(TDataEvent event, intptr_t info) {
  // A link's handler may detach other links, so the loop runs over a copy and looks each pointer
  // up in the live list before using it. If the first of three links removes the second, only the
  // third is still called.
  const std::vector<TDataLink*> links = FLinks;
  for (TDataLink* link : links) {
    if (std::find(FLinks.begin(), FLinks.end(), link) != FLinks.end()) link->DataEvent(event, info);
  }
}

void TDataSource::AddLink(TDataLink* link) {
  FLinks.push_back(link);
  // Set before SetActive, since an ActiveChanged override may ask for DataSet(), as the master
  // link does.
  link->FDataSource = this;
  link->SetActive(FState != dsInactive);
  link->UpdateState();
}

void TDataSource::RemoveLink(TDataLink* link) {
  // Closes the link while FDataSource is still set, so ActiveChanged can still see the source it
  // is leaving.
  link->SetActive(false);
  FLinks.erase(std::remove(FLinks.begin(), FLinks.end(), link), FLinks.end());
  link->FDataSource = nullptr;
}

// ---------------------------------------------------------------------------------
// TDataLink
// ---------------------------------------------------------------------------------

TDataLink::~TDataLink() {
  if (FDataSource != nullptr) {
    // Only the list entry goes: the derived part that would answer notices is gone.
    auto& links = FDataSource->FLinks;
    links.erase(std::remove(links.begin(), links.end(), this), links.end());
  }
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == FDataSource) return;
  if (FDataSource != nullptr) FDataSource->RemoveLink(this);
  if (source != nullptr) source->AddLink(this);
}

TDataSet* TDataLink::DataSet() const { return FDataSource != nullptr ? FDataSource->DataSet() : nullptr; }

bool TDataLink::Edit() {
  if (!ReadOnly && FDataSource != nullptr) FDataSource->Edit();
  // FEditing changes only in UpdateState, so the result tells whether the link is now editing, not
  // whether an edit was requested.
  return FEditing;
}

void TDataLink::UpdateRecord() {
  // While UpdateData writes into the record, the field and record changes it causes are kept from
  // RecordChanged, so the link does not reload halfway through. The flag is cleared on an
  // exception too, or the link would stay deaf to later changes.
  FUpdating = true;
  try {
    UpdateData();
  } catch (...) {
    FUpdating = false;
    throw;
  }
  FUpdating = false;
}

void TDataLink::SetActive(bool value) {
  if (value == FActive) return;
  FActive = value;
  ActiveChanged();
}

void TDataLink::UpdateState() {
  const TDataSetState state = FDataSource != nullptr ? FDataSource->State() : dsInactive;
  // ReadOnly is read only here, so changing it takes effect at the next state update.
  const bool editing = (state == dsEdit || state == dsInsert) && !ReadOnly;
  if (editing == FEditing) return;
  FEditing = editing;
  EditingChanged();
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  switch (event) {
    case deFieldChange:
      if (!FUpdating) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deRecordChange:
      if (!FUpdating) RecordChanged(nullptr);
      break;
    case deDataSetChange:
      DataSetChanged();
      break;
    case deDataSetScroll:
      DataSetScrolled(int(info));
      break;
    case deLayoutChange:
      LayoutChanged();
      break;
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField*>(info));
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------
// TMasterDataLink
// ---------------------------------------------------------------------------------

void TMasterDataLink::SetFieldNames(const std::string& names) {
  if (names == FFieldNames) return;
  FFieldNames = names;
  ActiveChanged();
}

// Looks the master fields up again, then tells an open detail which way to go: OnMasterChange when
// fields were found, OnMasterDisable when the master is closed or the list is empty.
void TMasterDataLink::ActiveChanged() {
  FFields.clear();
  if (Active() && DataSet() != nullptr) {
    try {
      FFields = DataSet()->GetFieldList(FFieldNames);
    } catch (...) {
      FFields.clear();
      // A name that cannot be resolved is tolerated only while the detail is being designed; the
      // link then acts as if it had no fields. Otherwise the error leaves before the detail is
      // notified.
      if (FDetail == nullptr || !FDetail->IsDesigning()) throw;
    }
  }
  if (FDetail != nullptr && FDetail->Active() && !FDetail->IsDestroying()) {
    if (Active() && !FFields.empty()) {
      if (OnMasterChange) OnMasterChange(this);
    } else if (OnMasterDisable) {
      OnMasterDisable(this);
    }
  }
}

void TMasterDataLink::CheckBrowseMode() {
  if (FDetail != nullptr && FDetail->Active()) FDetail->CheckBrowseMode();
}

// The stored field pointers are looked up again after a layout change.
void TMasterDataLink::LayoutChanged() { ActiveChanged(); }

void TMasterDataLink::RecordChanged(TField* field) {
  if (DataSource() == nullptr || DataSource()->State() == dsSetKey) return;
  if (FDetail == nullptr || !FDetail->Active() || !OnMasterChange || FFields.empty()) return;
  // A null field means the whole record changed. With master fields A and B, a change to B calls
  // OnMasterChange and a change to C does not.
  if (field == nullptr || std::find(FFields.begin(), FFields.end(), field) != FFields.end()) {
    OnMasterChange(this);
  }
}

}  // namespace vizara::framework
