// The cursor and record requests of the main server: open, close and free a server
// cursor, choose its index, move it, read, add, change and delete its records, find
// and locate keys, ranges, locks and semaphores. Each runs the cursor's own operation
// after moving the server cursor to where the client stands.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "server/server_thread.h"

namespace vizara::server {

namespace {

// Rights by number.
constexpr int32_t kReadRight = 0;
// Taken as bit positions, 1, 2 and 3 give 2 + 4 + 8 = 14, the 0xE mask with which
// WriteTableHeaders asks whether the user may change data at all.
constexpr int32_t kInsertRight = 1;
constexpr int32_t kUpdateRight = 2;
constexpr int32_t kDeleteRight = 3;
// The most records one GETNEXTRECORD or GETPRIORRECORD reads ahead.
constexpr int32_t kMaxReadAhead = 4096;
// LOCATE: at most this many fields, their numbers in a 256-byte item.
constexpr int32_t kMaxLocateFields = 128;
// 128 field numbers of two bytes each fill exactly these 256 bytes, so the two constants must
// change together.
constexpr int32_t kLocateFieldItem = 256;

// Cursors a statement made for its result or its source tables are the statement's.
bool StatementOwned(const TDataCursor& cursor) { return cursor.QueryResult || cursor.QuerySource; }

}  // namespace

// ---------------------------------------------------------------------------------
// Open, close, free

void TServerThread::OpenCursor() {
  // The cursor object exists before it is opened, so ReadCursor is told not to insist on an open
  // table. The read right is checked before the other items are looked at.
  TDataCursor& cursor = ReadCursor(kReadRight, false);
  const std::string name = Request().ReadText();
  const bool exclusive = Request().ReadByte() != 0;
  const bool readOnly = Request().ReadByte() != 0;
  if (StatementOwned(cursor)) RaiseError(VIZARA_REMOTEINVREQUEST);
  // A cursor that is already open keeps its table and modes: the name and flags just read are
  // ignored, and the reply describes it as it stands.
  if (!cursor.Active) {
    cursor.SetTableName(name);
    cursor.Exclusive = exclusive;
    cursor.ReadOnly = readOnly;
    cursor.OpenCursor(false);
  }
  BeginReply();
  // The headers travel only when this is the table's sole cursor. With a second cursor on the same
  // table the count is 2 and the reply starts directly with the cursor state.
  if (cursor.Table->CursorCount == 1) WriteTableHeaders(cursor);
  WriteCursorState(cursor);
  Reply().AddByte(cursor.IndexSlot);
  EncodeReply();
}

void TServerThread::CloseCursor() {
  TDataCursor& cursor = ReadCursor(kNoRight, false);
  // A statement's result and source cursors go with their statement.
  if (StatementOwned(cursor)) RaiseError(VIZARA_REMOTEINVREQUEST);
  // Only the table is closed here. The cursor object stays until FreeCursor deletes it, and
  // OpenCursor may give it another table name because it is no longer active.
  cursor.CloseCursor(false);
  BeginReply();
  EncodeReply();
}

void TServerThread::FreeCursor() {
  TDataCursor& cursor = ReadCursor(kNoRight, false);
  if (StatementOwned(cursor)) RaiseError(VIZARA_REMOTEINVREQUEST);
  // The reference from ReadCursor is dead after this line, so the reply can carry no cursor state.
  delete &cursor;
  BeginReply();
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Index and position

void TServerThread::SetIndexName() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  // ReadPosition only parks the client's position in PendingPosition. The cursor moves at
  // SyncPosition, after the remaining items were read, so a request that breaks off in the middle
  // has not moved it. The other requests with a position keep the same order.
  ReadPosition(cursor);
  const std::string name = Request().ReadText();
  SyncPosition(cursor);
  cursor.SetIndexName(name);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::SetToBegin() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  // The target does not depend on where the client stands, so the request carries no position and
  // no sync is needed.
  cursor.SetToBegin();
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::SetToEnd() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  cursor.SetToEnd();
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::SetToRecNo() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const int32_t number = Request().ReadI32();
  cursor.SetToRecNo(number);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::SetToCursor() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  // PendingPosition holds one position at a time and the next ReadPosition overwrites it, so the
  // first cursor's is copied aside.
  const TPosition own = PendingPosition;
  // The other cursor is checked as the first one is.
  TDataCursor& other = ReadCursor(kNoRight);
  // The key is read with the width of the other cursor's own index, which may differ from the
  // first one's.
  ReadPosition(other);
  SyncPosition(other);
  // Each sync uses whatever PendingPosition holds: the other cursor's just now, the first cursor's
  // from here on. Leaving out this line would place the first cursor by the other one's key.
  PendingPosition = own;
  SyncPosition(cursor);
  cursor.SetToCursor(other);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::Refresh() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  SyncPosition(cursor);
  cursor.Refresh();
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::SetToBookmark() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  // The buffer has the full kPositionKeySize although only KeyWidth bytes arrive; the rest stays
  // zero. With a key of 12 bytes, bytes 0 to 11 come from the client.
  std::vector<uint8_t> bookmark(kPositionKeySize, 0);
  ReadFixedItem(bookmark.data(), KeyWidth(cursor));
  const bool restoreCrack = Request().ReadByte() != 0;
  const bool noLock = Request().ReadByte() != 0;
  const bool found = cursor.SetToBookmark(bookmark.data(), restoreCrack, noLock);
  BeginReply();
  Reply().AddByte(found ? 1 : 0);
  WriteCursorState(cursor);
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Reading records

void TServerThread::GetCurRecord() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  // The buffer starts out as the client's own record image, and GetCurRecord works on that same
  // buffer, which then goes back in the reply.
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ReadFixedItem(record->Data.data(), cursor.RecordSize);
  const bool lock = Request().ReadByte() != 0;
  SyncPosition(cursor);
  const uint16_t result = cursor.GetCurRecord(record.get(), lock);
  BeginReply();
  // A non-zero result is data for the client, not an error reply: state and record follow it in
  // every case, so the layout does not vary.
  Reply().AddU16(result);
  WriteCursorState(cursor);
  AddRecordItem(cursor, *record);
  EncodeReply();
}

void TServerThread::CloneCurRecord() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  SyncPosition(cursor);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  const uint16_t result = cursor.CloneCurRecord(record.get());
  BeginReply();
  Reply().AddU16(result);
  WriteCursorState(cursor);
  AddRecordItem(cursor, *record);
  // The client gets the BLOBs in the order of OpenBlobs, with no count in front. Each is a size
  // and, only when that is above zero, its bytes: sizes 5 and 0 give a 5, a five-byte item and a
  // 0.
  for (const std::unique_ptr<TBlobBuffer>& blob : cursor.OpenBlobs) {
    const int32_t size = std::max(blob->Size, 0);
    Reply().AddI32(size);
    if (size > 0) Reply().AddItem(blob->Data.data(), size);
  }
  EncodeReply();
}

void TServerThread::ReadRecords(bool forward) {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  const int32_t wanted = Request().ReadI32();
  // Zero or a negative number is refused as a malformed request, while a number that is too high
  // is merely cut: 10000 becomes 4096.
  if (wanted < 1) RaiseError(VIZARA_UNCOMPRESS);
  const int32_t count = std::min(wanted, kMaxReadAhead);
  SyncPosition(cursor);
  // Reading ahead leaves the server cursor past the record the client shows.
  if (count > 1) cursor.PositionSynced = false;
  // One buffer serves all the reads; AddRecordItem puts its contents into the reply before the
  // next read overwrites it.
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  BeginReply();
  for (int32_t i = 0; i < count; ++i) {
    const uint16_t result =
        forward ? cursor.GetNextRecord(record.get()) : cursor.GetPriorRecord(record.get());
    // Every read adds a group of result, state and record, including the one that ends the loop.
    // If 5 records are wanted and the third read fails, the reply holds three groups, the last
    // with a non-zero result.
    Reply().AddU16(result);
    WriteCursorState(cursor);
    AddRecordItem(cursor, *record);
    if (result != 0) break;
  }
  EncodeReply();
}

void TServerThread::GetNextRecord() { ReadRecords(true); }

void TServerThread::GetPriorRecord() { ReadRecords(false); }

// ---------------------------------------------------------------------------------
// Posting

void TServerThread::AppendRecord() {
  TDataCursor& cursor = ReadCursor(kInsertRight);
  ReadPosition(cursor);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ReadFixedItem(record->Data.data(), cursor.RecordSize);
  const bool reposition = Request().ReadByte() != 0;
  // This must come after the record image was read and before the append: it replaces the client's
  // BLOB references inside the record with those of the server's own buffers.
  ReadBlobValues(cursor, *record);
  SyncPosition(cursor);
  cursor.AppendRecord(*record, reposition, true, false, false, false);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::ModifyRecord() {
  TDataCursor& cursor = ReadCursor(kUpdateRight);
  ReadPosition(cursor);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ReadFixedItem(record->Data.data(), cursor.RecordSize);
  const bool unlock = Request().ReadByte() != 0;
  const bool reposition = Request().ReadByte() != 0;
  // As in AppendRecord, the BLOB values close the request and patch the record, so both flags have
  // to be read before them.
  ReadBlobValues(cursor, *record);
  SyncPosition(cursor);
  cursor.ModifyRecord(*record, unlock, reposition, false);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::DeleteRecord() {
  TDataCursor& cursor = ReadCursor(kDeleteRight);
  ReadPosition(cursor);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // The client sends its image of the record to be deleted, and no BLOB values follow it.
  ReadFixedItem(record->Data.data(), cursor.RecordSize);
  const bool reposition = Request().ReadByte() != 0;
  SyncPosition(cursor);
  cursor.DeleteRecord(*record, reposition);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::CancelRecord() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  cursor.CancelRecord();
  BeginReply();
  EncodeReply();
}

void TServerThread::FlushBuffers() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  // Five flags of the same type follow one another, and nothing but their order tells them apart.
  // They are read in the order in which FlushBuffers takes them.
  const bool force = Request().ReadByte() != 0;
  const bool trim = Request().ReadByte() != 0;
  const bool data = Request().ReadByte() != 0;
  const bool index = Request().ReadByte() != 0;
  const bool blob = Request().ReadByte() != 0;
  cursor.FlushBuffers(force, trim, data, index, blob);
  BeginReply();
  EncodeReply();
}

void TServerThread::FlushOSBuffers() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  cursor.FlushOSBuffers();
  BeginReply();
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Find, locate, ranges

void TServerThread::Find() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  std::vector<uint8_t> key(kPositionKeySize, 0);
  ReadFixedItem(key.data(), KeyWidth(cursor));
  const int32_t fieldCount = Request().ReadI32();
  const bool nearest = Request().ReadByte() != 0;
  const uint16_t partial = Request().ReadU16();
  const bool returnRecord = Request().ReadByte() != 0;
  SyncPosition(cursor);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  // Without a wish for the record, Find gets a null pointer instead of the buffer.
  const bool found = cursor.Find(true, key.data(), fieldCount, nearest, partial,
                                 returnRecord ? record.get() : nullptr);
  BeginReply();
  Reply().AddByte(found ? 1 : 0);
  WriteCursorState(cursor);
  // The record depends on the client's flag alone, not on found, so the client knows from its own
  // request whether to expect one.
  if (returnRecord) AddRecordItem(cursor, *record);
  EncodeReply();
}

void TServerThread::Locate() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  // The count has 16 bits here, unlike the 32 bits in Find. The item with the field numbers has
  // its full 256 bytes whatever the count is.
  const int32_t fieldCount = Request().ReadI16();
  uint8_t numbers[kLocateFieldItem] = {};
  ReadFixedItem(numbers, kLocateFieldItem);
  // The range is checked before the count sizes the vector and indexes the numbers; a negative
  // count would otherwise become a huge size.
  if (fieldCount < 0 || fieldCount > kMaxLocateFields) RaiseError(VIZARA_UNCOMPRESS);
  // The extra element keeps the vector non-empty for a count of 0 and leaves a zero behind the
  // last number.
  std::vector<int16_t> fields(std::size_t(fieldCount) + 1, 0);
  for (int32_t i = 0; i < fieldCount; ++i) {
    fields[std::size_t(i)] = GetI16(numbers + 2 * i);
    // Field numbers start at 1. For i = 3 the number comes from bytes 6 and 7, and it must lie
    // between 1 and the cursor's field count.
    if (fields[std::size_t(i)] < 1 || fields[std::size_t(i)] > cursor.FieldCount)
      RaiseError(VIZARA_UNCOMPRESS);
  }
  std::unique_ptr<TRecord> search = cursor.MakeRecordBuffer();
  ReadFixedItem(search->Data.data(), cursor.RecordSize);
  const bool caseInsensitive = Request().ReadByte() != 0;
  const uint16_t partial = Request().ReadU16();
  const bool returnRecord = Request().ReadByte() != 0;
  SyncPosition(cursor);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  const bool found = cursor.Locate(fieldCount, fields.data(), search.get(), caseInsensitive,
                                   partial, returnRecord ? record.get() : nullptr);
  BeginReply();
  Reply().AddByte(found ? 1 : 0);
  WriteCursorState(cursor);
  if (returnRecord) AddRecordItem(cursor, *record);
  EncodeReply();
}

void TServerThread::SetRange() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  // Both ends of the range use the same key width, but each has its own field count, so one end
  // may cover fewer fields than the other.
  const int32_t width = KeyWidth(cursor);
  std::vector<uint8_t> start(kPositionKeySize, 0);
  ReadFixedItem(start.data(), width);
  const int32_t startCount = Request().ReadI32();
  std::vector<uint8_t> end(kPositionKeySize, 0);
  ReadFixedItem(end.data(), width);
  const int32_t endCount = Request().ReadI32();
  SyncPosition(cursor);
  cursor.SetRange(true, start.data(), startCount, end.data(), endCount);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::ResetRange() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  SyncPosition(cursor);
  cursor.ResetRange();
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Locks

void TServerThread::LockTable() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  cursor.LockTable();
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::UnlockTable() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  cursor.UnlockTable();
  BeginReply();
  EncodeReply();
}

void TServerThread::UnlockRecord() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  // The position is read only to get past its items to the record number behind them; it is
  // deliberately never synced.
  ReadPosition(cursor);
  const int32_t number = Request().ReadI32();
  // The record is named by its number. The client keeps a read-ahead reply across
  // this request, so the server cursor stays where the read-ahead left it (a sync
  // here would mark it as standing where the client will no longer be).
  cursor.UnlockRecord(number, false);
  BeginReply();
  EncodeReply();
}

void TServerThread::LockSemaphore() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  // A semaphore that could not be locked is reported as a 0 byte, not as an error.
  const bool success = cursor.LockSemaphore(Request().ReadI32());
  BeginReply();
  Reply().AddByte(success ? 1 : 0);
  EncodeReply();
}

void TServerThread::UnlockSemaphore() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const bool success = cursor.UnlockSemaphore(Request().ReadI32());
  BeginReply();
  Reply().AddByte(success ? 1 : 0);
  EncodeReply();
}

}  // namespace vizara::server
