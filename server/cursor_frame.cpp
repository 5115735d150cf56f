// The common frame of the requests on a server cursor (handle, right, fixed-width
// items, the client's position) and the blocks their replies and the statement
// replies carry: the cursor state, the table headers, the cursor description and the
// field definitions.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_table.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_wire.h"
#include "platform/byte_codec.h"
#include "platform/short_string.h"
#include "server/server_thread.h"

namespace vizara::server {

namespace {

constexpr int32_t kFileHeaderSize = 512;
// From this client version on the table header block carries the table's password.
constexpr int64_t kVersionTablePassword = 41600;
// Clients up to this version number the expression tokens the old way.
constexpr int64_t kVersionOldTokenKinds = 40500;

}  // namespace

// ---------------------------------------------------------------------------------
// Frame

TDataCursor& TServerThread::ReadCursor(int32_t right, bool mustBeOpen) {
  const uint32_t handle = Request().ReadU32();
  TDataCursor& cursor = CheckSafeObject<TDataCursor>(handle, Owner());
  if (right != kNoRight) CheckRight(*cursor.Directory, right);
  if (mustBeOpen) CheckOpen(cursor);
  return cursor;
}

// The cursor's own operations take an open table for granted.
void TServerThread::CheckOpen(TDataCursor& cursor) {
  if (!cursor.Active || cursor.Table == nullptr) RaiseError(VIZARA_REMOTEINVREQUEST);
}

int32_t TServerThread::KeyWidth(TDataCursor& cursor) {
  return std::clamp<int32_t>(cursor.GetKeyLength(), 0, kPositionKeySize);
}

void TServerThread::ReadFixedItem(void* destination, int32_t width) {
  if (Request().ReadItem(destination, width) != width) RaiseError(VIZARA_UNCOMPRESS);
}

std::vector<uint8_t> TServerThread::ReadFixedItem(int32_t width) {
  std::vector<uint8_t> item = Request().ReadItem();
  if (int64_t(item.size()) != width) RaiseError(VIZARA_UNCOMPRESS);
  return item;
}

int32_t TServerThread::ReadItemCount(int64_t minItemBytes) {
  const int32_t count = Request().ReadI32();
  const int64_t left = int64_t(message_header::kSize) + Request().GetPayloadLength() -
                       Request().GetPosition();
  if (count < 0 || int64_t(count) * std::max<int64_t>(minItemBytes, 1) > left)
    RaiseError(VIZARA_UNCOMPRESS);
  return count;
}

void TServerThread::ReadPosition(TDataCursor& cursor) {
  std::vector<uint8_t> key(kPositionKeySize, 0);
  ReadFixedItem(key.data(), KeyWidth(cursor));
  const bool bof = Request().ReadByte() != 0;
  const bool eof = Request().ReadByte() != 0;
  PendingPosition = {std::move(key), bof, eof};
}

void TServerThread::SyncPosition(TDataCursor& cursor) {
  if (PendingPosition.Key.size() < std::size_t(kPositionKeySize))
    PendingPosition.Key.resize(kPositionKeySize, 0);
  cursor.SyncToClientPosition(PendingPosition.Key.data(), PendingPosition.BOF,
                              PendingPosition.EOF_);
}

// ---------------------------------------------------------------------------------
// Blocks

void TServerThread::AddRecordItem(TDataCursor& cursor, TRecord& record) {
  // A private result stores its rows without their hash; the image leaves with it.
  if (cursor.DefersRecordHashes()) TDataCursor::SetRecordHash(record, cursor.RecordHashOf(record));
  Reply().AddItem(record.Data.data(), cursor.RecordSize);
}

void TServerThread::WriteCursorState(TDataCursor& cursor) {
  Reply().AddI32(cursor.GetRecordNumber());
  Reply().AddI32(cursor.GetPhysicalRecordNumber());
  Reply().AddI32(cursor.GetRecordCount());
  Reply().AddI32(cursor.GetPhysicalRecordCount());
  Reply().AddI32(cursor.GetLastAutoIncValue());
  const double updated = cursor.GetLastUpdated();
  uint8_t bytes[8];
  std::memcpy(bytes, &updated, 8);
  Reply().AddItem(bytes, 8);
  Reply().AddI32(cursor.GetTotalRecordCount());
  std::vector<uint8_t> key(kPositionKeySize, 0);
  cursor.GetBookmark(key.data());
  Reply().AddItem(key.data(), KeyWidth(cursor));
  Reply().AddByte(cursor.BOF ? 1 : 0);
  Reply().AddByte(cursor.EOF_ ? 1 : 0);
}

void TServerThread::WriteTableHeaders(TDataCursor& cursor) {
  TDataTable& table = *cursor.Table;
  const uint32_t rights = RightsOf(*cursor.Directory);
  // Without a right to change data the client sees the table as read-only.
  const bool mayWrite = (rights & 0xEu) != 0;
  Reply().AddByte(mayWrite ? (table.ReadOnly ? 1 : 0) : 1);
  Reply().AddByte(table.ReadOnlyOnDisk ? 1 : 0);
  std::vector<uint8_t> header(kFileHeaderSize, 0);
  std::string password;
  cursor.GetDataHeader(header.data(), password, 255);
  Reply().AddItem(header.data(), kFileHeaderSize);
  if (ClientVersion >= kVersionTablePassword) Reply().AddText(CutShort(password));
  std::fill(password.begin(), password.end(), '\0');
  const int32_t fieldCount = table.GetFieldCount();
  for (int32_t f = 1; f <= fieldCount; ++f) {
    const FieldDescriptor* field = cursor.GetTableFieldDefAt(f);
    if (field == nullptr) RaiseError(VIZARA_REMOTEUNKNOWN);
    FieldDescriptor sent = *field;
    // A canned SQL result's hidden columns and origins are its cursor's, not its
    // table's: the client's cursor learns them from here.
    if (cursor.QueryResult) {
      if (const FieldDescriptor* own = cursor.FindFieldDefByNumber(field->FieldNumber)) {
        sent.Hidden = own->Hidden;
        sent.Origin = own->Origin;
        sent.OriginDatabase = own->OriginDatabase;
      }
    }
    const FieldDescriptorImage image = EncodeFieldDescriptor(sent);
    Reply().AddItem(image.data(), int32_t(image.size()));
  }
  std::fill(header.begin(), header.end(), 0);
  cursor.GetIndexFileHeader(header.data());
  Reply().AddItem(header.data(), kFileHeaderSize);
  const int32_t secondary = table.GetSecondaryIndexCount();
  for (int32_t slot = 0; slot <= secondary; ++slot) {
    const IndexDescriptor& index = table.GetIndexDef(slot);
    Reply().AddItem(index.data(), kIndexDescriptorSize);
  }
  Reply().AddItem(table.GetIndexDef(kTextIndexSlot).data(), kIndexDescriptorSize);
  // A table without BLOB file sends zeros.
  std::fill(header.begin(), header.end(), 0);
  cursor.GetBlobFileHeader(header.data());
  Reply().AddItem(header.data(), kFileHeaderSize);
}

void TServerThread::WriteCursorInfo(TDataCursor& cursor) {
  Reply().AddU32(cursor.GetHandle());
  Reply().AddText(CutShort(cursor.TableName));
  Reply().AddByte(cursor.Exclusive ? 1 : 0);
  Reply().AddByte(cursor.Temporary ? 1 : 0);
  Reply().AddByte(cursor.QueryResult ? 1 : 0);
  Reply().AddByte(cursor.QuerySource ? 1 : 0);
}

void TServerThread::WriteFieldDefs(TDataCursor& cursor) {
  const int32_t count = cursor.FieldCount;
  Reply().AddU16(uint16_t(count));
  for (int32_t f = 1; f <= count; ++f) {
    const FieldDescriptor& field = cursor.GetFieldDefAt(f);
    const FieldDescriptorImage image = EncodeFieldDescriptor(field);
    Reply().AddItem(image.data(), int32_t(image.size()));
    if (field.Calculated == 0) continue;
    std::vector<uint8_t> wire;
    TExpToken* tree = field.Expression != 0 ? FindCalcExpression(field.Expression) : nullptr;
    int32_t length = WriteExpression(tree, wire);
    if (length > 0 && ClientVersion <= kVersionOldTokenKinds) {
      // The renumbering works in place: it is done on a copy of the tree.
      std::unique_ptr<TExpToken> copy;
      ReadExpression(wire.data(), std::size_t(length), copy);
      DowngradeTokenKinds(copy.get());
      wire.clear();
      length = WriteExpression(copy.get(), wire);
    }
    Reply().AddI32(length);
    Reply().AddItem(wire.data(), length);
  }
}

void TServerThread::ReadBlobValues(TDataCursor& cursor, TRecord& record) {
  // Each value is at least its handle, state and size items (8 + 5 + 8 bytes).
  const int32_t count = ReadItemCount(21);
  for (int32_t i = 0; i < count; ++i) {
    // The client names the server's buffer by the handle this server gave it.
    const int32_t handle = Request().ReadI32();
    // The client's internal flag of the buffer.
    const uint8_t state = Request().ReadByte();
    const int32_t size = Request().ReadI32();
    TBlobBuffer* blob = handle > 0 ? cursor.FindOpenBlob(-handle) : nullptr;
    if (blob == nullptr || size < 0) RaiseError(VIZARA_REMOTEINVREQUEST);
    std::vector<uint8_t> bytes;
    if (size > 0) bytes = ReadFixedItem(size);
    blob->Internal = state != 0;
    blob->SetSize(size);
    if (size > 0) std::memcpy(blob->Data.data(), bytes.data(), std::size_t(size));
    // The record's field held the client's own reference: it now names this buffer,
    // and an empty value leaves the field null.
    uint8_t reference[4];
    PutI32(reference, -handle);
    cursor.WriteFieldValue(blob->Field, record, reference, size == 0);
    blob->Modified = true;
  }
}

}  // namespace vizara::server
