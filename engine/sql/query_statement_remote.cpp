// A statement of a remote session: a thin client of the statement the server keeps.
// Each operation is one request; a SELECT's result is a client cursor on the cursor
// the server opened for it, read with the cursor requests.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/request_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "platform/byte_codec.h"
#include "platform/short_string.h"

namespace vizara {

namespace {

// Server versions from which items are present.
constexpr int32_t kServerVersionTargetName = 40100;
constexpr int32_t kServerVersionParamCount = 40300;
constexpr int32_t kServerVersionScriptPosition = 40900;
constexpr int32_t kServerVersionPlan = 41100;
constexpr int32_t kServerVersionResultHandle = 42400;
// The database a canned result is registered under on the client.
constexpr std::string_view kCannedResultDatabase = "Remote_Query";
// A memo or BLOB parameter's slot: the flag, its length and its reference.
constexpr std::size_t kLongValueSlot = 9;

std::string ItemText(const std::vector<uint8_t>& item) {
  return std::string(reinterpret_cast<const char*>(item.data()), item.size());
}

// A reply item must have exactly the size of the value read from it, or VIZARA_UNCOMPRESS is
// raised; checking first keeps the read inside the vector, which may be empty.
uint8_t ItemByte(const std::vector<uint8_t>& item) {
  if (item.size() != 1) RaiseError(VIZARA_UNCOMPRESS);
  return item[0];
}

int32_t ItemI32(const std::vector<uint8_t>& item) {
  if (item.size() != 4) RaiseError(VIZARA_UNCOMPRESS);
  return GetI32(item.data());
}

uint16_t ItemU16(const std::vector<uint8_t>& item) {
  if (item.size() != 2) RaiseError(VIZARA_UNCOMPRESS);
  return GetU16(item.data());
}

}  // namespace

TSessionChannel& TQueryStatement::Channel() const { return Directory.Session.Channel(); }

int32_t TQueryStatement::ServerVersion() const { return Channel().GetServerVersion(); }

void TQueryStatement::AddInt32(int32_t value) {
  uint8_t bytes[4];
  PutI32(bytes, value);
  Channel().AddRequestItem(bytes, 4);
}

void TQueryStatement::AddByte(uint8_t value) { Channel().AddRequestItem(&value, 1); }

// Runs one request up to its final reply. The caller takes TRequestLockGuard first and holds it
// until it has read its last reply item, because the items are read from the session's channel
// after this returns. The items function writes the request's own fields; it runs after
// EnsureConnected, and anything it throws leaves before the first send.
void TQueryStatement::RemoteExchange(uint16_t code, const std::function<void()>& items) {
  TSessionChannel& channel = Channel();
  channel.EnsureConnected();
  channel.SetRequestCode(code);
  channel.BeginRequest();
  if (items) items();
  channel.FinishRequest();
  bool resent = false;
  for (;;) {
    try {
      channel.SendRequest();
      PumpCallbacks();
      break;
    } catch (const std::exception&) {
      // Only a lost connection earns a second try. A failure on a live channel, such as a size
      // check that raised in PumpCallbacks, goes to the caller at once, and so does a second
      // failure after the reconnect.
      if (resent || channel.IsConnected()) throw;
      resent = true;
      channel.ReconnectWithPrompt();
    }
  }
  channel.CheckReply();
}

// Serves the callbacks the server sends while it works on a request, and returns at the first
// reply with another code, leaving that reply's items for the caller. Only the query-progress and
// data-loss cases send something back.
void TQueryStatement::PumpCallbacks() {
  TSessionChannel& channel = Channel();
  for (;;) {
    uint16_t kind = 0;
    channel.ReceiveReply(kind);
    if (channel.GetReplyCode() != VIZARA_REMOTECALLBACK) return;
    auto answer = [&](const std::function<void()>& items) {
      channel.SetRequestCode(REQUEST_CALLBACKRESPONSE);
      channel.BeginRequest();
      items();
      channel.FinishRequest();
      channel.SendRequest();
    };
    switch (kind) {
      case kCallbackProgress:
        DoProgress(ItemU16(channel.ReadReplyItem()));
        break;
      case kCallbackQueryProgress: {
        const uint16_t percent = ItemU16(channel.ReadReplyItem());
        // The server's own flag is the starting value, and DoQueryProgress leaves it alone when no
        // callback is bound, so the answer then repeats what the server sent.
        bool abort = ItemByte(channel.ReadReplyItem()) != 0;
        DoQueryProgress(percent, abort);
        // Cleared only when RemoteExecute starts, so one abort makes the whole run report false
        // even if later progress calls do not repeat it.
        if (abort) RemoteStopped = true;
        answer([&] { AddByte(abort ? 1 : 0); });
        break;
      }
      case kCallbackStepProgress: {
        // Read in a statement of its own because C++ does not fix the order in which arguments are
        // evaluated, while the text item has to be taken before the percent.
        const std::string step = ItemText(channel.ReadReplyItem());
        DoStepProgress(step, ItemU16(channel.ReadReplyItem()));
        break;
      }
      case kCallbackLogMessage:
        DoLog(ItemText(channel.ReadReplyItem()));
        break;
      case kCallbackDataLost: {
        const uint8_t cause = ItemByte(channel.ReadReplyItem());
        const std::string context = ItemText(channel.ReadReplyItem());
        bool goOn = ItemByte(channel.ReadReplyItem()) != 0;
        bool stopAsking = ItemByte(channel.ReadReplyItem()) != 0;
        DoDataLost(cause, context, goOn, stopAsking);
        answer([&] {
          AddByte(goOn ? 1 : 0);
          AddByte(stopAsking ? 1 : 0);
        });
        break;
      }
      default:
        return;
    }
  }
}

void TQueryStatement::RemoteCreate() {
  TRequestLockGuard lock(Channel());
  RemoteExchange(REQUEST_CREATESTMT, [&] { AddInt32(Directory.ServerHandle); });
  ServerHandle = ItemI32(Channel().ReadReplyItem());
}

void TQueryStatement::RemoteFree() {
  try {
    TRequestLockGuard lock(Channel());
    RemoteExchange(REQUEST_FREESTMT, [&] { AddInt32(ServerHandle); });
  } catch (...) {
    // The server frees it with the session at the latest.
  }
  CloseRemoteResult();
}

// Leaves the statement without a result and may be called with none open. The cursor goes before
// its directory, since it was built on a reference to it.
void TQueryStatement::CloseRemoteResult() {
  if (RemoteResult) {
    // The server's cursor is its statement's: no request closes or frees it.
    RemoteResult->ServerCursorID = 0;
    try {
      RemoteResult->CloseCursor(false);
    } catch (...) {
    }
  }
  RemoteResult.reset();
  if (ResultDirectory != nullptr) {
    TDataDirectory* directory = ResultDirectory;
    ResultDirectory = nullptr;
    try {
      Directory.Session.CloseDirectory(directory, true);
    } catch (...) {
    }
  }
}

// Resets the handle, sends the text and reads the reply item by item. The items are told apart by
// their order alone, so each read depends on the ones before it: the kind and the flags, the
// parameter count, then either the target table's name or, for a SELECT, what its client cursor is
// opened with.
void TQueryStatement::RemotePrepare(std::string_view text, int32_t startLine,
                                    int32_t startColumn) {
  // The former result goes first: the new reply is read without a request between.
  CloseRemoteResult();
  // A failed prepare leaves nothing of the former statement behind.
  StatementKind = kStatementNone;
  LiveResult = false;
  ResultIsSourceCursor = false;
  SelectStar = false;
  ParamCount = 0;
  TargetTableName.clear();
  TRequestLockGuard lock(Channel());
  RemoteExchange(REQUEST_PREPARESTMT, [&] {
    AddInt32(ServerHandle);
    AddInt32(int32_t(text.size()));
    Channel().AddRequestItem(text.data(), int32_t(text.size()));
    AddByte(RequestLive ? 1 : 0);
    AddInt32(MaxRowCount);
    if (ServerVersion() >= kServerVersionScriptPosition) {
      AddInt32(startLine);
      AddInt32(startColumn);
    }
  });
  TSessionChannel& channel = Channel();
  StatementKind = ItemByte(channel.ReadReplyItem());
  LiveResult = ItemByte(channel.ReadReplyItem()) != 0;
  ResultIsSourceCursor = ItemByte(channel.ReadReplyItem()) != 0;
  SelectStar = ItemByte(channel.ReadReplyItem()) != 0;
  ParamCount = ServerVersion() > kServerVersionParamCount ? ItemI32(channel.ReadReplyItem()) : 0;
  if (StatementKind != kStatementSelect) {
    if (ServerVersion() >= kServerVersionTargetName)
      TargetTableName = CutShort(ItemText(channel.ReadReplyItem()));
    Prepared = true;
    return;
  }
  std::string databaseName(kCannedResultDatabase);
  // Stays 0 for a canned result and for a live one from a server below 42400.
  int32_t databaseHandle = 0;
  if (LiveResult) {
    databaseName = CutShort(ItemText(channel.ReadReplyItem()));
    if (ServerVersion() >= kServerVersionResultHandle)
      databaseHandle = ItemI32(channel.ReadReplyItem());
  }
  ResultDirectory = Directory.Session.OpenDirectory(databaseName, "", false, true, false);
  // A directory that already has a server handle keeps it: with 7 in place, a reply of 9 changes
  // nothing.
  if (ResultDirectory->ServerHandle == 0) ResultDirectory->ServerHandle = databaseHandle;
  RemoteResult = std::make_unique<TDataCursor>(*ResultDirectory, true);
  RemoteResult->ReadCursorInfo();
  RemoteResult->OpenCursor(true);
  // A canned result is the server's copy of the rows, read-only as a local one is.
  if (!LiveResult) RemoteResult->ReadOnly = true;
  if (LiveResult && !SelectStar) RemoteResult->ReadFieldDefs();
  Prepared = true;
}

// Runs the prepared statement on the server and copies its outcome to the handle. The reply is
// read in a fixed order: time, row count, the plan if it was asked for and the server knows it,
// then what the statement's kind adds. The cursor handed out is the statement's own and lasts
// until the next RemotePrepare or RemoteFree.
bool TQueryStatement::RemoteExecute(TDataCursor*& cursor, const TStatementParams& params,
                                    bool wantPlan, std::string& planText, bool progressWanted,
                                    bool dataLossWanted, bool logWanted) {
  cursor = nullptr;
  planText.clear();
  // As in a local session, a bound callback is served whatever the caller asked for.
  const bool progress = progressWanted || QueryProgress_.Procedure_ || Progress_.Procedure_ ||
                        StepProgress_.Procedure_;
  const bool dataLoss = dataLossWanted || bool(DataLost_.Procedure_);
  const bool log = logWanted || bool(Log_.Procedure_);
  // A failed request leaves no counts of an earlier run behind.
  RowsAffected = 0;
  ExecutionTime = 0;
  RemoteStopped = false;
  TRequestLockGuard lock(Channel());
  RemoteExchange(REQUEST_EXECUTESTMT, [&] {
    AddInt32(ServerHandle);
    WriteRemoteParams(params);
    if (ServerVersion() >= kServerVersionPlan) AddByte(wantPlan ? 1 : 0);
    AddByte(progress ? 1 : 0);
    AddByte(dataLoss ? 1 : 0);
    AddByte(log ? 1 : 0);
  });
  TSessionChannel& channel = Channel();
  const std::vector<uint8_t> time = channel.ReadReplyItem();
  if (time.size() != 8) RaiseError(VIZARA_UNCOMPRESS);
  std::memcpy(&ExecutionTime, time.data(), 8);
  RowsAffected = ItemI32(channel.ReadReplyItem());
  // The version test matches the one on the sending side: a server below 41100 is neither sent the
  // flag nor read for a plan, and planText stays empty.
  if (wantPlan && ServerVersion() >= kServerVersionPlan) {
    const int32_t length = ItemI32(channel.ReadReplyItem());
    const std::vector<uint8_t> plan = channel.ReadReplyItem();
    if (length < 0 || std::size_t(length) != plan.size()) RaiseError(VIZARA_UNCOMPRESS);
    planText = ItemText(plan);
  }
  if (StatementKind == kStatementSelect) {
    if (!RemoteResult) RaiseError(VIZARA_REMOTEINVREQUEST);
    // The cursor is kept from one run to the next, so the BLOBs and filters left from the former
    // run are dropped before the new state is read.
    RemoteResult->FreeAllBlobs(true, true);
    RemoteResult->FreeAllFilters();
    RemoteResult->ReadCursorState();
    cursor = RemoteResult.get();
  } else if (StatementKind == kStatementStartTransaction) {
    std::vector<std::string> tables;
    if (ServerVersion() >= kServerVersionTransactionTables) {
      const int32_t count = ItemI32(channel.ReadReplyItem());
      for (int32_t i = 0; i < count; ++i) tables.push_back(ItemText(channel.ReadReplyItem()));
    }
    if (!Directory.TransactionActive)
      Directory.StartTransaction(true, tables.empty() ? nullptr : &tables);
  } else if (StatementKind == kStatementRollback) {
    if (Directory.TransactionActive) Directory.Rollback(true);
  } else if (StatementKind == kStatementCommit) {
    if (Directory.TransactionActive) Directory.Commit(false, true, true);
  }
  // A statement stopped through its progress callback did not complete.
  return !RemoteStopped;
}

// Writes the count, then the descriptors, then the values, so the descriptors are complete before
// the first value. The count travels in two bytes, which is why it is capped at 65535.
void TQueryStatement::WriteRemoteParams(const TStatementParams& params) {
  const std::size_t count = std::min<std::size_t>(params.Descriptors.size(), 0xFFFF);
  uint8_t bytes[2];
  PutU16(bytes, uint16_t(count));
  Channel().AddRequestItem(bytes, 2);
  for (std::size_t i = 0; i < count; ++i) {
    const FieldDescriptorImage image = EncodeFieldDescriptor(params.Descriptors[i]);
    Channel().AddRequestItem(image.data(), int32_t(image.size()));
  }
  for (std::size_t i = 0; i < count; ++i) {
    const FieldDescriptor& field = params.Descriptors[i];
    // A BLOB's slot is its flag, length and reference, whatever its size says.
    const std::size_t size =
        field.DataType == kTypeBlob ? kLongValueSlot : std::size_t(field.PhysicalSize) + 1;
    // The slot must fit into the record: at offset 10 a value with PhysicalSize 4 takes 5 bytes
    // with its flag and needs a record of at least 15. This raises while the request is still
    // being built, before SendRequest.
    if (std::size_t(field.Offset) + size > params.Record.size()) {
      RaiseExecutionError("The value of parameter " + std::to_string(i + 1) +
                          " lies outside the parameter record");
    }
    const uint8_t* slot = params.Record.data() + field.Offset;
    Channel().AddRequestItem(slot, int32_t(size));
    if (field.DataType != kTypeBlob) continue;
    // Sent even when empty (a null value, or no resolver), so that each BLOB slot is followed by
    // one item of bytes. In the slot the flag is byte 0, the length bytes 1 to 4 and the reference
    // bytes 5 to 8.
    std::string value;
    if (slot[0] != 0 && params.Blobs)
      value = params.Blobs(GetU32(slot + 5), GetU32(slot + 1));
    Channel().AddRequestItem(value.data(), int32_t(value.size()));
  }
}

void TQueryStatement::RemoteSaveResult(const std::string& databaseName,
                                       const std::string& tableName, bool progressWanted) {
  TRequestLockGuard lock(Channel());
  RemoteExchange(REQUEST_SAVERESULT, [&] {
    AddInt32(ServerHandle);
    Channel().AddRequestItem(databaseName.data(), int32_t(databaseName.size()));
    Channel().AddRequestItem(tableName.data(), int32_t(tableName.size()));
    AddByte(progressWanted ? 1 : 0);
  });
}

}  // namespace vizara
