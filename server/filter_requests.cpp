// The filter requests of the main server: an expression filter rebuilt from the tree
// the client prepared, a callback filter whose per-record test the client answers,
// and a filter's activation, deactivation and removal. A filter is named on the wire
// by an identity the connection gives it; 0 names every filter of the cursor.
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/exp_wire.h"
#include "server/server_thread.h"

namespace vizara::server {

namespace {

constexpr uint16_t kCallbackRecordFilter = 1;
// Clients older than this send one spare option item in the add-filter requests.
constexpr int64_t kVersionNoSpareFilterItem = 41100;
// From this client version on an activation's reply carries the evaluation time.
constexpr int64_t kVersionFilterTime = 40600;

// The cursor's filter of that identity; null for 0 (every filter).
TFilter* FindFilter(TDataCursor& cursor, int32_t handle) {
  if (handle == 0) return nullptr;
  for (const std::unique_ptr<TFilter>& filter : cursor.Filters)
    if (filter->RemoteHandle == handle) return filter.get();
  cursor.RaiseCursorError(VIZARA_NOSUCHFILTER);
}

}  // namespace

bool TServerThread::FilterCallback(uint16_t recordSize, const uint8_t* image,
                                   int32_t recordNumber) {
  // Without the client's answer the record does not pass.
  if (IsTerminated()) return false;
  bool passes = false;
  const bool answered = Callback(
      kCallbackRecordFilter,
      [&](TRemoteMessage& m) {
        m.AddItem(image, recordSize);
        m.AddI32(recordNumber);
      },
      true, [&](TRemoteMessage& answer) { passes = answer.ReadByte() != 0; });
  return answered && passes;
}

void TServerThread::AddExprFilter() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const int32_t length = Request().ReadI32();
  const std::vector<uint8_t> expression = Request().ReadItem();
  if (length <= 0 || std::size_t(length) != expression.size()) RaiseError(VIZARA_UNCOMPRESS);
  (void)Request().ReadByte();  // the client's own ownership of its tree
  const bool cumulative = Request().ReadByte() != 0;
  if (ClientVersion < kVersionNoSpareFilterItem) (void)Request().ReadItem();
  const bool estimate = Request().ReadByte() != 0;
  std::unique_ptr<TExpToken> tree;
  ReadExpression(expression.data(), expression.size(), tree,
                 ClientVersion <= kOldKindNumberingVersion);
  if (tree == nullptr) RaiseError(VIZARA_REMOTEINVREQUEST);
  // The rebuilt tree is the server filter's own, whatever the client keeps of its.
  TFilter* filter = cursor.AddFilter(nullptr, nullptr, tree.get(), true, nullptr, cumulative,
                                     estimate, false, false);
  tree.release();
  if (++LastFilterHandle <= 0) LastFilterHandle = 1;
  filter->RemoteHandle = LastFilterHandle;
  BeginReply();
  Reply().AddI32(filter->RemoteHandle);
  Reply().AddByte(filter->OptimizeLevel);
  EncodeReply();
}

void TServerThread::AddCallbackFilter() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const bool cumulative = Request().ReadByte() != 0;
  if (ClientVersion < kVersionNoSpareFilterItem) (void)Request().ReadItem();
  const bool estimate = Request().ReadByte() != 0;
  TFilter* filter = cursor.AddFilter(
      this, nullptr, nullptr, false,
      [](void* data, uint16_t recordSize, const uint8_t* image, int32_t recordNumber) {
        return static_cast<TServerThread*>(data)->FilterCallback(recordSize, image, recordNumber);
      },
      cumulative, estimate, false, false);
  if (++LastFilterHandle <= 0) LastFilterHandle = 1;
  filter->RemoteHandle = LastFilterHandle;
  BeginReply();
  Reply().AddI32(filter->RemoteHandle);
  EncodeReply();
}

void TServerThread::DropFilter() { ChangeFilter(0); }

void TServerThread::ActivateFilter() { ChangeFilter(1); }

void TServerThread::DeactivateFilter() { ChangeFilter(2); }

// change: 0 drop, 1 activate, 2 deactivate.
void TServerThread::ChangeFilter(int32_t change) {
  TDataCursor& cursor = ReadCursor(kNoRight);
  ReadPosition(cursor);
  const int32_t handle = Request().ReadI32();
  TFilter* filter = FindFilter(cursor, handle);
  SyncPosition(cursor);
  if (change == 0) {
    cursor.DropFilter(filter);
  } else if (change == 1) {
    cursor.ActivateFilter(filter);
  } else {
    cursor.DeactivateFilter(filter);
  }
  BeginReply();
  if (change == 1 && ClientVersion >= kVersionFilterTime) {
    uint8_t bytes[8];
    const double seconds = cursor.LastFilterTime;
    std::memcpy(bytes, &seconds, 8);
    Reply().AddItem(bytes, 8);
  }
  WriteCursorState(cursor);
  EncodeReply();
}

}  // namespace vizara::server
