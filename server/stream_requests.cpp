// The stream requests of the main server: a cursor's records saved to and loaded
// from one stream, with the position the client stands on, the progress and record
// error callbacks the client asked for, and the cursor's state in the reply.
#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/core/data_engine.h"
#include "engine/remote/remote_error.h"
#include "server/database_server.h"
#include "server/server_thread.h"

namespace vizara::server {

namespace {

constexpr uint16_t kCallbackProgress = 2;
constexpr uint16_t kCallbackRecordError = 8;
constexpr int64_t kVersionRecordErrorRetry = 41900;
constexpr int64_t kVersionStreamModes = 41700;

}  // namespace

void TServerThread::ReadPosition() {
  uint8_t key[kPositionKeySize] = {};
  Request().ReadItem(key, kPositionKeySize);
  const bool bof = Request().ReadByte() != 0;
  const bool eof = Request().ReadByte() != 0;
  PendingPosition = {std::vector<uint8_t>(key, key + kPositionKeySize), bof, eof};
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
  uint8_t key[kPositionKeySize] = {};
  cursor.GetBookmark(key);
  Reply().AddItem(key, std::min<int32_t>(cursor.GetKeyLength(), kPositionKeySize));
  Reply().AddByte(cursor.BOF ? 1 : 0);
  Reply().AddByte(cursor.EOF_ ? 1 : 0);
}

void TServerThread::BindCursorProgress(TDataCursor& cursor, bool wanted) {
  if (!wanted) {
    cursor.SetProgressCallback(nullptr, nullptr);
    return;
  }
  cursor.SetProgressCallback(this, [](void* data, int16_t percent) {
    static_cast<TServerThread*>(data)->Callback(
        kCallbackProgress, [&](TRemoteMessage& m) { m.AddU16(uint16_t(percent)); }, false,
        nullptr);
  });
}

// A positioned request needs an open cursor; the cursor's own operations take that
// for granted.
void TServerThread::CheckOpen(TDataCursor& cursor) {
  if (!cursor.Active || cursor.Table == nullptr) RaiseError(VIZARA_REMOTEINVREQUEST);
}

void TServerThread::LoadFromStream() {
  TDataCursor& cursor = ReadCursor();
  CheckRight(*cursor.Directory, 1);
  CheckOpen(cursor);
  ReadPosition();
  const int32_t size = Request().ReadI32();
  const std::vector<uint8_t> stream = Request().ReadItem();
  if (size < 0 || std::size_t(size) != stream.size()) RaiseError(VIZARA_UNCOMPRESS);
  uint8_t mode = 0;
  if (ClientVersion >= kVersionStreamModes) mode = Request().ReadByte();
  const bool progress = Request().ReadByte() != 0;
  bool recordErrors = false;
  if (ClientVersion >= kVersionStreamModes) recordErrors = Request().ReadByte() != 0;
  cursor.SyncToClientPosition(PendingPosition.Key.data(), PendingPosition.BOF,
                              PendingPosition.EOF_);
  BindCursorProgress(cursor, progress);
  if (mode == 2 && recordErrors) {
    cursor.SetRecordErrorCallback(
        this, [](void* data, int32_t recordID, uint16_t recordSize, const uint8_t* image,
                 const uint8_t* storedImage, const std::exception_ptr& error, uint8_t updateKind,
                 uint8_t retry, uint8_t& action) {
          static_cast<TServerThread*>(data)->RecordErrorCallback(
              recordID, recordSize, image, storedImage, error, updateKind, retry, action);
        });
  } else {
    cursor.SetRecordErrorCallback(nullptr, nullptr);
  }
  {
    TBusyGuard busy(Busy, {cursor.GetHandle(), cursor.Directory->GetHandle()});
    cursor.LoadFromStream(stream.data(), int32_t(stream.size()), mode, false, false);
  }
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::SaveToStream() {
  TDataCursor& cursor = ReadCursor();
  CheckOpen(cursor);
  ReadPosition();
  uint8_t mode = 0;
  if (ClientVersion >= kVersionStreamModes) mode = Request().ReadByte();
  const bool progress = Request().ReadByte() != 0;
  cursor.SyncToClientPosition(PendingPosition.Key.data(), PendingPosition.BOF,
                              PendingPosition.EOF_);
  BindCursorProgress(cursor, progress);
  std::vector<uint8_t> stream;
  {
    TBusyGuard busy(Busy, {cursor.GetHandle(), cursor.Directory->GetHandle()});
    cursor.SaveToStream(stream, mode, false);
  }
  BeginReply();
  Reply().AddI32(int32_t(stream.size()));
  Reply().AddItem(stream.data(), int32_t(stream.size()));
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::RecordErrorCallback(int32_t recordID, uint16_t recordSize,
                                        const uint8_t* image, const uint8_t* storedImage,
                                        const std::exception_ptr& error, uint8_t updateKind,
                                        uint8_t retry, uint8_t& action) {
  action = 0;
  if (IsTerminated()) return;
  // The error items as an error reply carries them, made by the one writer of them.
  TRemoteMessage items(Server.GetEngine());
  try {
    if (error) std::rethrow_exception(error);
    throw std::runtime_error("record error");
  } catch (const std::exception& failure) {
    WriteErrorReply(items, failure, ClientVersion, Server.GetEngine().TableDataExtension);
  } catch (...) {
    WriteErrorReply(items, std::runtime_error("record error"), ClientVersion,
                    Server.GetEngine().TableDataExtension);
  }
  const std::vector<uint8_t> empty(recordSize, 0);
  Callback(
      kCallbackRecordError,
      [&](TRemoteMessage& m) {
        m.AddItem(image != nullptr ? image : empty.data(), recordSize);
        m.AddItem(storedImage != nullptr ? storedImage : empty.data(), recordSize);
        m.AddI32(recordID);
        m.AddByte(updateKind);
        if (ClientVersion >= kVersionRecordErrorRetry) m.AddByte(retry);
        const int32_t end = message_header::kSize + items.GetPayloadLength();
        while (items.GetPosition() < end) {
          const std::vector<uint8_t> item = items.ReadItem();
          m.AddItem(item.data(), int32_t(item.size()));
        }
      },
      true, [&](TRemoteMessage& answer) { action = answer.ReadByte(); });
}

}  // namespace vizara::server
