// TDataCursor::ReplaceLoneRecord: the one record of a small private result (the single
// row of a lone aggregate) written over in place, run after run of its statement.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/index_format.h"
#include "engine/core/md5.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/index_keys.h"

namespace vizara {

bool TDataCursor::ReplaceLoneRecord(TRecord& record) {
  constexpr int32_t kLone = 1;
  if (RemoteSession || Table == nullptr || Table->DataFile == nullptr || !Exclusive ||
      !Table->IsPrivate() || InTransaction() || HasConstraints || HasAutoInc ||
      GetBlobFieldCount() != 0 || RangeActive || !Filters.empty() ||
      GetTotalRecordCount() != 1 || GetPhysicalRecordCount() != kLone ||
      Table->DataFile->GetFirstFreeRecord() != 0) {
    return false;
  }
  // The stored record is the one an append to the emptied table made: its ID is the
  // table's last one, 1 unless it kept the ID it came with.
  const int32_t lastID = GetLastRecordID();
  const int32_t newID = KeepRecordIDs ? GetRecordID(record) : kLone;
  if ((!KeepRecordIDs && lastID != kLone) || newID < 1) return false;
  if (const TDataEngine* engine = DataEngine();
      !NoTriggers && engine != nullptr && (engine->HasTriggerHook() || engine->HasRecordErrorHook())) {
    return false;
  }
  if (CachedKeyDescription(uint8_t(kTextIndexSlot)).KeyFieldCount > 0) return false;
  // Keys that wait stand for the stored image: the indexes are compared with it only
  // once they hold every key.
  if (DeferredKeys != nullptr && DeferredKeys != PrivateKeys.get()) return false;
  const int32_t count = GetIndexCount();
  if (PrivateKeys != nullptr) {
    for (int32_t slot = 0; slot <= count; ++slot) {
      if (PrivateKeys->Pending(slot)) return false;
    }
  }
  TRecord* stored = nullptr;
  if (!GetRecordBuffer(kLone, false, 0, stored, true) || stored == nullptr) {
    ReleaseRecordBuffer(stored);
    return false;
  }
  bool replaced = false;
  try {
    const std::size_t size = std::size_t(RecordSize);
    // The stored image is the file's record, without the cursor's calculated fields.
    const std::size_t physical = std::min<std::size_t>(GetPhysicalRecordSize(), size);
    if (GetRecordState(*stored) != kRecordStateDeleted && GetRecordID(*stored) == lastID &&
        stored->Data.size() >= physical && record.Data.size() >= size &&
        OldRecord->Data.size() >= physical && PostRecord->Data.size() >= size) {
      // The image an append would store: the caller's fields under the stored header.
      TRecord& image = *PostRecord;
      image.BufferNumber = kLone;
      std::copy_n(record.Data.begin(), size, image.Data.begin());
      std::fill(image.Data.begin() + std::ptrdiff_t(size), image.Data.end(), uint8_t(0));
      std::memcpy(image.Data.data(), stored->Data.data(), record_header::kRecordHash);
      SetRecordID(image, newID);
      TMD5Digest hash{};
      if (!HashesDeferred) ComputeRecordHash(image, hash);
      SetRecordHash(image, hash);
      const int32_t recordSize = int32_t(Table->GetRecordSize());
      TOwnWrites ownWrites(*this);
      std::copy_n(stored->Data.begin(), physical, OldRecord->Data.begin());
      std::copy_n(image.Data.begin(), physical, stored->Data.begin());
      stored->Changed = true;
      // Each index holds the lone record's key alone: a key that changes is moved, as
      // a modify moves it.
      const uint8_t savedSlot = IndexSlot;
      try {
        std::array<uint8_t, kKeyBufferSize> before;
        std::array<uint8_t, kKeyBufferSize> after;
        for (int32_t slot = 0; slot <= count; ++slot) {
          const TKeyDescription& keys = CachedKeyDescription(uint8_t(slot));
          vizara::BuildKey(keys, OldRecord->Data.data(), recordSize, before.data(), Context());
          vizara::BuildKey(keys, image.Data.data(), recordSize, after.data(), Context());
          if (std::memcmp(before.data(), after.data(), std::size_t(keys.KeyLength)) == 0) continue;
          SelectIndexSlot(uint8_t(slot));
          ReplaceKey(before.data(), after.data(), kLone);
        }
      } catch (...) {
        SelectIndexSlot(savedSlot);
        throw;
      }
      SelectIndexSlot(savedSlot);
      if (newID != lastID) SetLastRecordID(newID);
      Table->MarkHeadersChanged(true, false, false);
      replaced = true;
    }
  } catch (...) {
    ReleaseRecordBuffer(stored);
    throw;
  }
  ReleaseRecordBuffer(stored);
  if (!replaced) return false;
  // The cursor's own view follows as after a modify: its bitmaps, and the record it
  // stands on.
  RecordChangedRefresh(kLone, *PostRecord, *OldRecord);
  ClearRecordBuffer(*OldRecord);
  if (CurrentRecord != nullptr && CurrentRecord->BufferNumber == kLone && !(BOF && EOF_)) {
    std::copy_n(PostRecord->Data.begin(), std::size_t(RecordSize), CurrentRecord->Data.begin());
    CalcFields(*CurrentRecord);
  }
  record.SetRecordNumber(kLone);
  return true;
}

}  // namespace vizara
