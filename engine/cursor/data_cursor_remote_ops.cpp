// The cursor operations of a remote session: each is one request to the server
// cursor, positioned where this cursor stands, and a reply that ends with the
// server cursor's state. Next and prior keep a whole read-ahead reply and hand out
// one record of it per call.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "engine/core/data_table.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// The items of the cursor state block.
constexpr int32_t kStateItems = 10;
// The session's lock protocol that locks no record ahead of a change.
constexpr uint8_t kLockOptimistic = 1;

uint16_t ItemU16(const std::vector<uint8_t>& item) {
  if (item.size() != 2) RaiseError(VIZARA_UNCOMPRESS);
  return GetU16(item.data());
}

bool ItemFlag(const std::vector<uint8_t>& item) { return !item.empty() && item[0] != 0; }

// No request carries KeepRecordIDs, so the server's cursor would give the posted
// record a RecordID of its own: a post that asks to keep the given one is refused
// rather than stored under another.
void RefuseKeptRecordIDs(const TDataCursor& cursor) {
  if (cursor.KeepRecordIDs) {
    cursor.RaiseCursorError(VIZARA_REMOTEINVREQUEST, "KeepRecordIDs has no remote request");
  }
}

}  // namespace

void TDataCursor::RemoteRequest(uint16_t code, bool positioned,
                                const std::function<void()>& items,
                                const std::function<void()>& reply) {
  TRequestLockGuard lock(Channel());
  EnsureConnected();
  SetRequestCode(code);
  BeginRequest();
  if (positioned) {
    AddPositionedPrefix();
  } else {
    AddRequestInt32(ServerCursorID);
  }
  if (items) items();
  FinishRequest();
  ReceiveReply();
  CheckReply();
  if (reply) reply();
}

void TDataCursor::ReadReplyRecord(TRecord* record) {
  const std::vector<uint8_t> image = ReadReplyItem();
  if (image.size() != GetRemoteRecordSize()) RaiseCursorError(VIZARA_UNCOMPRESS);
  if (record == nullptr) return;
  if (record->DataSize < int32_t(RecordSize)) record->SetDataSize(RecordSize);
  std::memcpy(record->Data.data(), image.data(), image.size());
}

// ---------------------------------------------------------------------------------
// Record width on the wire

uint16_t TDataCursor::GetRemoteRecordSize() const {
  return RemoteRecordSize != 0 && RemoteRecordSize < RecordSize ? RemoteRecordSize : RecordSize;
}

bool TDataCursor::HasLocalCalcSlots() const { return GetRemoteRecordSize() < RecordSize; }

void TDataCursor::CompleteRemoteRecord(TRecord* record, bool computed) {
  if (record == nullptr || !HasLocalCalcSlots()) return;
  if (record->DataSize < int32_t(RecordSize)) record->SetDataSize(RecordSize);
  std::fill(record->Data.begin() + GetRemoteRecordSize(), record->Data.begin() + RecordSize, 0);
  if (computed) CalcFields(*record);
}

std::vector<uint8_t> TDataCursor::PackRemoteRecords(const uint8_t* records, int32_t count) const {
  const std::size_t wire = GetRemoteRecordSize();
  const std::size_t count_ = std::size_t(std::max(count, 0));
  std::vector<uint8_t> images(count_ * wire);
  for (std::size_t i = 0; i < count_; ++i)
    std::memcpy(images.data() + i * wire, records + i * RecordSize, wire);
  return images;
}

void TDataCursor::UnpackRemoteRecords(const std::vector<uint8_t>& images, int32_t count,
                                      uint8_t* records) {
  const std::size_t wire = GetRemoteRecordSize();
  if (count < 0 || images.size() != std::size_t(count) * wire) RaiseCursorError(VIZARA_UNCOMPRESS);
  for (std::size_t i = 0; i < std::size_t(count); ++i)
    std::memcpy(records + i * RecordSize, images.data() + i * wire, wire);
}

// Each record of an array gets its local values computed; with byOutcome only a
// record the operation marks done (state 0), while one marked gone with an error
// (which the operation cleared) has its local slots cleared and any other keeps
// what the caller's image held.
void TDataCursor::CompleteRemoteRecords(uint8_t* records, int32_t count, bool byOutcome) {
  if (!HasLocalCalcSlots() || count <= 0) return;
  std::unique_ptr<TRecord> scratch = MakeRecordBuffer();
  for (std::size_t i = 0; i < std::size_t(count); ++i) {
    uint8_t* image = records + i * RecordSize;
    const uint8_t state = image[0];
    const bool cleared = state == 1 && GetI32(image + 1) != 0;
    if (byOutcome && state != 0 && !cleared) continue;
    std::memcpy(scratch->Data.data(), image, RecordSize);
    CompleteRemoteRecord(scratch.get(), !byOutcome || state == 0);
    std::memcpy(image, scratch->Data.data(), RecordSize);
  }
}

// ---------------------------------------------------------------------------------
// Position

void TDataCursor::RemoteSetToBegin() {
  RemoteRequest(REQUEST_SETTOBEGIN, false, {}, [this] { ReadCursorState(); });
}

void TDataCursor::RemoteSetToEnd() {
  RemoteRequest(REQUEST_SETTOEND, false, {}, [this] { ReadCursorState(); });
}

void TDataCursor::RemoteSetToRecNo(int32_t n) {
  RemoteRequest(
      REQUEST_SETTORECNO, false, [&] { AddRequestInt32(n); }, [this] { ReadCursorState(); });
}

void TDataCursor::RemoteSetToCursor(TDataCursor& other) {
  RemoteRequest(
      REQUEST_SETTOCURSOR, true,
      [&] {
        AddRequestInt32(other.ServerCursorID);
        const int32_t length = std::clamp<int32_t>(other.GetKeyLength(), 0, kPositionKeySize);
        AddRequestItem(other.PositionKey.data(), length);
        AddRequestByte(other.BOF ? 1 : 0);
        AddRequestByte(other.EOF_ ? 1 : 0);
      },
      [this] { ReadCursorState(); });
}

bool TDataCursor::RemoteSetToBookmark(const uint8_t* bookmark, bool restoreCrack, bool noLock) {
  bool found = false;
  RemoteRequest(
      REQUEST_SETTOBOOKMARK, false,
      [&] {
        AddRequestItem(bookmark, std::clamp<int32_t>(GetKeyLength(), 0, kPositionKeySize));
        AddRequestByte(restoreCrack ? 1 : 0);
        AddRequestByte(noLock ? 1 : 0);
      },
      [&] {
        found = ItemFlag(ReadReplyItem());
        ReadCursorState();
      });
  return found;
}

void TDataCursor::RemoteSetIndexName(std::string_view name, uint8_t slot) {
  RemoteRequest(
      REQUEST_SETINDEXNAME, true, [&] { AddRequestText(name); }, [this] { ReadCursorState(); });
  RangeActive = false;
  SelectIndexSlot(slot);
}

// The server changes its cursor's index only by name, so a slot goes by its index's
// name; physical order has no name and no request, and is refused rather than leave
// the two cursors navigating by different orders.
void TDataCursor::RemoteSwitchToIndex(uint8_t slot) {
  const int32_t count = Table != nullptr ? Table->GetSecondaryIndexCount() : -1;
  if (slot > count || (slot > 0 && Table->GetIndexDef(slot).GetFieldCount() == 0)) {
    RaiseCursorError(VIZARA_REMOTEINVREQUEST, "the physical order has no remote request");
  }
  RemoteSetIndexName(Table->GetIndexDef(slot).GetName(), slot);
}

TRecord& TDataCursor::GetCurrentRecordImage() {
  if (!RemoteSession) {
    if (CurrentRecord == nullptr) RaiseCursorError(VIZARA_NOCURRREC);
    return *CurrentRecord;
  }
  // The stored image as the server's cursor holds it (record ID and BLOB references
  // included), which a clone, being a new record, would not give.
  RemoteRecordImage = MakeRecordBuffer();
  CheckError(RemoteGetCurRecord(RemoteRecordImage.get(), false), {});
  return *RemoteRecordImage;
}

void TDataCursor::RemoteSetRange(bool keysGiven, const uint8_t* start, int32_t startFieldCount,
                                 const uint8_t* end, int32_t endFieldCount) {
  const int32_t length = std::clamp<int32_t>(GetKeyLength(), 0, kPositionKeySize);
  std::vector<uint8_t> startKey(kKeyBufferSize, 0);
  std::vector<uint8_t> endKey(kKeyBufferSize, 0);
  auto fill = [&](const uint8_t* data, std::vector<uint8_t>& key) {
    if (data == nullptr) return;
    if (keysGiven) {
      std::memcpy(key.data(), data, std::size_t(length));
    } else {
      BuildKey(data, key.data());
    }
  };
  fill(start, startKey);
  fill(end, endKey);
  RemoteRequest(
      REQUEST_SETRANGE, true,
      [&] {
        AddRequestItem(startKey.data(), length);
        AddRequestInt32(startFieldCount);
        AddRequestItem(endKey.data(), length);
        AddRequestInt32(endFieldCount);
      },
      [this] { ReadCursorState(); });
  RangeActive = true;
}

void TDataCursor::RemoteResetRange() {
  RemoteRequest(REQUEST_RESETRANGE, true, {}, [this] { ReadCursorState(); });
  RangeActive = false;
}

// ---------------------------------------------------------------------------------
// Records

uint16_t TDataCursor::RemoteGetCurRecord(TRecord* record, bool lock) {
  uint16_t result = 0;
  std::vector<uint8_t> image(GetRemoteRecordSize(), 0);
  if (record != nullptr) std::memcpy(image.data(), record->Data.data(), image.size());
  RemoteRequest(
      REQUEST_GETCURRECORD, true,
      [&] {
        AddRequestItem(image.data(), int32_t(image.size()));
        AddRequestByte(lock ? 1 : 0);
      },
      [&] {
        result = ItemU16(ReadReplyItem());
        ReadCursorState();
        ReadReplyRecord(record);
      });
  CompleteRemoteRecord(record, result == 0);
  // The server cursor holds the record's lock now; the table here keeps count of it,
  // so that the post or cancel that follows releases it.
  if (lock && result == 0 && GetSession().LockProtocol != kLockOptimistic && !Exclusive &&
      !NoLocking && PhysicalRecordNumber > 0 && !Table->IsRecordLocked(PhysicalRecordNumber))
    Table->LockRecord(PhysicalRecordNumber);
  return result;
}

// Releases this table's count of a record lock the server cursor released.
void TDataCursor::ForgetRemoteRecordLock() {
  if (GetSession().LockProtocol != kLockOptimistic && PhysicalRecordNumber > 0 &&
      Table != nullptr && Table->IsRecordLocked(PhysicalRecordNumber))
    UnlockRecord(PhysicalRecordNumber, true);
}

uint16_t TDataCursor::RemoteCloneCurRecord(TRecord* record) {
  uint16_t result = 0;
  std::unique_ptr<TRecord> scratch;
  if (record == nullptr) {
    scratch = MakeRecordBuffer();
    record = scratch.get();
  }
  // The server's buffers that were open before the clone come first in the reply;
  // they mirror this cursor's buffers that name one of the server's.
  int32_t earlier = 0;
  for (const std::unique_ptr<TBlobBuffer>& blob : OpenBlobs)
    if (blob->RemoteHandle != 0) ++earlier;
  RemoteRequest(REQUEST_CLONECURRECORD, true, {}, [&] {
    result = ItemU16(ReadReplyItem());
    ReadCursorState();
    ReadReplyRecord(record);
    for (int32_t i = 0; i < earlier; ++i) {
      const std::vector<uint8_t> size = ReadReplyItem();
      if (size.size() != 4) RaiseCursorError(VIZARA_UNCOMPRESS);
      if (GetI32(size.data()) > 0) ReadReplyItem();
    }
    if (result != 0) return;
    // Then the clone's own values, one new buffer per BLOB field in field order, each
    // named in the cloned record by the server's reference: each becomes a buffer
    // here that goes back to the server with the post.
    for (int32_t f = 1; f <= FieldCount; ++f) {
      const FieldDescriptor& field = GetFieldDef(f);
      if (field.DataType != kTypeBlob || field.Calculated != 0) continue;
      const std::size_t at = std::size_t(field.Offset) + 1;
      if (at + 4 > record->Data.size() || GetI32(record->Data.data() + at) >= 0) continue;
      int32_t size = 0;
      OpenBlob(uint16_t(f), *record, 2, false, true, size, true);
      if (TBlobBuffer* blob = FindOpenBlob(GetI32(record->Data.data() + at)))
        blob->Modified = true;
    }
  });
  CompleteRemoteRecord(record, result == 0);
  return result;
}

uint16_t TDataCursor::RemoteFetch(uint16_t code, TRecord* record) {
  TRequestLockGuard lock(Channel());
  if (NeedsRemoteFetch(code)) {
    const int32_t wanted = std::max<int32_t>(ReadAheadCount, 1);
    EnsureConnected();
    SetRequestCode(code);
    BeginRequest();
    AddPositionedPrefix();
    AddRequestInt32(wanted);
    FinishRequest();
    ReceiveReply();
    CheckReply();
    // The reply's triples are kept as items behind a header that gives their length.
    std::vector<uint8_t> copy(kMessageHeaderSize, 0);
    auto keep = [&](const std::vector<uint8_t>& item) {
      uint8_t length[4];
      PutI32(length, int32_t(item.size()));
      copy.insert(copy.end(), length, length + 4);
      copy.insert(copy.end(), item.begin(), item.end());
    };
    for (int32_t i = 0; i < wanted; ++i) {
      const std::vector<uint8_t> result = ReadReplyItem();
      keep(result);
      for (int32_t s = 0; s < kStateItems; ++s) keep(ReadReplyItem());
      keep(ReadReplyItem());
      if (ItemU16(result) != 0) break;
    }
    PutI32(copy.data(), int32_t(copy.size()));
    KeepReplyCopy(copy.data(), int32_t(copy.size()));
  }
  uint8_t value[2] = {};
  if (ReadBufferedItem(value, 2) != 2) RaiseCursorError(VIZARA_UNCOMPRESS);
  const uint16_t result = GetU16(value);
  ReadCursorStateFromCopy();
  if (result == 0 && record != nullptr) {
    if (record->DataSize < int32_t(RecordSize)) record->SetDataSize(RecordSize);
    const int32_t wire = GetRemoteRecordSize();
    if (ReadBufferedItem(record->Data.data(), wire) != wire) RaiseCursorError(VIZARA_UNCOMPRESS);
    CompleteRemoteRecord(record, true);
  } else {
    SkipBufferedItem();
    if (record != nullptr) std::fill(record->Data.begin(), record->Data.end(), 0);
  }
  return result;
}

namespace {

// A calculated value is computed here and never stored.
bool IsPostedBlob(const TBlobBuffer& blob) {
  return blob.Modified && blob.OpenMode != 3 && blob.Field.Calculated == 0;
}

}  // namespace

// The changed BLOB values that travel with a posted record.
void TDataCursor::AddChangedBlobs() {
  int32_t count = 0;
  for (const std::unique_ptr<TBlobBuffer>& blob : OpenBlobs)
    if (IsPostedBlob(*blob)) ++count;
  AddRequestInt32(count);
  for (const std::unique_ptr<TBlobBuffer>& blob : OpenBlobs) {
    if (!IsPostedBlob(*blob)) continue;
    AddRequestInt32(blob->RemoteHandle);
    AddRequestByte(blob->Internal ? 1 : 0);
    AddRequestInt32(blob->Size);
    if (blob->Size > 0) AddRequestItem(blob->Data.data(), blob->Size);
  }
}

// After the server stored the posted record, the values that went with it are stored
// too, as a local post leaves them: a later post does not send them again (into the
// same field of another record), and the caller's free lets them go.
void TDataCursor::MarkPostedBlobsStored() {
  for (const std::unique_ptr<TBlobBuffer>& blob : OpenBlobs)
    if (IsPostedBlob(*blob)) blob->Modified = false;
}

void TDataCursor::RemoteAppendRecord(TRecord& record, bool reposition) {
  RefuseKeptRecordIDs(*this);
  RemoteRequest(
      REQUEST_APPENDRECORD, true,
      [&] {
        AddRequestItem(record.Data.data(), GetRemoteRecordSize());
        AddRequestByte(reposition ? 1 : 0);
        AddChangedBlobs();
      },
      [this] {
        MarkPostedBlobsStored();
        if (Table != nullptr && Table->GetBlobFieldCount() > 0) FreeAllBlobs(false, true);
        ReadCursorState();
      });
}

void TDataCursor::RemoteModifyRecord(TRecord& record, bool unlockAfter, bool reposition) {
  RefuseKeptRecordIDs(*this);
  RemoteRequest(
      REQUEST_MODIFYRECORD, true,
      [&] {
        AddRequestItem(record.Data.data(), GetRemoteRecordSize());
        AddRequestByte(unlockAfter ? 1 : 0);
        AddRequestByte(reposition ? 1 : 0);
        AddChangedBlobs();
      },
      [&] {
        MarkPostedBlobsStored();
        if (Table != nullptr && Table->GetBlobFieldCount() > 0) FreeAllBlobs(false, true);
        if (unlockAfter) ForgetRemoteRecordLock();
        ReadCursorState();
      });
}

void TDataCursor::RemoteDeleteRecord(TRecord& record, bool reposition) {
  RemoteRequest(
      REQUEST_DELETERECORD, true,
      [&] {
        AddRequestItem(record.Data.data(), GetRemoteRecordSize());
        AddRequestByte(reposition ? 1 : 0);
      },
      [this] {
        // The server cursor let the deleted record's lock go with the record.
        ForgetRemoteRecordLock();
        ReadCursorState();
      });
}

void TDataCursor::RemoteCancelRecord() {
  RemoteRequest(REQUEST_CANCELRECORD, false, {}, {});
  ForgetRemoteRecordLock();
}

// ---------------------------------------------------------------------------------
// Find and locate

bool TDataCursor::RemoteFind(bool keysGiven, const uint8_t* data, int32_t fieldCount,
                             bool nearest, uint16_t partialLength, TRecord* buffer) {
  const int32_t length = std::clamp<int32_t>(GetKeyLength(), 0, kPositionKeySize);
  std::vector<uint8_t> key(kKeyBufferSize, 0);
  if (keysGiven) {
    std::memcpy(key.data(), data, std::size_t(length));
  } else {
    BuildKey(data, key.data());
  }
  bool found = false;
  RemoteRequest(
      REQUEST_FIND, true,
      [&] {
        AddRequestItem(key.data(), length);
        AddRequestInt32(fieldCount);
        AddRequestByte(nearest ? 1 : 0);
        uint8_t partial[2];
        PutU16(partial, partialLength);
        AddRequestItem(partial, 2);
        AddRequestByte(buffer != nullptr ? 1 : 0);
      },
      [&] {
        found = ItemFlag(ReadReplyItem());
        ReadCursorState();
        if (buffer != nullptr) ReadReplyRecord(buffer);
      });
  // The buffer takes the record the cursor stands on, found or not.
  CompleteRemoteRecord(buffer, true);
  return found;
}

bool TDataCursor::RemoteLocate(int32_t fieldCount, const int16_t* fieldNumbers,
                               const TRecord& searchRecord, bool caseInsensitive,
                               uint16_t partialLength, TRecord* buffer) {
  uint8_t numbers[256] = {};
  const int32_t count = std::clamp<int32_t>(fieldCount, 0, 128);
  for (int32_t i = 0; i < count; ++i) PutI16(numbers + 2 * i, fieldNumbers[i]);
  bool found = false;
  RemoteRequest(
      REQUEST_LOCATE, true,
      [&] {
        uint8_t value[2];
        PutI16(value, int16_t(count));
        AddRequestItem(value, 2);
        AddRequestItem(numbers, sizeof numbers);
        AddRequestItem(searchRecord.Data.data(), GetRemoteRecordSize());
        AddRequestByte(caseInsensitive ? 1 : 0);
        PutU16(value, partialLength);
        AddRequestItem(value, 2);
        AddRequestByte(buffer != nullptr ? 1 : 0);
      },
      [&] {
        found = ItemFlag(ReadReplyItem());
        ReadCursorState();
        if (buffer != nullptr) ReadReplyRecord(buffer);
      });
  CompleteRemoteRecord(buffer, found);
  return found;
}

// ---------------------------------------------------------------------------------
// Locks and buffers

bool TDataCursor::RemoteLockTable() {
  RemoteRequest(REQUEST_LOCKTABLE, false, {}, [this] { ReadCursorState(); });
  return true;
}

void TDataCursor::RemoteUnlockTable() { RemoteRequest(REQUEST_UNLOCKTABLE, false, {}, {}); }

void TDataCursor::RemoteUnlockRecord(int32_t recordNumber) {
  RemoteRequest(REQUEST_UNLOCKRECORD, true, [&] { AddRequestInt32(recordNumber); }, {});
}

bool TDataCursor::RemoteSemaphore(uint16_t code, int32_t number) {
  bool success = false;
  RemoteRequest(
      code, false, [&] { AddRequestInt32(number); },
      [&] { success = ItemFlag(ReadReplyItem()); });
  return success;
}

void TDataCursor::RemoteFlushBuffers(bool force, bool trim, bool data, bool index, bool blob) {
  RemoteRequest(
      REQUEST_FLUSHBUFFERS, false,
      [&] {
        for (const bool flag : {force, trim, data, index, blob}) AddRequestByte(flag ? 1 : 0);
      },
      {});
}

void TDataCursor::RemoteFlushOSBuffers() { RemoteRequest(REQUEST_FLUSHOSBUFFERS, false, {}, {}); }

int64_t TDataCursor::RemoteTableSize() {
  int64_t size = 0;
  RemoteRequest(REQUEST_TABLESIZE, false, {}, [&] {
    const std::vector<uint8_t> item = ReadReplyItem();
    if (item.size() != 8) RaiseCursorError(VIZARA_UNCOMPRESS);
    size = GetI64(item.data());
  });
  return size;
}

// ---------------------------------------------------------------------------------
// Record blocks

void TDataCursor::ReadReplyBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  const std::vector<uint8_t> countItem = ReadReplyItem();
  if (countItem.size() != 4) RaiseCursorError(VIZARA_UNCOMPRESS);
  const int32_t read = GetI32(countItem.data());
  if (read < 0 || read > count) RaiseCursorError(VIZARA_UNCOMPRESS);
  const int64_t keyLength = std::clamp<int32_t>(GetKeyLength(), 0, kPositionKeySize);
  const std::vector<uint8_t> images = ReadReplyItem();
  const std::vector<uint8_t> keys = ReadReplyItem();
  if (int64_t(keys.size()) != int64_t(read) * keyLength) RaiseCursorError(VIZARA_UNCOMPRESS);
  UnpackRemoteRecords(images, read, records);
  if (!keys.empty()) std::memcpy(bookmarks, keys.data(), keys.size());
  count = read;
}

uint16_t TDataCursor::RemoteReadBlock(uint16_t code, const std::function<void()>& items,
                                      int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  uint16_t result = 0;
  RemoteRequest(code, false, items, [&] {
    result = ItemU16(ReadReplyItem());
    ReadCursorState();
    ReadReplyBlock(count, records, bookmarks);
  });
  CompleteRemoteRecords(records, count, false);
  return result;
}

void TDataCursor::RemoteRefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks) {
  const int32_t keyLength = std::clamp<int32_t>(GetKeyLength(), 0, kPositionKeySize);
  RemoteRequest(
      REQUEST_REFRESHRECORDBLOCK, false,
      [&] {
        AddRequestInt32(count);
        const std::vector<uint8_t> images = PackRemoteRecords(records, count);
        AddRequestItem(images.data(), int32_t(images.size()));
        AddRequestItem(bookmarks, count * keyLength);
      },
      [&] {
        ReadCursorState();
        const std::vector<uint8_t> images = ReadReplyItem();
        const std::vector<uint8_t> keys = ReadReplyItem();
        if (int64_t(keys.size()) != int64_t(count) * keyLength) RaiseCursorError(VIZARA_UNCOMPRESS);
        UnpackRemoteRecords(images, count, records);
        if (!keys.empty()) std::memcpy(bookmarks, keys.data(), keys.size());
      });
  CompleteRemoteRecords(records, count, true);
}

void TDataCursor::RemotePostRecordBlock(uint16_t code, int32_t& count, const uint8_t* packed,
                                        TRecord& record, uint8_t* bookmark) {
  RefuseKeptRecordIDs(*this);
  const int32_t keyLength = std::clamp<int32_t>(GetKeyLength(), 0, kPositionKeySize);
  RemoteRequest(
      code, false,
      [&] {
        AddRequestItem(record.Data.data(), GetRemoteRecordSize());
        AddRequestItem(bookmark, keyLength);
        // The values of calculated fields computed here are not the server's fields.
        const uint8_t* p = packed;
        for (int32_t f = 1; f <= FieldCount; ++f) {
          const FieldDescriptor& field = GetFieldDef(f);
          const bool local = field.Calculated != 0 && field.Offset >= GetRemoteRecordSize();
          if (field.DataType == kTypeBlob) {
            const int32_t length = std::max(GetI32(p + 1), 0);
            if (!local) {
              AddRequestItem(p, 9);
              AddRequestItem(p + 9, length);
            }
            p += 9 + length;
            continue;
          }
          if (!local) AddRequestItem(p, int32_t(field.PhysicalSize) + 1);
          p += 1 + field.PhysicalSize;
        }
      },
      [&] {
        ReadCursorState();
        const std::vector<uint8_t> countItem = ReadReplyItem();
        if (countItem.size() != 4) RaiseCursorError(VIZARA_UNCOMPRESS);
        count = GetI32(countItem.data());
        ReadReplyRecord(&record);
        const std::vector<uint8_t> key = ReadReplyItem();
        if (int64_t(key.size()) != keyLength) RaiseCursorError(VIZARA_UNCOMPRESS);
        if (!key.empty()) std::memcpy(bookmark, key.data(), key.size());
      });
  // Only a record the operation cleared (gone, with its error) is not computed.
  const bool cleared = record.Data[0] == 1 && GetI32(record.Data.data() + 1) != 0;
  CompleteRemoteRecord(&record, !cleared);
}

void TDataCursor::RemoteDeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records,
                                          uint8_t* bookmarks) {
  const int32_t keyLength = std::clamp<int32_t>(GetKeyLength(), 0, kPositionKeySize);
  RemoteRequest(
      REQUEST_DELETERECORDBLOCK, false,
      [&] {
        AddRequestInt32(count);
        const std::vector<uint8_t> images = PackRemoteRecords(records, count);
        AddRequestItem(images.data(), int32_t(images.size()));
        AddRequestItem(bookmarks, count * keyLength);
      },
      [&] {
        ReadCursorState();
        const std::vector<uint8_t> countItem = ReadReplyItem();
        if (countItem.size() != 4) RaiseCursorError(VIZARA_UNCOMPRESS);
        deleted = GetI32(countItem.data());
        UnpackRemoteRecords(ReadReplyItem(), count, records);
      });
  CompleteRemoteRecords(records, count, true);
}

}  // namespace vizara
