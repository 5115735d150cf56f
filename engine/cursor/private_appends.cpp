#include "engine/cursor/private_appends.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/index_keys.h"
#include "platform/byte_codec.h"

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
  IndexCount = std::min<int32_t>(c.GetIndexCount(), kIndexSlotCount - 1);
  for (int32_t slot = 0; slot <= IndexCount; ++slot) {
    Keys[std::size_t(slot)] = &c.CachedKeyDescription(uint8_t(slot));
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
  // AppendInPlaceAlone's steps for one record, in its order.
  TDataCursor& c = Cursor;
  const int32_t n = c.NextRecordNumber();
  TRecord& image = *c.PostRecord;
  image.BufferNumber = n;
  const std::size_t size = c.RecordSize;
  const std::size_t copied = std::min({size, image.Data.size(), record.Data.size()});
  if (copied > 0) std::memcpy(image.Data.data(), record.Data.data(), copied);
  const std::size_t end = std::min(size, image.Data.size());
  if (end > copied) std::memset(image.Data.data() + copied, 0, end - copied);
  PutI32(image.Data.data() + record_header::kLink, 0);
  c.AssignRecordID(image, false);
  if (computeHash) {
    TMD5Digest hash{};
    if (!c.HashesDeferred) c.ComputeRecordHash(image, hash);
    TDataCursor::SetRecordHash(image, hash);
  }
  TDataFile& file = *c.Table->DataFile;
  if (file.BeginAppendInPlace() != n) c.RaiseCursorError(VIZARA_FILECORRUPT);
  Stored = false;
  if (c.HasAutoInc) c.AssignAutoIncValues(image, true);
  c.AssignRecordID(image, true);
  file.FinishAppendInPlace(image);
  c.IncRecordCount();
  const int32_t recordSize = int32_t(c.Table->GetRecordSize());
  static const ErrorContext kNoNames{};
  std::array<uint8_t, kKeyBufferSize> key;  // BuildKey clears the key it builds
  for (int32_t slot = 0; slot <= IndexCount; ++slot) {
    if (slot > 0 && c.DeferredKeys != nullptr && c.DeferredKeys->Withhold(slot, n)) continue;
    const TKeyDescription& description = *Keys[std::size_t(slot)];
    try {
      BuildKey(description, image.Data.data(), recordSize, key.data(), kNoNames);
    } catch (...) {
      BuildKey(description, image.Data.data(), recordSize, key.data(), c.Context());
      throw;
    }
    if (c.DeferredKeys != nullptr && c.DeferredKeys->Takes(slot)) {
      c.DeferredKeys->Add(slot, key.data(), n);
    } else {
      c.InsertKey(description, key.data(), n);
    }
  }
  record.SetRecordNumber(n);
  Last = n;
  Stored = true;
  c.Table->MarkHeadersChanged(true, true, false);
}

void TPrivateAppends::End() {
  if (!Running) return;
  Running = false;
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
