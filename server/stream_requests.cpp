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

// Binds or clears the cursor's progress callback. The binding holds this thread's pointer and
// stays on the cursor after the request, so each handler that can report progress calls this with
// false as well as true. The message asks for no answer, so progress cannot stop the work.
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

// Loads records from a stream the client sent whole. The request is read to its end before
// SyncPosition and the load, so a size that does not match raises an error before either of them
// runs.
void TServerThread::LoadFromStream() {
  TDataCursor& cursor = ReadCursor(1);
  ReadPosition(cursor);
  const int32_t size = Request().ReadI32();
  const std::vector<uint8_t> stream = Request().ReadItem();
  if (size < 0 || std::size_t(size) != stream.size()) RaiseError(VIZARA_UNCOMPRESS);
  uint8_t mode = 0;
  // Two optional bytes surround one that is always sent. A client at 41600 sends just the progress
  // byte and gets mode 0 without record errors; one at 41700 sends mode, progress and record
  // errors in this order.
  if (ClientVersion >= kVersionStreamModes) mode = Request().ReadByte();
  const bool progress = Request().ReadByte() != 0;
  bool recordErrors = false;
  if (ClientVersion >= kVersionStreamModes) recordErrors = Request().ReadByte() != 0;
  SyncPosition(cursor);
  BindCursorProgress(cursor, progress);
  // Record errors go to the client only in mode 2. In any other mode the callback is cleared, even
  // if the client asked for it.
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
  cursor.LoadFromStream(stream.data(), int32_t(stream.size()), mode, false, false);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

// Writes the cursor's records to a buffer and sends it after its size, the same pair
// LoadFromStream reads back. The state follows the stream in the reply.
void TServerThread::SaveToStream() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  uint8_t mode = 0;
  if (ClientVersion >= kVersionStreamModes) mode = Request().ReadByte();
  const bool progress = Request().ReadByte() != 0;
  SyncPosition(cursor);
  BindCursorProgress(cursor, progress);
  std::vector<uint8_t> stream;
  cursor.SaveToStream(stream, mode, false);
  BeginReply();
  Reply().AddI32(int32_t(stream.size()));
  Reply().AddItem(stream.data(), int32_t(stream.size()));
  WriteCursorState(cursor);
  EncodeReply();
}

// Asks the client what to do about a record that failed to load and hands its answer back in
// action.
void TServerThread::RecordErrorCallback(int32_t recordID, uint16_t recordSize,
                                        const uint8_t* image, const uint8_t* storedImage,
                                        const std::exception_ptr& error, uint8_t updateKind,
                                        uint8_t retry, uint8_t& action) {
  // Zero is the result unless an answer arrives: a terminated thread returns with it, and the
  // reader below is what replaces it.
  action = 0;
  if (IsTerminated()) return;
  // The error items as an error reply carries them, made by the one writer of them.
  TRemoteMessage items(Server.GetEngine());
  try {
    // Rethrowing is the way to reach the exception behind the pointer. A null pointer gets a
    // general error instead, so the message carries error items in either case.
    if (error) std::rethrow_exception(error);
    throw std::runtime_error("record error");
  } catch (const std::exception& failure) {
    WriteErrorReply(items, failure, ClientVersion, Server.GetEngine().TableDataExtension);
  } catch (...) {
    WriteErrorReply(items, std::runtime_error("record error"), ClientVersion,
                    Server.GetEngine().TableDataExtension);
  }
  // Stands in for an image that is missing, so both image items are present and recordSize bytes
  // long.
  const std::vector<uint8_t> empty(recordSize, 0);
  Callback(
      kCallbackRecordError,
      [&](TRemoteMessage& m) {
        m.AddItem(image != nullptr ? image : empty.data(), recordSize);
        m.AddItem(storedImage != nullptr ? storedImage : empty.data(), recordSize);
        m.AddI32(recordID);
        m.AddByte(updateKind);
        if (ClientVersion >= kVersionRecordErrorRetry) m.AddByte(retry);
        // Positions in a message count from the start of its header, so the end of the items is
        // the header size plus the payload length. Each item is read out of the finished error
        // message and added to the callback's own message, behind the record's items.
        const int32_t end = message_header::kSize + items.GetPayloadLength();
        items.Rewind();
        while (items.GetPosition() < end) {
          const std::vector<uint8_t> item = items.ReadItem();
          m.AddItem(item.data(), int32_t(item.size()));
        }
      },
      true, [&](TRemoteMessage& answer) { action = answer.ReadByte(); });
}

}  // namespace vizara::server
