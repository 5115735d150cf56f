#include "engine/cursor/private_appends.h"

#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"

namespace vizara {

TPrivateAppends::TPrivateAppends(TDataCursor& cursor) : Cursor(cursor) {}

TPrivateAppends::~TPrivateAppends() {
  try {
    End();
  } catch (...) {
    // The run ends with an error already under way, or the cursor is let go anyway.
  }
}

bool TPrivateAppends::Begin() {
  TDataCursor& c = Cursor;
  c.RequireWritable();
  if (c.RemoteSession) return false;
  c.HoldPrivateKeys(true);
  // A filter bitmap takes in each record as it is stored; a held key batch that is full
  // is flushed by the next AppendRecord.
  if (c.UseFilterBitmap || !c.AppendsInPlaceAlone(true, DataEngine())) return false;
  if (c.PrivateKeys != nullptr && c.PrivateKeys->Full()) return false;
  const int32_t count = c.GetIndexCount();
  NumberKeys.assign(std::size_t(std::max(count + 1, 0)), TNumberKey{});
  const int32_t recordSize = int32_t(c.Table->GetRecordSize());
  for (int32_t slot = 0; slot <= count; ++slot) {
    Keys[std::size_t(slot)] = &c.CachedKeyDescription(uint8_t(slot));
    NumberKeys[std::size_t(slot)].Take(*Keys[std::size_t(slot)], recordSize);
  }
  // The own writes of the run (TOwnWrites), opened once.
  if (c.OwnWriteDepth == 0 && c.TableChanged()) c.Resync();
  c.RangeStarts.clear();
  ++c.OwnWriteDepth;
  c.ClearRecordBuffer(*c.OldRecord);
  SavedSlot = c.IndexSlot;
  Running = true;
  return true;
}

void TPrivateAppends::Append(TRecord& record, bool computeHash) {
  TDataCursor& c = Cursor;
  if (!Running && (Declined || !Begin())) {
    Declined = true;
    c.AppendRecord(record, false, computeHash, true, true, false);
    return;
  }
  if (c.PrivateKeys != nullptr && c.PrivateKeys->Full()) {
    // The keys go in as the next append one by one puts them in.
    End();
    c.AppendRecord(record, false, computeHash, true, true, false);
    return;
  }
  AppendAlone(record, computeHash);
}

void TPrivateAppends::AppendAlone(TRecord& record, bool computeHash) {
  TDataCursor& c = Cursor;
  const int32_t n = c.NextRecordNumber();
  if (WindowLeft == 0) {
    CloseWindow();
    TDataFile& file = *c.Table->DataFile;
    if (file.LastItemNumber() + 1 != n) c.RaiseCursorError(VIZARA_FILECORRUPT);
    WindowBase = n - 1;
    WindowLeft = file.BeginAppendsInPlace(kWindowRecords);
  }
  Stored = false;
  --WindowLeft;
  try {
    c.StoreInPlaceAlone(n, record, computeHash, true, false, Keys.data(), NumberKeys.data(),
                        true);
  } catch (...) {
    // The next append begins a window again, whether or not this record reached the file.
    WindowLeft = 0;
    throw;
  }
  Last = n;
  Stored = true;
}

void TPrivateAppends::CloseWindow() {
  if (WindowBase < 0) return;
  TDataTable& table = *Cursor.Table;
  const int32_t stored = table.DataFile->LastItemNumber() - WindowBase;
  WindowBase = -1;
  WindowLeft = 0;
  if (stored > 0) table.MarkHeadersChanged(uint32_t(stored));
}

void TPrivateAppends::End() {
  if (!Running) return;
  Running = false;
  CloseWindow();
  TDataCursor& c = Cursor;
  struct TOwnWritesEnd {
    TDataCursor& Cursor;
    ~TOwnWritesEnd() {
      if (--Cursor.OwnWriteDepth == 0) Cursor.SaveUpdateCounters();
    }
  } ownWrites{c};
  if (Last != 0 && Stored) {
    // The cursor stands on the last record, as after its own append.
    const std::size_t size =
        std::min({std::size_t(c.GetPhysicalRecordSize()), c.CurrentRecord->Data.size(),
                  c.PostRecord->Data.size()});
    if (size > 0) std::memcpy(c.CurrentRecord->Data.data(), c.PostRecord->Data.data(), size);
    c.CalcFields(*c.CurrentRecord);
    c.PhysicalRecordNumber = Last;
  }
  c.SelectIndexSlot(SavedSlot);
  if (Last != 0) c.RecordChangedRefresh(Last, *c.CurrentRecord, *c.OldRecord);
  c.ClearRecordBuffer(*c.OldRecord);
  Last = 0;
  Stored = true;
}

}  // namespace vizara
