// The BLOB requests of the main server: a BLOB of a record opened into a buffer of
// the server cursor (the record's field then names that buffer), read, written,
// truncated, sized and freed again. Every request carries the client's record image,
// which must have exactly the cursor's record size.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "server/server_thread.h"

namespace vizara::server {

namespace {

// The record image of a BLOB request, of exactly the cursor's record size.
std::unique_ptr<TRecord> ReadRecordItem(TRemoteMessage& request, TDataCursor& cursor) {
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  const std::vector<uint8_t> image = request.ReadItem();
  // The item is measured before the copy: it must equal RecordSize and fit in the cursor's buffer,
  // so the memcpy cannot run past either end. With a RecordSize of 120, an image of 119 or 121
  // bytes is refused.
  if (image.size() != cursor.RecordSize || record->Data.size() < image.size())
    RaiseError(VIZARA_UNCOMPRESS);
  std::memcpy(record->Data.data(), image.data(), image.size());
  return record;
}

}  // namespace

// Opens the BLOB and sends its whole value along, so the reply holds the record image, the byte
// count and the bytes. The fields are taken in the order the client sent them; swapping two reads
// would misread everything after them.
void TServerThread::OpenBlob() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const uint16_t fieldNumber = Request().ReadU16();
  std::unique_ptr<TRecord> record = ReadRecordItem(Request(), cursor);
  const uint8_t mode = Request().ReadByte();
  const bool byTable = Request().ReadByte() != 0;
  // The client's internal flag that may follow is not the server's business.
  int32_t size = 0;
  // The size reported here sets the buffer for the value. Zero or less gives an empty vector, and
  // the read below is then skipped.
  cursor.OpenBlob(fieldNumber, *record, mode, byTable, false, size, false);
  std::vector<uint8_t> value(std::size_t(std::max(size, 0)));
  int32_t copied = 0;
  try {
    if (!value.empty())
      cursor.ReadBlob(fieldNumber, *record, 0, value.data(), int32_t(value.size()), copied,
                      byTable);
  } catch (...) {
    // A failed read must not leave the BLOB open, because the client gets an error instead of the
    // image that names the buffer. An error from this clean-up is swallowed, so the rethrow below
    // still reports the failed read.
    try {
      cursor.FreeBlob(fieldNumber, *record, byTable, false);
    } catch (...) {
    }
    throw;
  }
  // The reply carries the bytes really copied: if 100 were expected and 60 came, 60 are sent.
  value.resize(std::size_t(std::clamp<int32_t>(copied, 0, int32_t(value.size()))));
  BeginReply();
  AddRecordItem(cursor, *record);
  Reply().AddI32(int32_t(value.size()));
  Reply().AddItem(value.data(), int32_t(value.size()));
  EncodeReply();
}

// The image sent by the client tells the cursor which buffer to free. The reply has no fields, so
// the client gets no new image back.
void TServerThread::FreeBlob() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const uint16_t fieldNumber = Request().ReadU16();
  std::unique_ptr<TRecord> record = ReadRecordItem(Request(), cursor);
  const bool byTable = Request().ReadByte() != 0;
  cursor.FreeBlob(fieldNumber, *record, byTable, false);
  BeginReply();
  EncodeReply();
}

// Works on the cursor as a whole, so no field number or record image is read, just one flag that
// is handed on.
void TServerThread::FreeAllBlobs() {
  TDataCursor& cursor = ReadCursor(kNoRight, false);
  const bool all = Request().ReadByte() != 0;
  cursor.FreeAllBlobs(all, false);
  BeginReply();
  EncodeReply();
}

// Reads a part of an open BLOB. The reply gives the count before the bytes, and a count below the
// length asked for is a normal answer, not an error.
void TServerThread::GetBlob() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const uint16_t fieldNumber = Request().ReadU16();
  std::unique_ptr<TRecord> record = ReadRecordItem(Request(), cursor);
  const int32_t offset = Request().ReadI32();
  const int32_t length = Request().ReadI32();
  const bool byTable = Request().ReadByte() != 0;
  if (offset < 0 || length < 0) cursor.RaiseCursorError(VIZARA_INVALIDBLOBOFFSET);
  // No more is read than the value holds, whatever length was asked.
  int32_t size = 0;
  cursor.GetBlobSize(fieldNumber, *record, size, byTable);
  // With a size of 30, offset 10 and length 100 give min(100, 30 - 10) = 20 bytes, while offset 40
  // gives 30 - 30 = 0. The check above has ruled out a negative length, which the clamp needs for
  // its upper bound.
  const int32_t wanted = std::clamp<int32_t>(std::min(length, size - std::min(offset, size)), 0,
                                             length);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(wanted));
  int32_t copied = 0;
  if (wanted > 0)
    cursor.ReadBlob(fieldNumber, *record, offset, bytes.data(), wanted, copied, byTable);
  copied = std::clamp<int32_t>(copied, 0, wanted);
  BeginReply();
  Reply().AddI32(copied);
  Reply().AddItem(bytes.data(), copied);
  EncodeReply();
}

// Writes bytes into an open BLOB and returns the record image as it stands after the write, which
// the client needs for its next request.
void TServerThread::PutBlob() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const uint16_t fieldNumber = Request().ReadU16();
  std::unique_ptr<TRecord> record = ReadRecordItem(Request(), cursor);
  const int32_t offset = Request().ReadI32();
  const int32_t length = Request().ReadI32();
  const std::vector<uint8_t> bytes = Request().ReadItem();
  const bool byTable = Request().ReadByte() != 0;
  // The length travels twice, as a number and as the item's own size, and both must agree before
  // the cursor reads that many bytes from the vector.
  if (length < 0 || std::size_t(length) != bytes.size()) RaiseError(VIZARA_UNCOMPRESS);
  if (offset < 0) cursor.RaiseCursorError(VIZARA_INVALIDBLOBOFFSET);
  cursor.WriteBlob(fieldNumber, *record, offset, bytes.data(), length, byTable);
  BeginReply();
  AddRecordItem(cursor, *record);
  EncodeReply();
}

// A new size of zero is allowed; a negative one is refused before the cursor is touched. As after
// a write, the image goes back to the client.
void TServerThread::TruncateBlob() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const uint16_t fieldNumber = Request().ReadU16();
  std::unique_ptr<TRecord> record = ReadRecordItem(Request(), cursor);
  const int32_t newSize = Request().ReadI32();
  const bool byTable = Request().ReadByte() != 0;
  if (newSize < 0) cursor.RaiseCursorError(VIZARA_INVALIDBLOBOFFSET);
  cursor.TruncateBlob(fieldNumber, *record, newSize, byTable);
  BeginReply();
  AddRecordItem(cursor, *record);
  EncodeReply();
}

void TServerThread::GetBlobSize() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const uint16_t fieldNumber = Request().ReadU16();
  std::unique_ptr<TRecord> record = ReadRecordItem(Request(), cursor);
  const bool byTable = Request().ReadByte() != 0;
  int32_t size = 0;
  cursor.GetBlobSize(fieldNumber, *record, size, byTable);
  BeginReply();
  Reply().AddI32(size);
  EncodeReply();
}

}  // namespace vizara::server
