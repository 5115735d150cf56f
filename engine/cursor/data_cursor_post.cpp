// Record posting: new records with their defaults, constraints, auto-increment values,
// RecordIDs and the RecordHash; append, modify and delete under the table write lock
// and the record lock with every index key, trigger and record-error event; and the
// cursor's table locks, record locks, semaphores, flushing and table size.
//
// A post that fails leaves the files as they were. Every check that can refuse a
// record (constraints, unique keys, open BLOBs) runs before the first cached buffer
// is changed; a failure after that point (a damaged index, a full file) drops the
// changed buffers and re-reads the headers when nothing else can be pending in the
// cache (a shared table outside a transaction writes at the end of every post), so
// nothing half-indexed reaches the next flush.
//
// Lock order of a post: table write lock, record lock, writes, flush, record unlock,
// table write unlock. Guards release them in that reverse order on every path.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bcd.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/date_time.h"
#include "engine/core/engine_error.h"
#include "engine/core/engine_hooks.h"
#include "engine/core/error_codes.h"
#include "engine/core/index_format.h"
#include "engine/core/keys.h"
#include "engine/core/local_clock.h"
#include "engine/core/md5.h"
#include "engine/core/number_text.h"
#include "engine/core/step_runner.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/index_keys.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/short_string.h"
#include "platform/system.h"

namespace vizara {

namespace {

// Runs its step when the scope ends, whatever ends it.
template <typename F>
class Finally {
 public:
  explicit Finally(F step) : Step(std::move(step)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() noexcept(false) {
    if (!Armed) return;
    // A failure of a finally step must not replace the error already on its way. The
    // count is read only once a step failed (a post runs several of these per record):
    // a step that ends a scope opened while another error was already on its way has
    // its failure dropped too, where letting it out of an unwinding destructor would
    // end the process.
    try {
      Step();
    } catch (...) {
      if (std::uncaught_exceptions() > 0) return;
      throw;
    }
  }
  void Disarm() { Armed = false; }

 private:
  F Step;
  bool Armed = true;
};

using TKeyBuffer = std::array<uint8_t, kKeyBufferSize>;

constexpr uint8_t kProtocolOptimistic = 1;

bool IsAutoInc(const FieldDescriptor& field) {
  return field.DataType == kTypeInteger && field.SubType == kSubAutoInc;
}

bool SameText(std::string_view a, std::string_view b) {
  const std::string left(a);
  const std::string right(b);
  return LocaleCompareStr(0, left.c_str(), right.c_str(), 0, true) == 0;
}

TTimeStamp NowStamp() { return DateTimeToTimeStamp(LocalNow()); }

int32_t DateValueOf(TDateTime value) { return DateTimeToTimeStamp(value).Date; }

int32_t TimeValueOf(TDateTime value) { return DateTimeToTimeStamp(value).Time; }

double TimestampValueOf(TDateTime value) { return TimeStampToMSecs(DateTimeToTimeStamp(value)); }

template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The record number that a record image carries in its header's link field.
int32_t ImageRecordNumber(const TRecord& record) {
  return GetI32(record.Data.data() + record_header::kLink);
}

void CopyImage(TRecord& target, const TRecord& source, std::size_t size) {
  const std::size_t n = std::min({size, target.Data.size(), source.Data.size()});
  if (n > 0) std::memcpy(target.Data.data(), source.Data.data(), n);
}

// CopyImage into a target whose first `clear` bytes were to be cleared first: only
// those the copy does not cover are.
void CopyImageClearRest(TRecord& target, const TRecord& source, std::size_t size,
                        std::size_t clear) {
  const std::size_t n = std::min({size, target.Data.size(), source.Data.size()});
  if (n > 0) std::memcpy(target.Data.data(), source.Data.data(), n);
  const std::size_t end = std::min(clear, target.Data.size());
  if (end > n) std::memset(target.Data.data() + n, 0, end - n);
}

// Full-text words of a record: added with a new image, updated against the image
// before the change, removed with a record that goes. True when a word key changed.
bool MaintainRecordWords(TDataCursor& cursor, TRecord* newImage, TRecord* oldImage) {
  if (newImage != nullptr && oldImage != nullptr) {
    return cursor.UpdateRecordWords(*newImage, *oldImage);
  }
  if (newImage != nullptr) cursor.AddRecordWords(*newImage);
  if (oldImage != nullptr) cursor.RemoveRecordWords(*oldImage);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Record preparation

void TDataCursor::ClearRecordBuffer(TRecord& record) {
  const std::size_t n = std::min(record.Data.size(), std::size_t(RecordSize));
  std::fill(record.Data.begin(), record.Data.begin() + std::ptrdiff_t(n), uint8_t(0));
}

void TDataCursor::InitRecord(TRecord& record) {
  ClearRecordBuffer(record);
  if (!HasDefaults) return;
  const int32_t count = GetTableFieldCount();
  for (int32_t position = 1; position <= count; ++position) {
    const FieldDescriptor* field = GetTableFieldDefAt(position);
    if (field == nullptr || field->DefaultValue.empty() || field->DataType == kTypeBlob ||
        field->Calculated != 0) {
      continue;
    }
    const std::string& text = field->DefaultValue;
    std::vector<uint8_t> value(std::max<std::size_t>(field->PhysicalSize, 8) + 1, 0);
    uint8_t* v = value.data();
    switch (field->DataType) {
      case kTypeString: {
        std::string stored =
            SameText(text, "CURRENT_GUID") ? NewGUIDString().substr(0, field->Size) : text;
        value.assign(stored.size() + 1, 0);
        std::memcpy(value.data(), stored.data(), stored.size());
        v = value.data();
        break;
      }
      case kTypeDate:
        PutI32(v,
               SameText(text, "CURRENT_DATE") ? NowStamp().Date : DateValueOf(SQLStrToDate(text)));
        break;
      case kTypeBoolean:
        PutU16(v, SQLStrToBoolean(text) ? 1 : 0);
        break;
      case kTypeSmallInt:
        PutI16(v, int16_t(TextToInt64(text)));
        break;
      case kTypeInteger:
        PutI32(v, int32_t(TextToInt64(text)));
        break;
      case kTypeWord:
        PutU16(v, uint16_t(TextToInt64(text)));
        break;
      case kTypeFloat:
        PutF64(v, SQLStrToFloat(text));
        break;
      case kTypeBCD:
        CurrToBCDValue(field->PhysicalDecimals, v, SQLStrToCurr(text));
        break;
      case kTypeTime:
        PutI32(v,
               SameText(text, "CURRENT_TIME") ? NowStamp().Time : TimeValueOf(SQLStrToTime(text)));
        break;
      case kTypeTimestamp: {
        double stamp = 0;
        if (SameText(text, "CURRENT_TIMESTAMP")) {
          stamp = TimeStampToMSecs(NowStamp());
        } else if (SameText(text, "CURRENT_DATE")) {
          stamp = TimeStampToMSecs(TTimeStamp{0, NowStamp().Date});
        } else if (SameText(text, "CURRENT_TIME")) {
          stamp = double(NowStamp().Time);
        } else {
          stamp = TimestampValueOf(SQLStrToTimestamp(text));
        }
        PutF64(v, stamp);
        break;
      }
      case kTypeLargeInt:
        PutI64(v, TextToInt64(text));
        break;
      default:
        // Bytes have no text form of a default.
        continue;
    }
    WriteFieldValue(*field, record, v, false);
  }
}

// ---------------------------------------------------------------------------------
// Constraints

bool TDataCursor::CheckLimit(const std::string& limit, uint8_t fieldType, const uint8_t* value,
                             uint8_t kind) {
  int order = 0;
  switch (fieldType) {
    case kTypeString:
      order =
          LocaleCompareStr(LocaleID, reinterpret_cast<const char*>(value), limit.c_str(), 0, false);
      break;
    case kTypeDate:
      order = Order(GetI32(value), DateValueOf(SQLStrToDate(limit)));
      break;
    case kTypeBoolean:
      order = Order(GetU16(value) != 0 ? 1 : 0, SQLStrToBoolean(limit) ? 1 : 0);
      break;
    case kTypeSmallInt:
      order = Order<int64_t>(GetI16(value), TextToInt64(limit));
      break;
    case kTypeInteger:
      order = Order<int64_t>(GetI32(value), TextToInt64(limit));
      break;
    case kTypeWord:
      order = Order<int64_t>(GetU16(value), TextToInt64(limit));
      break;
    case kTypeLargeInt:
      order = Order<int64_t>(GetI64(value), TextToInt64(limit));
      break;
    case kTypeFloat:
      order = Order(GetF64(value), SQLStrToFloat(limit));
      break;
    case kTypeBCD:
      order = Order(BCDValueToCurr(value), SQLStrToCurr(limit));
      break;
    case kTypeTime:
      order = Order(GetI32(value), TimeValueOf(SQLStrToTime(limit)));
      break;
    case kTypeTimestamp:
      order = Order(GetF64(value), TimestampValueOf(SQLStrToTimestamp(limit)));
      break;
    default:
      return true;
  }
  return kind == 1 ? order >= 0 : order <= 0;
}

void TDataCursor::CheckConstraints(const TRecord& record) {
  const int32_t count = GetTableFieldCount();
  for (int32_t position = 1; position <= count; ++position) {
    const FieldDescriptor* field = GetTableFieldDefAt(position);
    if (field == nullptr || field->Calculated != 0) continue;
    if (field->Required == 0 && field->MinValue.empty() && field->MaxValue.empty()) continue;
    // Room for the value and a terminating zero of a string filled to its size.
    std::vector<uint8_t> value(std::size_t(field->PhysicalSize) + 8, 0);
    bool isNull = false;
    ReadFieldValue(*field, record, value.data(), isNull);
    auto fail = [&](uint16_t code) {
      RaiseError(
          code,
          {.Database = GetDatabaseDisplayName(), .Table = GetDisplayName(), .Field = field->Name});
    };
    if (field->Required != 0 && isNull) fail(VIZARA_REQDERR);
    // A NULL string is the empty text, which a minimum may refuse.
    if (!isNull || field->DataType == kTypeString) {
      if (!field->MinValue.empty() &&
          !CheckLimit(field->MinValue, field->DataType, value.data(), 1)) {
        fail(VIZARA_MINVALERR);
      }
      if (!field->MaxValue.empty() &&
          !CheckLimit(field->MaxValue, field->DataType, value.data(), 2)) {
        fail(VIZARA_MAXVALERR);
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// Counters and the record hash

void TDataCursor::AssignAutoIncValues(TRecord& record, bool afterStore) {
  const int32_t count = GetTableFieldCount();
  for (int32_t position = 1; position <= count; ++position) {
    const FieldDescriptor* field = GetTableFieldDefAt(position);
    if (field == nullptr || !IsAutoInc(*field)) continue;
    int32_t value = 0;
    bool isNull = false;
    ReadFieldValue(*field, record, &value, isNull);
    const int32_t last = Table->GetLastAutoIncValue();
    if (!afterStore) {
      if (!isNull) continue;
      const int32_t next = NextCounterValue(last);
      uint8_t bytes[4];
      PutI32(bytes, next);
      WriteFieldValue(*field, record, bytes, false);
      continue;
    }
    if (isNull) continue;
    // The counter follows a value it handed out, also when that value wrapped to 1;
    // an explicit value only ever raises it.
    if (value == NextCounterValue(last) || value > last) SetLastAutoIncValue(value);
  }
}

void TDataCursor::AssignRecordID(TRecord& record, bool afterStore) {
  const int32_t last = GetLastRecordID();
  if (!afterStore) {
    if (!KeepRecordIDs) SetRecordID(record, NextCounterValue(last));
    return;
  }
  const int32_t id = GetRecordID(record);
  if (id == NextCounterValue(last) || id > last) SetLastRecordID(id);
}

template <class Scratch>
const uint8_t* TDataCursor::RecordHashImage(const TRecord& record, Scratch& scratch,
                                            std::size_t& length) {
  const std::size_t size = std::min<std::size_t>(GetPhysicalRecordSize(), record.Data.size());
  const std::size_t start = record_header::kSize;
  if (size <= start) {
    length = 0;
    return nullptr;
  }
  length = size - start;
  if (GetBlobFieldCount() == 0 && !QueryResult) return record.Data.data() + start;
  // BLOB fields and hidden result columns count as zeros: their bytes change without
  // the record's value changing.
  if (scratch.size() < size) scratch.resize(size, 0);
  std::fill(scratch.begin(), scratch.begin() + std::ptrdiff_t(size), uint8_t(0));
  for (const std::unique_ptr<FieldDescriptor>& field : FieldDefs) {
    if (field->Calculated != 0 || field->Hidden != 0 || field->DataType == kTypeBlob) continue;
    const std::size_t from = field->Offset;
    const std::size_t to = std::min(size, from + 1 + field->PhysicalSize);
    if (from >= to) continue;
    std::memcpy(scratch.data() + from, record.Data.data() + from, to - from);
    if (MayHoldSignedZero(*field) && to == from + 9) ClearZeroSign(&scratch[from]);
  }
  return scratch.data() + start;
}

bool TDataCursor::HoldsNegativeZero(const uint8_t* field) {
  return field[0] != 0 && GetI64(field + 1) == INT64_MIN;
}

template const uint8_t* TDataCursor::RecordHashImage(const TRecord&, std::vector<uint8_t>&,
                                                     std::size_t&);
template const uint8_t* TDataCursor::RecordHashImage(const TRecord&, TBufferBytes&,
                                                     std::size_t&);

void TDataCursor::ComputeRecordHash(const TRecord& record, TMD5Digest& hash) {
  // A remote cursor has no record buffers of its own: it hashes in one of the call's.
  std::size_t length = 0;
  std::vector<uint8_t> callScratch;
  const uint8_t* image = HashRecord != nullptr ? RecordHashImage(record, HashRecord->Data, length)
                                               : RecordHashImage(record, callScratch, length);
  MD5DigestBuffer(image, length, hash);
}

namespace {

// Held keys of a private table between two uses of its indexes: a result of a few
// hundred thousand rows goes in a few batches.
constexpr std::size_t kPrivateKeyBatchBytes = std::size_t(2) << 20;

}  // namespace

void TDataCursor::HoldPrivateKeys(bool skipKeyChecks) {
  // A holder of the caller's own is the caller's to flush.
  if (DeferredKeys != nullptr && DeferredKeys != PrivateKeys.get()) return;
  // A rollback would take back records whose keys still wait: inside a transaction
  // every key goes in at once.
  if (!skipKeyChecks || Table == nullptr || !Table->IsPrivate() || InTransaction()) {
    // An append that checks its keys needs every earlier key in its index.
    if (DeferredKeys != nullptr) {
      DeferredKeys = nullptr;
      FlushPrivateKeys();
    }
    return;
  }
  if (PrivateKeys == nullptr) {
    PrivateKeys = std::make_unique<TDeferredKeys>(*this, kPrivateKeyBatchBytes, true);
    PrivateKeys->WithholdSecondaryKeys();
  } else if (PrivateKeys->Full()) {
    FlushPrivateKeys();
  }
  DeferredKeys = PrivateKeys.get();
}

void TDataCursor::FlushWithheldKeys() {
  // The records are the only copy of withheld keys: they go in before a record changes.
  if (PrivateKeys != nullptr && PrivateKeys->Withholding()) FlushPrivateKeys();
}

void TDataCursor::FlushPrivateKeys() {
  if (PrivateKeys == nullptr || FlushingPrivateKeys || PrivateKeys->Empty()) return;
  FlushingPrivateKeys = true;
  try {
    PrivateKeys->Flush();
  } catch (...) {
    // Keys that a failed flush left would meet their own kind again in the next one.
    PrivateKeys->Drop();
    FlushingPrivateKeys = false;
    throw;
  }
  FlushingPrivateKeys = false;
}

void TDataCursor::FlushPrivateKeys(int32_t slot) {
  if (PrivateKeys == nullptr || FlushingPrivateKeys || !PrivateKeys->Pending(slot)) return;
  FlushingPrivateKeys = true;
  try {
    PrivateKeys->Flush(slot);
  } catch (...) {
    PrivateKeys->Drop();
    FlushingPrivateKeys = false;
    throw;
  }
  FlushingPrivateKeys = false;
}

TMD5Digest TDataCursor::RecordHashOf(const TRecord& record) {
  if (!HashesDeferred) return GetRecordHash(record);
  TMD5Digest hash{};
  ComputeRecordHash(record, hash);
  return hash;
}

void TDataCursor::RefreshHashDeferral() {
  HashesDeferred = false;
  if (Table == nullptr || RemoteSession || RepairOpen || !Table->IsPrivate()) return;
  // An index on the RecordHash finds rows by their stored hash.
  for (int32_t slot = 0; slot <= GetIndexCount(); ++slot) {
    const IndexDescriptor& index = GetIndexDef(slot);
    for (int i = 0; i < index.GetFieldCount(); ++i) {
      if (index.GetFieldNumber(i) == kRecordHashFieldNumber) return;
    }
  }
  HashesDeferred = true;
}

// ---------------------------------------------------------------------------------
// Posting helpers (file-local so that the header keeps the operations' own names)

namespace {

// Open BLOBs that a record being posted refers to must be this cursor's: a foreign or
// stale handle is refused (10030) before anything is written.
void CheckPostableBlobs(TDataCursor& cursor, const TRecord& image) {
  if (cursor.GetBlobFieldCount() == 0) return;
  const int32_t count = cursor.GetTableFieldCount();
  for (int32_t position = 1; position <= count; ++position) {
    const FieldDescriptor* field = cursor.GetTableFieldDefAt(position);
    if (field == nullptr || field->DataType != kTypeBlob) continue;
    int32_t reference = 0;
    bool isNull = false;
    cursor.ReadFieldValue(*field, image, &reference, isNull);
    if (reference < 0) cursor.CheckBlobHandle(reference);
  }
}

// The BLOB posting steps on the stored image: stamp the changed BLOBs, write their
// block chains, store the block numbers into the image and free the internal open
// BLOBs. True when a BLOB was written.
bool PostRecordBlobs(TDataCursor& cursor, TRecord& stored, bool byTable) {
  if (cursor.GetBlobFieldCount() == 0) return false;
  cursor.StampChangedBlobs(stored, byTable);
  const bool written = cursor.WriteChangedBlobs();
  cursor.StoreBlobReferences(stored, byTable);
  cursor.FreeAllBlobs(false, true);
  return written;
}

// The stored BLOB references and stamps of two images are the same.
bool SameBlobReferences(TDataCursor& cursor, const TRecord& a, const TRecord& b) {
  if (cursor.GetBlobFieldCount() == 0) return true;
  const int32_t count = cursor.GetTableFieldCount();
  for (int32_t position = 1; position <= count; ++position) {
    const FieldDescriptor* field = cursor.GetTableFieldDefAt(position);
    if (field == nullptr || field->DataType != kTypeBlob) continue;
    const std::size_t at = std::size_t(field->Offset);
    if (at + 9 > a.Data.size() || at + 9 > b.Data.size()) return false;
    const int32_t refA = GetI32(a.Data.data() + at + 1);
    const int32_t refB = GetI32(b.Data.data() + at + 1);
    const int32_t stampA = GetI32(a.Data.data() + at + 5);
    const int32_t stampB = GetI32(b.Data.data() + at + 5);
    // An open BLOB in the before image stands for the stored one it was opened on;
    // its stamp still tells whether the stored one changed since.
    if (stampA != stampB) return false;
    if (refA >= 0 && refB >= 0 && refA != refB) return false;
  }
  return true;
}

}  // namespace

// Drops what a failed post changed in the cache. Possible only when the cache holds
// nothing else unwritten: a shared table writes at the end of every post, while an
// exclusive table or a transaction keeps earlier changes cached (those rely on the
// checks that run before the first write).
namespace {

void UndoUnwrittenPost(TDataCursor& cursor) {
  if (cursor.Exclusive || cursor.InTransaction() || cursor.Table == nullptr) return;
  try {
    cursor.Table->DiscardBuffers(false, true, true);
    cursor.SaveUpdateCounters();
  } catch (...) {
  }
}

// After the write lock: the current record as the file holds it now (another user
// may have changed or deleted it since it was read).
void ReloadCurrentRecord(TDataCursor& cursor) {
  if (cursor.Exclusive || cursor.NoLocking || cursor.PhysicalRecordNumber <= 0) return;
  if (cursor.PhysicalRecordNumber > cursor.GetPhysicalRecordCount()) return;
  TRecord* stored = nullptr;
  cursor.GetRecordBuffer(cursor.PhysicalRecordNumber, false, 0, stored, true);
  if (stored == nullptr) return;
  Finally release([&] { cursor.ReleaseRecordBuffer(stored); });
  CopyImage(*cursor.CurrentRecord, *stored, cursor.GetPhysicalRecordSize());
  cursor.CalcFields(*cursor.CurrentRecord);
}

// The record slot an append stores into: the head of the free-record chain, read
// first because its link to the next free slot is inside it, or a new slot at the end
// of the file. The chain's head moves on to that link; at the chain's end (link 0)
// the head becomes 0 again, so that the next append takes a new slot. The slot comes
// back pinned and stamped with its number.
TRecord* TakeRecordSlot(TDataCursor& cursor) {
  const int32_t n = cursor.NextRecordNumber();
  TRecord* record = nullptr;
  cursor.GetRecordBuffer(n, false, 0, record, false);
  if (record == nullptr) cursor.RaiseCursorError(VIZARA_FILECORRUPT);
  try {
    const int32_t firstFree = cursor.Table->DataFile->GetFirstFreeRecord();
    const bool reused = firstFree != 0 && n <= cursor.GetPhysicalRecordCount();
    // A live record at the chain's head means a damaged chain: it is not overwritten.
    if (reused && record->GetState() != kRecordStateDeleted) {
      cursor.RaiseCursorError(VIZARA_FILECORRUPT);
    }
    cursor.SetFirstFreeRecord(reused ? record->GetNextFree() : 0);
    record->SetRecordNumber(n);
  } catch (...) {
    cursor.ReleaseRecordBuffer(record);
    throw;
  }
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Append

namespace {

// The indexes an append visits, described once for the append rather than at a switch
// of the cursor's index per index and record.
//
// Folded: the index whose uniqueness its own insert checks (-1 for none). The insert's
// descent refuses an equal key before it changes anything, so when that insert can be
// the first write, the separate look-up before it is saved: the primary index, unique
// and the only unique one (no other index's check would have to come first), its key
// built from the image before the record slot is taken (no auto-increment fields,
// which the stored image only gets then), no BLOB fields (whose checks come first),
// not held back by deferred keys, and only when the append checks keys at all.
struct TAppendKeys {
  TAppendKeys(TDataCursor& cursor, bool checkKeys)
      : Count(cursor.GetIndexCount()),
        RecordSize(int32_t(cursor.Table->GetRecordSize())),
        Context(cursor.Context()) {
    int32_t uniqueCount = 0;
    for (int32_t slot = 0; slot <= Count; ++slot) {
      Keys[std::size_t(slot)] = &cursor.CachedKeyDescription(uint8_t(slot));
      if (Unique(slot)) ++uniqueCount;
    }
    // Without text-indexed fields (and locally) the full-text upkeep has nothing to do.
    Words = cursor.IsRemote() ||
            cursor.CachedKeyDescription(uint8_t(kTextIndexSlot)).KeyFieldCount > 0;
    if (checkKeys && uniqueCount == 1 && Unique(0) && !cursor.HasAutoInc &&
        cursor.GetBlobFieldCount() == 0 &&
        (cursor.DeferredKeys == nullptr || !cursor.DeferredKeys->Takes(0))) {
      Folded = 0;
    }
  }

  const TKeyDescription& Of(int32_t slot) const { return *Keys[std::size_t(slot)]; }
  bool Unique(int32_t slot) const { return Of(slot).KeyUnique != 0; }
  void Build(int32_t slot, const TRecord& image, uint8_t* key) const {
    BuildKey(Of(slot), image.Data.data(), RecordSize, key, Context);
  }

  int32_t Count;
  int32_t RecordSize;
  const ErrorContext& Context;
  int32_t Folded = -1;
  bool Words = true;
  // The cursor's descriptions (CachedKeyDescription), slots 0..Count.
  std::array<const TKeyDescription*, kIndexSlotCount> Keys;
};

}  // namespace

void TDataCursor::AppendRecord(TRecord& record, bool reposition, bool computeHash,
                               bool skipKeyChecks, bool keepAutoInc, bool keepRecordNumber) {
  RequireWritable();
  if (RemoteSession) return RemoteAppendRecord(record, reposition);
  HoldPrivateKeys(skipKeyChecks);
  TDataEngine* engine = DataEngine();
  if (AppendsInPlaceAlone(skipKeyChecks, engine)) {
    AppendInPlaceAlone(record, reposition, computeHash, keepAutoInc, keepRecordNumber);
    return;
  }
  for (;;) {
    try {
      // 1. The before-insert trigger sees an empty before image.
      ClearRecordBuffer(*OldRecord);
      if (!NoTriggers && engine != nullptr) {
        engine->DoTrigger(kTriggerBeforeInsert, &GetSession(), Directory, this, -1,
                          OldRecord->Data.data(), record.Data.data());
      }
      // 2. Table write lock.
      const bool tableLock = !InTransaction();
      if (tableLock) WriteLockTable();
      Finally writeUnlock([&] {
        if (tableLock) WriteUnlockTable();
      });
      TOwnWrites ownWrites(*this);
      // 3. Record number and record lock.
      const int32_t n = NextRecordNumber();
      OldRecord->BufferNumber = n;
      LockRecord(n);
      Finally recordUnlock([&] {
        if (Table->IsRecordLocked(n)) UnlockRecord(n, true);
      });
      const uint8_t savedSlot = IndexSlot;
      bool stored = false;
      Finally slotRestore([&] {
        SelectIndexSlot(savedSlot);
        if (!stored) return;
        // The cursor's counts and bitmaps take in its own new record.
        RecordChangedRefresh(n, *CurrentRecord, *OldRecord);
        if (reposition) Reposition();
      });
      // 4. The image to post (only what the copy leaves is cleared).
      PostRecord->BufferNumber = n;
      CopyImageClearRest(*PostRecord, record, std::size_t(RecordSize), std::size_t(RecordSize));
      if (!keepRecordNumber) PutI32(PostRecord->Data.data() + record_header::kLink, 0);
      // 5. Counters, constraints, hash.
      if (HasAutoInc && !keepAutoInc) AssignAutoIncValues(*PostRecord, false);
      if (HasConstraints) CheckConstraints(*PostRecord);
      AssignRecordID(*PostRecord, false);
      if (computeHash) {
        TMD5Digest hash{};
        if (!HashesDeferred) ComputeRecordHash(*PostRecord, hash);
        SetRecordHash(*PostRecord, hash);
      }
      // 6. Unique keys, and everything else that can refuse the record, before the
      // first write. Every index is reached through its own description, the current
      // index staying as it is.
      TAppendKeys keys(*this, !skipKeyChecks);
      TKeyBuffer key;  // BuildKey clears the key it builds
      if (!skipKeyChecks) {
        for (int32_t slot = 0; slot <= keys.Count; ++slot) {
          if (!keys.Unique(slot) || slot == keys.Folded) continue;
          // A held key is checked by the flush that puts it in: the index does not
          // yet hold the keys of the records appended before it.
          if (DeferredKeys != nullptr && DeferredKeys->Takes(slot)) continue;
          keys.Build(slot, *PostRecord, key.data());
          if (KeyExists(keys.Of(slot), key.data())) {
            vizara::RaiseKeyViolation(keys.Of(slot), keys.Context);
          }
        }
      }
      CheckPostableBlobs(*this, *PostRecord);
      // 7. to 11. The writes.
      bool blobWritten = false;
      bool refused = false;
      try {
        // The folded index's insert is the last check and the first write: its descent
        // refuses an equal key before anything changed.
        if (keys.Folded >= 0) {
          keys.Build(keys.Folded, *PostRecord, key.data());
          try {
            InsertKey(keys.Of(keys.Folded), key.data(), n);
          } catch (const EVIZARAEngineError& error) {
            refused = error.ErrorCode == VIZARA_KEYVIOL;
            throw;
          }
        }
        // A private table's new record at the end of its file is stored as its image
        // in the file's run of appends (TBufferedFile::BeginAppendInPlace): the post
        // image is the stored one, and no cached buffer is taken for it. BLOB and
        // text-indexed fields write into the stored image, so they take a buffer.
        TDataFile& file = *Table->DataFile;
        const bool inPlace = !keys.Words && GetBlobFieldCount() == 0 &&
                             file.GetFirstFreeRecord() == 0 && file.CanAppendInPlace();
        TRecord* image = nullptr;
        if (inPlace) {
          if (file.BeginAppendInPlace() != n) RaiseCursorError(VIZARA_FILECORRUPT);
          image = PostRecord.get();
        } else {
          image = TakeRecordSlot(*this);
        }
        Finally release([&] {
          if (!inPlace) ReleaseRecordBuffer(image);
        });
        if (inPlace) {
          if (HasAutoInc) AssignAutoIncValues(*image, true);
          AssignRecordID(*image, true);
          file.FinishAppendInPlace(*image);
          IncRecordCount();
        } else {
          CopyImageClearRest(*image, *PostRecord, std::size_t(GetPhysicalRecordSize()),
                             image->Data.size());
          image->Changed = true;
          IncRecordCount();
          if (HasAutoInc) AssignAutoIncValues(*image, true);
          AssignRecordID(*image, true);
        }
        for (int32_t slot = 0; slot <= keys.Count; ++slot) {
          if (slot == keys.Folded) continue;
          if (slot > 0 && DeferredKeys != nullptr && DeferredKeys->Withhold(slot, n)) continue;
          keys.Build(slot, *image, key.data());
          if (DeferredKeys != nullptr && DeferredKeys->Takes(slot)) {
            DeferredKeys->Add(slot, key.data(), n);
          } else {
            InsertKey(keys.Of(slot), key.data(), n);
          }
        }
        if (keys.Words) MaintainRecordWords(*this, image, nullptr);
        blobWritten = PostRecordBlobs(*this, *image, false);
        CopyImage(*CurrentRecord, *image, GetPhysicalRecordSize());
        CalcFields(*CurrentRecord);
        PhysicalRecordNumber = n;
        record.SetRecordNumber(n);
        stored = true;
      } catch (...) {
        // A refused key changed nothing: there is nothing to undo.
        if (!refused) UndoUnwrittenPost(*this);
        throw;
      }
      FlushBuffers(false, false, true, true, blobWritten);
      // 12. The finally steps run here: slot and position, record, table.
    } catch (const std::exception& error) {
      ClearRecordBuffer(*OldRecord);
      if (NoTriggers || engine == nullptr) throw;
      int32_t action = kRecordActionFail;
      engine->DoRecordError(kRecordErrorInsert, &GetSession(), Directory, this, -1,
                            record.Data.data(), error, action);
      if (action == kRecordActionAbort) return;
      if (action == kRecordActionRetry) continue;
      throw;
    }
    // 13. After the locks are gone; a failing trigger takes the record-error path.
    if (!NoTriggers && engine != nullptr) {
      try {
        engine->DoTrigger(kTriggerAfterInsert, &GetSession(), Directory, this,
                          PhysicalRecordNumber, OldRecord->Data.data(),
                          CurrentRecord->Data.data());
      } catch (const std::exception& error) {
        ClearRecordBuffer(*OldRecord);
        int32_t action = kRecordActionFail;
        engine->DoRecordError(kRecordErrorInsert, &GetSession(), Directory, this, -1,
                              record.Data.data(), error, action);
        if (action == kRecordActionAbort) return;
        if (action == kRecordActionRetry) continue;
        throw;
      }
    }
    ClearRecordBuffer(*OldRecord);
    return;
  }
}

bool TDataCursor::AppendsInPlaceAlone(bool skipKeyChecks, const TDataEngine* engine) {
  if (!skipKeyChecks || !Exclusive || HasConstraints || Table == nullptr || !Table->IsPrivate() ||
      InTransaction() || GetBlobFieldCount() != 0) {
    return false;
  }
  if (!NoTriggers && engine != nullptr &&
      (engine->HasTriggerHook() || engine->HasRecordErrorHook())) {
    return false;
  }
  if (CachedKeyDescription(uint8_t(kTextIndexSlot)).KeyFieldCount > 0) return false;
  const TDataFile& file = *Table->DataFile;
  return file.GetFirstFreeRecord() == 0 && file.CanAppendInPlace();
}

void TDataCursor::AppendInPlaceAlone(TRecord& record, bool reposition, bool computeHash,
                                     bool keepAutoInc, bool keepRecordNumber) {
  // The steps of AppendRecord's append in place, in its order. An exclusive table takes
  // no table or record lock and has nothing to undo after a failure: what was not
  // stored was not written, and what was stored stays as the append left it there.
  ClearRecordBuffer(*OldRecord);
  TOwnWrites ownWrites(*this);
  const int32_t n = NextRecordNumber();
  OldRecord->BufferNumber = n;
  const uint8_t savedSlot = IndexSlot;
  bool stored = false;
  try {
    StoreInPlaceAlone(n, record, computeHash, keepAutoInc, keepRecordNumber, nullptr);
    stored = true;
    CopyImage(*CurrentRecord, *PostRecord, GetPhysicalRecordSize());
    PhysicalRecordNumber = n;
    CalcFields(*CurrentRecord);
  } catch (...) {
    Quietly([&] { SelectIndexSlot(savedSlot); });
    if (stored) Quietly([&] { RecordChangedRefresh(n, *CurrentRecord, *OldRecord); });
    ClearRecordBuffer(*OldRecord);
    throw;
  }
  SelectIndexSlot(savedSlot);
  RecordChangedRefresh(n, *CurrentRecord, *OldRecord);
  if (reposition) Reposition();
  ClearRecordBuffer(*OldRecord);
}

void TDataCursor::StoreInPlaceAlone(int32_t n, TRecord& record, bool computeHash,
                                    bool keepAutoInc, bool keepRecordNumber,
                                    const TKeyDescription* const* keys,
                                    const TNumberKey* numberKeys, bool windowed) {
  PostRecord->BufferNumber = n;
  CopyImageClearRest(*PostRecord, record, std::size_t(RecordSize), std::size_t(RecordSize));
  if (!keepRecordNumber) PutI32(PostRecord->Data.data() + record_header::kLink, 0);
  if (HasAutoInc && !keepAutoInc) AssignAutoIncValues(*PostRecord, false);
  AssignRecordID(*PostRecord, false);
  if (computeHash) {
    TMD5Digest hash{};
    if (!HashesDeferred) ComputeRecordHash(*PostRecord, hash);
    SetRecordHash(*PostRecord, hash);
  }
  TDataFile& file = *Table->DataFile;
  // A window's record begins its append as any other where something came between the
  // window's appends and the run (written or dropped meanwhile).
  if ((!windowed || !file.ContinuesRun(n)) && file.BeginAppendInPlace() != n) {
    RaiseCursorError(VIZARA_FILECORRUPT);
  }
  TRecord& image = *PostRecord;
  if (HasAutoInc) AssignAutoIncValues(image, true);
  AssignRecordID(image, true);
  file.FinishAppendInPlace(image);
  IncRecordCount();
  // FlushBuffers of an exclusive table: the headers are marked; the update counters
  // are saved as the own writes end.
  if (!windowed) Table->MarkHeadersChanged(true, true, false);
  const int32_t count = GetIndexCount();
  if (count >= 0) {
    const int32_t recordSize = int32_t(Table->GetRecordSize());
    // A key fails to build only from a damaged image: the names its error carries are
    // composed then, by building it again with them, not for every append.
    static const ErrorContext kNoNames{};
    TKeyBuffer key;  // BuildKey clears the key it builds
    for (int32_t slot = 0; slot <= count; ++slot) {
      if (slot > 0 && DeferredKeys != nullptr && DeferredKeys->Withhold(slot, n)) continue;
      const TKeyDescription& description =
          keys != nullptr ? *keys[slot] : CachedKeyDescription(uint8_t(slot));
      if (numberKeys != nullptr && numberKeys[slot].Usable()) {
        numberKeys[slot].Build(image.Data.data(), key.data());
      } else {
        try {
          vizara::BuildKey(description, image.Data.data(), recordSize, key.data(), kNoNames);
        } catch (...) {
          vizara::BuildKey(description, image.Data.data(), recordSize, key.data(), Context());
          throw;
        }
      }
      if (DeferredKeys != nullptr && DeferredKeys->Takes(slot)) {
        DeferredKeys->Add(slot, key.data(), n);
      } else {
        InsertKey(description, key.data(), n);
      }
    }
  }
  record.SetRecordNumber(n);
}

// ---------------------------------------------------------------------------------
// Modify

void TDataCursor::ModifyRecord(TRecord& record, bool unlockAfter, bool reposition,
                               bool skipKeyChecks) {
  RequireWritable();
  if (RemoteSession) return RemoteModifyRecord(record, unlockAfter, reposition);
  FlushWithheldKeys();
  TDataEngine* engine = DataEngine();
  const bool optimistic = GetSession().LockProtocol == kProtocolOptimistic;
  for (;;) {
    int32_t n = PhysicalRecordNumber;
    try {
      // The stored record's BLOBs go back however the post ends, a refusing
      // before-update trigger included.
      Finally releaseBlobs([&] {
        if (!NoTriggers && GetBlobFieldCount() > 0)
          ReleaseRecordBlobs(OldRecord->Data.data(), false);
      });
      // 1. Before-update trigger.
      if (!NoTriggers && engine != nullptr) {
        engine->DoTrigger(kTriggerBeforeUpdate, &GetSession(), Directory, this, n,
                          OldRecord->Data.data(), record.Data.data());
      }
      // 2. Table write lock; the current record as the file holds it now.
      const bool tableLock = !InTransaction();
      if (tableLock) WriteLockTable();
      Finally writeUnlock([&] {
        if (tableLock) WriteUnlockTable();
      });
      TOwnWrites ownWrites(*this);
      // The edit is of record n, wherever a resync of the lock moved the position.
      PhysicalRecordNumber = n;
      ReloadCurrentRecord(*this);
      if (n <= 0 || n > GetPhysicalRecordCount()) RaiseCursorError(VIZARA_KEYORRECDELETED);
      // 3. Optimistic protocol: nobody may have changed the record since it was read.
      bool optimisticLock = false;
      if (optimistic && !Exclusive) {
        const bool unchanged = GetRecordHash(*OldRecord) == GetRecordHash(*CurrentRecord) &&
                               GetRecordState(*CurrentRecord) != kRecordStateDeleted &&
                               SameBlobReferences(*this, *OldRecord, *CurrentRecord);
        if (!unchanged) RaiseCursorError(VIZARA_KEYORRECDELETED);
        if (!Table->IsRecordLocked(n)) {
          LockRecord(n);
          optimisticLock = true;
        }
      }
      Finally optimisticUnlock([&] {
        if (optimisticLock && Table->IsRecordLocked(n)) UnlockRecord(n, true);
      });
      // 4. Index slot. The image before the change goes to the cursor's filter state
      // with the new one; every old key is built from it, never from CurrentRecord,
      // which a re-positioning on the way could point at another record.
      const uint8_t savedSlot = IndexSlot;
      bool stored = false;
      std::unique_ptr<TRecord> before = MakeRecordBuffer();
      CopyImage(*before, *CurrentRecord, RecordSize);
      Finally slotRestore([&] {
        SelectIndexSlot(savedSlot);
        if (!stored) return;
        RecordChangedRefresh(n, *CurrentRecord, *before);
        if (reposition) Reposition();
      });
      // 5. The image to post.
      ClearRecordBuffer(*PostRecord);
      PostRecord->BufferNumber = n;
      CopyImage(*PostRecord, record, RecordSize);
      if (HasConstraints) CheckConstraints(*PostRecord);
      if (!KeepRecordIDs) SetRecordID(*PostRecord, GetRecordID(*before));
      TMD5Digest hash{};
      if (!HashesDeferred) ComputeRecordHash(*PostRecord, hash);
      SetRecordHash(*PostRecord, hash);
      // 6. Unique keys that change must not exist.
      TKeyBuffer newKey{};
      TKeyBuffer oldKey{};
      const int32_t count = GetIndexCount();
      if (!skipKeyChecks) {
        for (int32_t slot = 0; slot <= count; ++slot) {
          if (!IsUniqueIndex(slot)) continue;
          SelectIndexSlot(uint8_t(slot));
          BuildKey(PostRecord->Data.data(), newKey.data());
          BuildKey(before->Data.data(), oldKey.data());
          if (CompareKeys(newKey.data(), oldKey.data(), KeyLength) != 0 &&
              KeyExists(newKey.data())) {
            RaiseKeyViolation();
          }
        }
      }
      CheckPostableBlobs(*this, *PostRecord);
      // 7. to 10. The writes.
      bool keysChanged = false;
      bool blobWritten = false;
      try {
        TRecord* image = nullptr;
        GetRecordBuffer(n, false, 0, image, true);
        if (image == nullptr) RaiseCursorError(VIZARA_FILECORRUPT);
        Finally release([&] { ReleaseRecordBuffer(image); });
        CopyImage(*image, *PostRecord, GetPhysicalRecordSize());
        image->Changed = true;
        AssignRecordID(*image, true);
        for (int32_t slot = 0; slot <= count; ++slot) {
          SelectIndexSlot(uint8_t(slot));
          BuildKey(before->Data.data(), oldKey.data());
          BuildKey(image->Data.data(), newKey.data());
          if (CompareKeys(newKey.data(), oldKey.data(), KeyLength) == 0) continue;
          ReplaceKey(oldKey.data(), newKey.data(), n);
          keysChanged = true;
        }
        if (MaintainRecordWords(*this, image, before.get())) keysChanged = true;
        blobWritten = PostRecordBlobs(*this, *image, false);
        CopyImage(*CurrentRecord, *image, GetPhysicalRecordSize());
        CalcFields(*CurrentRecord);
        CopyImage(*PostRecord, *image, GetPhysicalRecordSize());
        stored = true;
      } catch (...) {
        UndoUnwrittenPost(*this);
        throw;
      }
      FlushBuffers(false, false, true, keysChanged, blobWritten);
      // 11. The edit's own record lock.
      if (unlockAfter && !optimistic && Table->IsRecordLocked(n)) UnlockRecord(n, true);
    } catch (const std::exception& error) {
      if (NoTriggers || engine == nullptr) {
        ClearRecordBuffer(*OldRecord);
        throw;
      }
      int32_t action = kRecordActionFail;
      engine->DoRecordError(kRecordErrorUpdate, &GetSession(), Directory, this,
                            ImageRecordNumber(*OldRecord), record.Data.data(), error, action);
      if (action == kRecordActionRetry) continue;
      ClearRecordBuffer(*OldRecord);
      if (action == kRecordActionAbort) return;
      throw;
    }
    if (!NoTriggers && engine != nullptr) {
      // A failing trigger takes the record-error path like any other failure.
      try {
        engine->DoTrigger(kTriggerAfterUpdate, &GetSession(), Directory, this, n,
                          OldRecord->Data.data(), PostRecord->Data.data());
      } catch (const std::exception& error) {
        int32_t action = kRecordActionFail;
        engine->DoRecordError(kRecordErrorUpdate, &GetSession(), Directory, this,
                              ImageRecordNumber(*OldRecord), record.Data.data(), error, action);
        if (action == kRecordActionRetry) continue;
        ClearRecordBuffer(*OldRecord);
        if (action == kRecordActionAbort) return;
        throw;
      }
    }
    ClearRecordBuffer(*OldRecord);
    return;
  }
}

// ---------------------------------------------------------------------------------
// Delete

void TDataCursor::DeleteRecord(TRecord& record, bool reposition) {
  RequireWritable();
  if (RemoteSession) return RemoteDeleteRecord(record, reposition);
  FlushWithheldKeys();
  TDataEngine* engine = DataEngine();
  const std::size_t physical = GetPhysicalRecordSize();
  for (;;) {
    int32_t n = PhysicalRecordNumber;
    try {
      Finally clearOld([&] {
        if (!NoTriggers && GetBlobFieldCount() > 0)
          ReleaseRecordBlobs(OldRecord->Data.data(), false);
        ClearRecordBuffer(*OldRecord);
      });
      {
        // 1. Before-delete trigger.
        CopyImage(*OldRecord, *CurrentRecord, RecordSize);
        if (!NoTriggers && engine != nullptr) {
          engine->DoTrigger(kTriggerBeforeDelete, &GetSession(), Directory, this, n,
                            OldRecord->Data.data(), CurrentRecord->Data.data());
        }
        // 2. Table write lock; the record as the file holds it now.
        const bool tableLock = !InTransaction();
        if (tableLock) WriteLockTable();
        Finally writeUnlock([&] {
          if (tableLock) WriteUnlockTable();
        });
        TOwnWrites ownWrites(*this);
        PhysicalRecordNumber = n;
        ReloadCurrentRecord(*this);
        if (n <= 0 || n > GetPhysicalRecordCount()) RaiseCursorError(VIZARA_KEYORRECDELETED);
        // 3. The caller must be deleting the record it read.
        if (!Exclusive && (GetRecordHash(record) != GetRecordHash(*CurrentRecord) ||
                           GetRecordState(*CurrentRecord) == kRecordStateDeleted)) {
          RaiseCursorError(VIZARA_KEYORRECDELETED);
        }
        // 4. Record lock (one the edit already holds is kept until the record is
        // gone: a freed slot left locked would refuse the append that reuses it),
        // index slot.
        bool recordLock = false;
        bool removed = false;
        if (!Table->IsRecordLocked(n)) {
          LockRecord(n);
          recordLock = true;
        }
        Finally recordUnlock([&] {
          if ((recordLock || removed) && Table->IsRecordLocked(n)) UnlockRecord(n, true);
        });
        const uint8_t savedSlot = IndexSlot;
        Finally slotRestore([&] {
          SelectIndexSlot(savedSlot);
          if (!removed) return;
          RecordDeletedRefresh(n, *OldRecord);
          if (reposition) Reposition();
        });
        // 5. to 8. The writes.
        bool blobWritten = false;
        try {
          TRecord* image = nullptr;
          GetRecordBuffer(n, false, 0, image, true);
          if (image == nullptr) RaiseCursorError(VIZARA_FILECORRUPT);
          Finally release([&] { ReleaseRecordBuffer(image); });
          CopyImage(*image, *CurrentRecord, physical);
          image->Changed = true;
          TKeyBuffer key{};
          const int32_t count = GetIndexCount();
          for (int32_t slot = 0; slot <= count; ++slot) {
            SelectIndexSlot(uint8_t(slot));
            BuildKey(image->Data.data(), key.data());
            DeleteExistingKey(key.data());
          }
          DecRecordCount();
          // The record's BLOBs are opened for removal: their blocks go back to the
          // free-block chain when they are written.
          if (GetBlobFieldCount() > 0) EmptyRecordBlobs(*image);
          MaintainRecordWords(*this, nullptr, image);
          blobWritten = PostRecordBlobs(*this, *image, true);
          FreeRecordSlot(image);
          CopyImage(*CurrentRecord, *image, physical);
          // Gone by this cursor's own hand: the next read re-positions by its key.
          CurrentRecordStamp.RecordID = 0;
        } catch (...) {
          UndoUnwrittenPost(*this);
          throw;
        }
        removed = true;
        FlushBuffers(false, false, true, true, blobWritten);
      }
      // 9. After-delete trigger with an empty after image.
      ClearRecordBuffer(*PostRecord);
      PostRecord->BufferNumber = n;
      if (!NoTriggers && engine != nullptr) {
        engine->DoTrigger(kTriggerAfterDelete, &GetSession(), Directory, this, n,
                          OldRecord->Data.data(), PostRecord->Data.data());
      }
    } catch (const std::exception& error) {
      if (NoTriggers || engine == nullptr) throw;
      int32_t action = kRecordActionFail;
      engine->DoRecordError(kRecordErrorDelete, &GetSession(), Directory, this, n,
                            record.Data.data(), error, action);
      if (action == kRecordActionAbort) return;
      if (action == kRecordActionRetry) continue;
      throw;
    }
    return;
  }
}

void TDataCursor::CancelRecord() {
  if (RemoteSession) return RemoteCancelRecord();
  const int32_t n = PhysicalRecordNumber;
  if (GetSession().LockProtocol != kProtocolOptimistic && Table != nullptr && n > 0 &&
      Table->IsRecordLocked(n)) {
    UnlockRecord(n, true);
  }
  if (OldRecord != nullptr) ClearRecordBuffer(*OldRecord);
}

void TDataCursor::DiscardRecord(TRecord& record, int32_t skipSlot) {
  std::array<bool, kIndexSlotCount> skip{};
  if (skipSlot >= 0 && skipSlot < kIndexSlotCount) skip[std::size_t(skipSlot)] = true;
  DiscardRecord(record, skip);
}

void TDataCursor::DiscardRecord(TRecord& record, const std::array<bool, kIndexSlotCount>& skip) {
  const uint8_t savedSlot = IndexSlot;
  Finally slotRestore([&] { SelectIndexSlot(savedSlot); });
  TKeyBuffer key{};
  const int32_t count = GetIndexCount();
  for (int32_t slot = 0; slot <= count; ++slot) {
    if (skip[std::size_t(slot)]) continue;
    SelectIndexSlot(uint8_t(slot));
    BuildKey(record.Data.data(), key.data());
    DeleteExistingKey(key.data());
  }
  DecRecordCount();
  if (GetBlobFieldCount() > 0) EmptyRecordBlobs(record);
  if (!skip[kTextIndexSlot]) MaintainRecordWords(*this, nullptr, &record);
  PostRecordBlobs(*this, record, false);
  FreeRecordSlot(&record);
  record.Changed = true;
}

// ---------------------------------------------------------------------------------
// Locks, flushing, size

bool TDataCursor::WriteLockTable() {
  if (Exclusive || NoLocking || Table == nullptr) return false;
  const bool reloaded = Table->WriteLock();
  if (!reloaded && !TableChanged()) return false;
  try {
    SaveUpdateCounters();
    RefreshRangeAndFilters();
    Reposition();
  } catch (...) {
    // The caller's unlock step does not exist yet: a failed resync must not keep the
    // lock.
    try {
      Table->WriteUnlock();
    } catch (...) {
    }
    throw;
  }
  return true;
}

void TDataCursor::WriteUnlockTable() {
  if (Exclusive || NoLocking || Table == nullptr) return;
  Table->WriteUnlock();
}

bool TDataCursor::ReadLockTable() {
  if (Exclusive || NoLocking || Table == nullptr) return false;
  const bool reloaded = Table->ReadLock();
  // A callback filter's answers are taken once per activation (and again after a
  // change of the table): asking them again at every lock made a scan ask each
  // record about once per record, which over the wire is a round trip each.
  if (reloaded || TableChanged()) Resync();
  return reloaded;
}

void TDataCursor::ReadUnlockTable() {
  if (Exclusive || NoLocking || Table == nullptr || ReadScopeDepth > 0) return;
  Table->ReadUnlock();
}

TReadLockScope::~TReadLockScope() {
  if (--Cursor.ReadScopeDepth > 0) return;
  try {
    Cursor.ReadUnlockTable();
  } catch (...) {
  }
}

bool TDataCursor::ReadLockCheckChanged() {
  if (Exclusive || NoLocking || Table == nullptr) return false;
  return Table->ReadLock();
}

bool TDataCursor::LockRecord(int32_t recordNumber) {
  if (Exclusive || NoLocking) return true;
  const int32_t n = recordNumber != 0 ? recordNumber : PhysicalRecordNumber;
  // A remote table only keeps count of the locks its server cursor holds.
  if (RemoteSession) {
    Table->LockRecord(n);
    return true;
  }
  const bool reloaded = Table->LockRecord(n);
  if (reloaded || TableChanged()) {
    try {
      Resync();
    } catch (...) {
      try {
        Table->UnlockRecord(n);
      } catch (...) {
      }
      throw;
    }
  }
  return true;
}

void TDataCursor::UnlockRecord(int32_t recordNumber, bool noRequest) {
  if (Exclusive || NoLocking) return;
  if (RemoteSession && !noRequest) RemoteUnlockRecord(recordNumber);
  Table->UnlockRecord(recordNumber != 0 ? recordNumber : PhysicalRecordNumber);
}

bool TDataCursor::LockTable() {
  if (Exclusive || NoLocking) return true;
  if (RemoteSession) {
    RemoteLockTable();
    Table->LockTable();
    return true;
  }
  const bool reloaded = Table->LockTable();
  if (reloaded || TableChanged()) Resync();
  return true;
}

void TDataCursor::UnlockTable() {
  if (Exclusive || NoLocking) return;
  if (RemoteSession) RemoteUnlockTable();
  Table->UnlockTable();
}

bool TDataCursor::LockSemaphore(int32_t number) {
  if (RemoteSession) return RemoteSemaphore(REQUEST_LOCKSEMAPHORE, number);
  return Table->LockSemaphore(number);
}

bool TDataCursor::UnlockSemaphore(int32_t number) {
  if (RemoteSession) return RemoteSemaphore(REQUEST_UNLOCKSEMAPHORE, number);
  return Table->UnlockSemaphore(number);
}

void TDataCursor::FlushBuffers(bool force, bool trim, bool data, bool index, bool blob) {
  if (RemoteSession) return RemoteFlushBuffers(force, trim, data, index, blob);
  if (!Exclusive || force) {
    Table->WriteChanges(trim, data, index, blob, false);
  } else {
    // An exclusive table keeps its changes cached until close.
    Table->MarkHeadersChanged(data, index, blob);
  }
  SaveUpdateCounters();
}

void TDataCursor::FlushOSBuffers() {
  if (RemoteSession) return RemoteFlushOSBuffers();
  Table->FlushOSBuffers();
}

void TDataCursor::DiscardBuffers(bool trim, bool reReadHeaders, bool reReadIndexDescriptors) {
  Table->DiscardBuffers(trim, reReadHeaders, reReadIndexDescriptors);
}

int64_t TDataCursor::TableSize() {
  if (!Active) return 0;
  if (RemoteSession) return RemoteTableSize();
  return GetDataFileSize() + GetIndexFileSize() + GetBlobFileSize();
}

}  // namespace vizara
