// The record-block requests of the main server: many records read from the server
// cursor's own position, re-read by their keys, and added, updated or deleted with
// each record's outcome in its record header. The writes check the same rights as
// the single-record posts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "server/server_thread.h"

namespace vizara::server {

namespace {

constexpr int32_t kInsertRight = 1;
constexpr int32_t kUpdateRight = 2;
constexpr int32_t kDeleteRight = 3;
// One block holds at most this many records and this many bytes of them.
constexpr int32_t kMaxBlockRecords = 65536;
// At the full 65536 records this leaves 1024 bytes for each record and its key together, since
// 65536 * 1024 is exactly 1 << 26.
constexpr int64_t kMaxBlockBytes = int64_t(1) << 26;
constexpr int32_t kPackedBlobSize = 9;

}  // namespace

namespace {

// Returns the count unchanged, or raises VIZARA_UNCOMPRESS when it is negative or the block would
// pass either limit; 0 is accepted. Callers run it before they size a buffer from the client's
// number. The product is taken in 64 bits so that it cannot wrap, and its bound keeps the later
// int32_t products of count with the record size or the key width in range.
int32_t CheckBlockCount(int32_t count, const TDataCursor& cursor, int32_t keyWidth) {
  if (count < 0 || count > kMaxBlockRecords ||
      int64_t(count) * (int64_t(cursor.RecordSize) + keyWidth) > kMaxBlockBytes)
    RaiseError(VIZARA_UNCOMPRESS);
  return count;
}

}  // namespace

// Here count is the value the read left, not the one the vectors were sized for, so a short read
// sends only its first count records and keys. It must not exceed the requested count, or AddItem
// would be given more bytes than the vectors hold.
void TServerThread::WriteRecordBlock(TDataCursor& cursor, uint16_t result, int32_t count,
                                     const std::vector<uint8_t>& records,
                                     const std::vector<uint8_t>& keys) {
  const int32_t width = KeyWidth(cursor);
  BeginReply();
  Reply().AddU16(result);
  WriteCursorState(cursor);
  Reply().AddI32(count);
  Reply().AddItem(records.data(), count * int32_t(cursor.RecordSize));
  Reply().AddItem(keys.data(), count * width);
  EncodeReply();
}

// Shared body of the next, prior, first and last requests, which differ only in the cursor method
// passed in. The cursor has to be known before the count can be checked, because its record size
// and key width decide how many records fit.
void TServerThread::ReadRecordBlock(
    uint16_t (TDataCursor::*read)(int32_t& count, uint8_t* records, uint8_t* keys)) {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const int32_t width = KeyWidth(cursor);
  int32_t count = CheckBlockCount(Request().ReadI32(), cursor, width);
  std::vector<uint8_t> records(std::size_t(count) * cursor.RecordSize, 0);
  std::vector<uint8_t> keys(std::size_t(count) * std::size_t(width), 0);
  // The requested number goes in through count, and the value the cursor leaves there is what the
  // reply reports.
  const uint16_t result = (cursor.*read)(count, records.data(), keys.data());
  WriteRecordBlock(cursor, result, count, records, keys);
}

void TServerThread::ReadNextRecordBlock() { ReadRecordBlock(&TDataCursor::ReadNextRecordBlock); }

void TServerThread::ReadPriorRecordBlock() { ReadRecordBlock(&TDataCursor::ReadPriorRecordBlock); }

void TServerThread::ReadFirstRecordBlock() { ReadRecordBlock(&TDataCursor::ReadFirstRecordBlock); }

void TServerThread::ReadLastRecordBlock() { ReadRecordBlock(&TDataCursor::ReadLastRecordBlock); }

// The record number precedes the count in this request, so ReadRecordBlock cannot serve it. The
// number goes to the cursor as received; only the count is checked here.
void TServerThread::ReadAbsoluteRecordBlock() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const int32_t width = KeyWidth(cursor);
  const int32_t number = Request().ReadI32();
  int32_t count = CheckBlockCount(Request().ReadI32(), cursor, width);
  std::vector<uint8_t> records(std::size_t(count) * cursor.RecordSize, 0);
  std::vector<uint8_t> keys(std::size_t(count) * std::size_t(width), 0);
  const uint16_t result = cursor.ReadAbsoluteRecordBlock(number, count, records.data(), keys.data());
  WriteRecordBlock(cursor, result, count, records, keys);
}

void TServerThread::ReadBookmarkRecordBlock() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const int32_t width = KeyWidth(cursor);
  const int32_t skip = Request().ReadI32();
  // The buffer has the full position key size while the request carries only width bytes of it;
  // the rest stays zero.
  std::vector<uint8_t> bookmark(kPositionKeySize, 0);
  ReadFixedItem(bookmark.data(), width);
  const bool returnToBookmark = Request().ReadByte() != 0;
  int32_t count = CheckBlockCount(Request().ReadI32(), cursor, width);
  std::vector<uint8_t> records(std::size_t(count) * cursor.RecordSize, 0);
  std::vector<uint8_t> keys(std::size_t(count) * std::size_t(width), 0);
  const uint16_t result = cursor.ReadBookmarkRecordBlock(skip, bookmark.data(), returnToBookmark,
                                                         count, records.data(), keys.data());
  WriteRecordBlock(cursor, result, count, records, keys);
}

// The client sends its records and keys, the cursor works on those same buffers, and they go back
// whole. The reply has no result code or count, since the block keeps the size the client asked
// for.
void TServerThread::RefreshRecordBlock() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const int32_t width = KeyWidth(cursor);
  const int32_t count = CheckBlockCount(Request().ReadI32(), cursor, width);
  std::vector<uint8_t> records = ReadFixedItem(count * int32_t(cursor.RecordSize));
  std::vector<uint8_t> keys = ReadFixedItem(count * width);
  cursor.RefreshRecordBlock(count, records.data(), keys.data());
  BeginReply();
  WriteCursorState(cursor);
  Reply().AddItem(records.data(), count * int32_t(cursor.RecordSize));
  Reply().AddItem(keys.data(), count * width);
  EncodeReply();
}

namespace {

// The packed field values of ADDRECORDBLOCK and UPDATERECORDBLOCK, one item per field
// (a BLOB field: its 9-byte head, then its content), laid out back to back with each
// BLOB's content right after its head.
std::vector<uint8_t> ReadPackedValues(TRemoteMessage& request, TDataCursor& cursor) {
  std::vector<uint8_t> packed;
  for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
    const FieldDescriptor& field = cursor.GetFieldDef(f);
    if (field.DataType == kTypeBlob) {
      std::vector<uint8_t> head = request.ReadItem();
      if (head.size() != std::size_t(kPackedBlobSize)) RaiseError(VIZARA_UNCOMPRESS);
      // The length is a signed number at bytes 1 to 4 of the head. It must match the content item
      // exactly, and the negative case is tested before the cast to an unsigned size.
      const int32_t length = GetI32(head.data() + 1);
      std::vector<uint8_t> content = request.ReadItem();
      if (length < 0 || content.size() != std::size_t(length)) RaiseError(VIZARA_UNCOMPRESS);
      // Bytes 5 to 8 are cleared, so whatever the client put there does not reach the cursor. A
      // BLOB of 5 bytes then takes 9 + 5 = 14 bytes in the packed buffer.
      PutI32(head.data() + 5, 0);
      packed.insert(packed.end(), head.begin(), head.end());
      packed.insert(packed.end(), content.begin(), content.end());
      continue;
    }
    std::vector<uint8_t> value = request.ReadItem();
    // A plain value is one byte longer than its field's physical size: a field of 4 bytes must
    // arrive as 5.
    if (value.size() != std::size_t(field.PhysicalSize) + 1) RaiseError(VIZARA_UNCOMPRESS);
    packed.insert(packed.end(), value.begin(), value.end());
  }
  return packed;
}

}  // namespace

// Common path of the add and update requests; post is the cursor call that differs. The whole
// request is read and its values checked before post runs, so a malformed value raises before the
// block is written. The record and the key are passed on for the cursor to change, and both go
// back to the client after the count.
void TServerThread::PostRecordBlock(int32_t right, const TRecordBlockPost& post) {
  TDataCursor& cursor = ReadCursor(right);
  const int32_t width = KeyWidth(cursor);
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  ReadFixedItem(record->Data.data(), cursor.RecordSize);
  std::vector<uint8_t> key(kPositionKeySize, 0);
  ReadFixedItem(key.data(), width);
  const std::vector<uint8_t> packed = ReadPackedValues(Request(), cursor);
  // Starts at 0 and is set by post; the request itself carries no count.
  int32_t count = 0;
  post(cursor, count, packed.data(), *record, key.data());
  BeginReply();
  WriteCursorState(cursor);
  Reply().AddI32(count);
  AddRecordItem(cursor, *record);
  Reply().AddItem(key.data(), width);
  EncodeReply();
}

void TServerThread::AddRecordBlock() {
  PostRecordBlock(kInsertRight, [](TDataCursor& cursor, int32_t& count, const uint8_t* packed,
                                   TRecord& record, uint8_t* key) {
    cursor.AddRecordBlock(count, packed, record, key);
  });
}

void TServerThread::UpdateRecordBlock() {
  PostRecordBlock(kUpdateRight, [](TDataCursor& cursor, int32_t& count, const uint8_t* packed,
                                   TRecord& record, uint8_t* key) {
    cursor.UpdateRecordBlock(count, packed, record, key);
  });
}

// Takes the same request layout as RefreshRecordBlock. The reply gives the number deleted but
// returns all count records, not just that many, so that the client can look at each one's header;
// the keys are not sent back.
void TServerThread::DeleteRecordBlock() {
  TDataCursor& cursor = ReadCursor(kDeleteRight);
  const int32_t width = KeyWidth(cursor);
  const int32_t count = CheckBlockCount(Request().ReadI32(), cursor, width);
  std::vector<uint8_t> records = ReadFixedItem(count * int32_t(cursor.RecordSize));
  std::vector<uint8_t> keys = ReadFixedItem(count * width);
  int32_t deleted = 0;
  cursor.DeleteRecordBlock(count, deleted, records.data(), keys.data());
  BeginReply();
  WriteCursorState(cursor);
  Reply().AddI32(deleted);
  Reply().AddItem(records.data(), count * int32_t(cursor.RecordSize));
  EncodeReply();
}

}  // namespace vizara::server
