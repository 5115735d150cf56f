// Interim bodies of cursor operations whose full versions come with their own topics
// (field access, locks, navigation, index selection, BLOBs, filters, full text, the
// header read of a closed table). They do just enough for a cursor to open, refresh
// and close a table. Each is a weak definition, so the full body in its topic's file
// takes its place at link time without a clash; once every topic has brought its
// bodies this file is deleted.
#include <algorithm>
#include <string>

#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"

namespace vizara {

#define VIZARA_INTERIM __attribute__((weak))

// ---- Field access ----

VIZARA_INTERIM FieldDescriptor& TDataCursor::GetFieldDef(int32_t n) {
  if (n < 1 || n > int32_t(FieldDefs.size())) {
    RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(n));
  }
  return *FieldDefs[std::size_t(n - 1)];
}

VIZARA_INTERIM FieldDescriptor* TDataCursor::GetTableFieldDef(int32_t n) {
  if (Table == nullptr || n < 1 || n > int32_t(Table->GetFieldCount())) return nullptr;
  return Table->GetFieldDef(n);
}

VIZARA_INTERIM uint16_t TDataCursor::GetBlobFieldCount() const {
  return Table != nullptr ? Table->GetBlobFieldCount() : 0;
}

VIZARA_INTERIM uint16_t TDataCursor::GetPhysicalRecordSize() const {
  return Table != nullptr ? Table->GetRecordSize() : 0;
}

// ---- Table creation ----

VIZARA_INTERIM void TDataCursor::VerifyFieldDefs(bool, int32_t, FieldDescriptor*, bool) {}

VIZARA_INTERIM void TDataCursor::RebuildDefaultIndexes() {}

// ---- Locks ----

VIZARA_INTERIM bool TDataCursor::HasActiveCallbackFilter() const {
  return std::any_of(Filters.begin(), Filters.end(), [](const std::unique_ptr<TFilter>& f) {
    return f->Active && f->IsCallback();
  });
}

VIZARA_INTERIM bool TDataCursor::ReadLockTable() {
  const bool reloaded = Table->ReadLock();
  if (reloaded || TableChanged() || HasActiveCallbackFilter()) Resync();
  return reloaded;
}

VIZARA_INTERIM void TDataCursor::ReadUnlockTable() {
  if (Table != nullptr) Table->ReadUnlock();
}

// ---- Index selection and navigation ----

VIZARA_INTERIM void TDataCursor::SelectIndexSlot(uint8_t slot) {
  if (slot == IndexSlot) return;
  IndexSlot = slot;
  LoadKeyDescription();
  if (slot == kPhysicalOrderSlot) UseFilterBitmap = true;
}

VIZARA_INTERIM void TDataCursor::LoadKeyDescription() {
  IndexName.clear();
  KeyLength = 0;
  KeyFieldCount = 0;
  KeyCompression = 0;
  KeyDescending = KeyUnique = KeyCaseInsensitive = KeyNoCounts = false;
  if (IndexSlot > kTextIndexSlot) return;
  const IndexDescriptor& index = Table->GetIndexDef(IndexSlot);
  IndexName = index.GetName();
  KeyLength = index.GetKeySize();
  KeyFieldCount = index.GetFieldCount();
  KeyCompression = index.GetCompression();
  KeyDescending = index.GetDescending();
  KeyUnique = index.GetUnique();
  KeyCaseInsensitive = index.GetCaseInsensitive();
  KeyNoCounts = index.GetNoCounts();
}

VIZARA_INTERIM int32_t TDataCursor::GetTotalRecordCount() const {
  return Table != nullptr ? Table->GetRecordCount() : RecordCount;
}

VIZARA_INTERIM void TDataCursor::RefreshRangeAndFilters() {
  if (RangeActive) return;
  RangeFirst = 1;
  RangeLast = GetTotalRecordCount();
}

VIZARA_INTERIM void TDataCursor::SetToBegin() {
  BOF = true;
  EOF_ = false;
}

VIZARA_INTERIM void TDataCursor::Reposition() {}

VIZARA_INTERIM int32_t TDataCursor::CountReadAheadRecords(int32_t limit, int32_t) {
  return limit > 0 ? 1 : 0;
}

VIZARA_INTERIM int32_t TDataCursor::GetBlobReadAheadCount(int32_t limit) {
  return std::max(0, std::min(BlobReadAhead, limit));
}

// ---- BLOBs ----

VIZARA_INTERIM void TDataCursor::FreeAllBlobs(bool all, bool) {
  if (all) {
    OpenBlobs.clear();
    return;
  }
  std::erase_if(OpenBlobs, [](const std::unique_ptr<TBlobBuffer>& b) { return b->Internal; });
}

VIZARA_INTERIM void TDataCursor::ReleaseRecordBlobs(uint8_t*, bool) {}

// ---- Filters and full text ----

VIZARA_INTERIM void TDataCursor::FreeAllFilters() { Filters.clear(); }

VIZARA_INTERIM void TDataCursor::SaveTextIndexParams() { TextParamsChanged = false; }

// ---- Header of a closed table ----

VIZARA_INTERIM void TDataCursor::GetDataHeader(uint8_t* header, std::string& password,
                                               int32_t maxPasswordLength) {
  if (RemoteSession) RemoteUnavailable();
  auto copy = [&](TDataTable& table) {
    table.GetDataHeader(header);
    password = table.GetPassword().substr(0, std::size_t(std::max(0, maxPasswordLength)));
  };
  if (Active) {
    copy(*Table);
    return;
  }
  TDataTable* table =
      Directory->OpenTable(TableName, DisplayName, false, Temporary, false, false, true, false);
  try {
    copy(*table);
  } catch (...) {
    Directory->ReleaseTable(table, false, false, false, true);
    throw;
  }
  Directory->ReleaseTable(table, false, false, false, true);
}

#undef VIZARA_INTERIM

}  // namespace vizara
