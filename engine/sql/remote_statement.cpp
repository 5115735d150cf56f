/*
 * Carries out a handle's operations by exchanging requests with the server of its session.
 * Construction creates the server's statement and stores its number in the handle; later requests
 * name that number, and destruction frees it. Apart from Parse, which raises an error, an
 * operation takes the channel's lock, builds its request through Exchange, lets PumpCallbacks pass
 * the server's callbacks to the handle until the final reply arrives, and then reads what items it
 * needs in order. Outcomes go to the handle's fields, while the result cursor and its directory
 * stay here until the next Prepare or destruction.
 */
#include "engine/sql/remote_statement.h"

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
// A server reporting 40900 is sent the start line and column; one reporting 40899 is not.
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

TSessionChannel& TRemoteStatement::Channel() const { return Handle.Directory.Session.Channel(); }

int32_t TRemoteStatement::ServerVersion() const { return Channel().GetServerVersion(); }

void TRemoteStatement::AddInt32(int32_t value) {
  uint8_t bytes[4];
  PutI32(bytes, value);
  Channel().AddRequestItem(bytes, 4);
}

void TRemoteStatement::AddByte(uint8_t value) { Channel().AddRequestItem(&value, 1); }

// Takes one request from its building to its final reply, whose items the caller reads under the
// lock it already holds. The request is built outside the loop, so an error from the items
// function, such as a parameter outside its record, is not taken for a lost connection.
void TRemoteStatement::Exchange(uint16_t code, const std::function<void()>& items) {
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
      if (resent || channel.IsConnected()) throw;
      resent = true;
      channel.ReconnectWithPrompt();
    }
  }
  channel.CheckReply();
}

// Loops over the replies that come before the final one. Progress, step-progress and log callbacks
// are only passed to the handle; query progress and data loss also send a decision back through
// answer, and the loop then waits for the next reply.
void TRemoteStatement::PumpCallbacks() {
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
        Handle.DoProgress(ItemU16(channel.ReadReplyItem()));
        break;
      case kCallbackQueryProgress: {
        const uint16_t percent = ItemU16(channel.ReadReplyItem());
        bool abort = ItemByte(channel.ReadReplyItem()) != 0;
        Handle.DoQueryProgress(percent, abort);
        // Stays set until the next Execute: an abort at 20 percent still makes this run return
        // false if the callback leaves the flag alone later.
        if (abort) Stopped = true;
        answer([&] { AddByte(abort ? 1 : 0); });
        break;
      }
      case kCallbackStepProgress: {
        const std::string step = ItemText(channel.ReadReplyItem());
        Handle.DoStepProgress(step, ItemU16(channel.ReadReplyItem()));
        break;
      }
      case kCallbackLogMessage:
        Handle.DoLog(ItemText(channel.ReadReplyItem()));
        break;
      case kCallbackDataLost: {
        const uint8_t cause = ItemByte(channel.ReadReplyItem());
        const std::string context = ItemText(channel.ReadReplyItem());
        // The server's two flags serve as defaults: with no callback bound, DoDataLost leaves both
        // as they are and the answer returns them.
        bool goOn = ItemByte(channel.ReadReplyItem()) != 0;
        bool stopAsking = ItemByte(channel.ReadReplyItem()) != 0;
        Handle.DoDataLost(cause, context, goOn, stopAsking);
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

// The handle must already refer to its directory, as the channel is reached through it. If the
// request fails, the exception leaves the constructor and the destructor does not run, so no free
// is sent for a statement whose number never arrived.
TRemoteStatement::TRemoteStatement(TQueryStatement& handle) : Handle(handle) {
  TRequestLockGuard lock(Channel());
  Exchange(REQUEST_CREATESTMT, [&] { AddInt32(Handle.Directory.ServerHandle); });
  Handle.ServerHandle = ItemI32(Channel().ReadReplyItem());
}

// A destructor must not throw, so a failed request is dropped and the local result is closed even
// when the server cannot be reached. The lock ends with the try block, before CloseResult.
TRemoteStatement::~TRemoteStatement() {
  try {
    TRequestLockGuard lock(Channel());
    Exchange(REQUEST_FREESTMT, [&] { AddInt32(Handle.ServerHandle); });
  } catch (...) {
    // The server frees it with the session at the latest.
  }
  CloseResult();
}

void TRemoteStatement::CloseResult() {
  if (Result) {
    // The server's cursor is its statement's: no request closes or frees it.
    Result->ServerCursorID = 0;
    try {
      Result->CloseCursor(false);
    } catch (...) {
    }
  }
  Result.reset();
  if (ResultDirectory != nullptr) {
    TDataDirectory* directory = ResultDirectory;
    // Emptied before the call, so a close that throws is not repeated on the same directory by the
    // next CloseResult.
    ResultDirectory = nullptr;
    try {
      Handle.Directory.Session.CloseDirectory(directory, true);
    } catch (...) {
    }
  }
}

void TRemoteStatement::Parse(std::string_view /*text*/, int32_t /*startLine*/,
                             int32_t /*startColumn*/) {
  Handle.RaiseExecutionError("A remote statement is parsed by its server");
}

void TRemoteStatement::Prepare(std::string_view text, int32_t startLine, int32_t startColumn) {
  // Set back to true only at the two successful ends below, so an exception on the way leaves a
  // handle that refuses to execute until a later Prepare succeeds.
  Prepared = false;
  // The former result goes first: the new reply is read without a request between.
  CloseResult();
  // A failed prepare leaves nothing of the former statement behind.
  Handle.StatementKind = kStatementNone;
  Handle.LiveResult = false;
  Handle.ResultIsSourceCursor = false;
  Handle.SelectStar = false;
  Handle.ParamCount = 0;
  Handle.TargetTableName.clear();
  TRequestLockGuard lock(Channel());
  Exchange(REQUEST_PREPARESTMT, [&] {
    AddInt32(Handle.ServerHandle);
    AddInt32(int32_t(text.size()));
    Channel().AddRequestItem(text.data(), int32_t(text.size()));
    AddByte(Handle.RequestLive ? 1 : 0);
    AddInt32(Handle.MaxRowCount);
    if (ServerVersion() >= kServerVersionScriptPosition) {
      AddInt32(startLine);
      AddInt32(startColumn);
    }
  });
  TSessionChannel& channel = Channel();
  Handle.StatementKind = ItemByte(channel.ReadReplyItem());
  Handle.LiveResult = ItemByte(channel.ReadReplyItem()) != 0;
  Handle.ResultIsSourceCursor = ItemByte(channel.ReadReplyItem()) != 0;
  Handle.SelectStar = ItemByte(channel.ReadReplyItem()) != 0;
  Handle.ParamCount =
      ServerVersion() > kServerVersionParamCount ? ItemI32(channel.ReadReplyItem()) : 0;
  if (Handle.StatementKind != kStatementSelect) {
    if (ServerVersion() >= kServerVersionTargetName)
      Handle.TargetTableName = CutShort(ItemText(channel.ReadReplyItem()));
    Prepared = true;
    return;
  }
  std::string databaseName(kCannedResultDatabase);
  int32_t databaseHandle = 0;
  if (Handle.LiveResult) {
    databaseName = CutShort(ItemText(channel.ReadReplyItem()));
    if (ServerVersion() >= kServerVersionResultHandle)
      databaseHandle = ItemI32(channel.ReadReplyItem());
  }
  ResultDirectory = Handle.Directory.Session.OpenDirectory(databaseName, "", false, true, false);
  if (ResultDirectory->ServerHandle == 0) ResultDirectory->ServerHandle = databaseHandle;
  Result = std::make_unique<TDataCursor>(*ResultDirectory, true);
  Result->ReadCursorInfo();
  Result->OpenCursor(true);
  // A canned result is the server's copy of the rows, read-only as a local one is.
  if (!Handle.LiveResult) Result->ReadOnly = true;
  if (Handle.LiveResult && !Handle.SelectStar) Result->ReadFieldDefs();
  Prepared = true;
}

// The outputs, the counts and Stopped are reset before the request goes out, so an exception
// leaves no cursor or plan of a former run behind, and PumpCallbacks can set Stopped during the
// exchange.
bool TRemoteStatement::Execute(TDataCursor*& cursor, const TStatementParams& params,
                               bool wantPlan, std::string& planText, bool progressWanted,
                               bool dataLossWanted, bool logWanted) {
  cursor = nullptr;
  planText.clear();
  // As in a local session, a bound callback is served whatever the caller asked for.
  const bool progress = progressWanted || Handle.HasProgressCallback();
  const bool dataLoss = dataLossWanted || Handle.HasDataLostCallback();
  const bool log = logWanted || Handle.HasLogCallback();
  // A failed request leaves no counts of an earlier run behind.
  Handle.RowsAffected = 0;
  Handle.ExecutionTime = 0;
  Stopped = false;
  TRequestLockGuard lock(Channel());
  Exchange(REQUEST_EXECUTESTMT, [&] {
    AddInt32(Handle.ServerHandle);
    WriteParams(params);
    if (ServerVersion() >= kServerVersionPlan) AddByte(wantPlan ? 1 : 0);
    AddByte(progress ? 1 : 0);
    AddByte(dataLoss ? 1 : 0);
    AddByte(log ? 1 : 0);
  });
  TSessionChannel& channel = Channel();
  const std::vector<uint8_t> time = channel.ReadReplyItem();
  // The time travels as the eight bytes of a double, copied as they are; a shorter item would make
  // the copy read past its end.
  if (time.size() != 8) RaiseError(VIZARA_UNCOMPRESS);
  std::memcpy(&Handle.ExecutionTime, time.data(), 8);
  Handle.RowsAffected = ItemI32(channel.ReadReplyItem());
  if (wantPlan && ServerVersion() >= kServerVersionPlan) {
    const int32_t length = ItemI32(channel.ReadReplyItem());
    const std::vector<uint8_t> plan = channel.ReadReplyItem();
    if (length < 0 || std::size_t(length) != plan.size()) RaiseError(VIZARA_UNCOMPRESS);
    planText = ItemText(plan);
  }
  if (Handle.StatementKind == kStatementSelect) {
    if (!Result) RaiseError(VIZARA_REMOTEINVREQUEST);
    Result->FreeAllBlobs(true, true);
    Result->FreeAllFilters();
    Result->ReadCursorState();
    // Lent, not given: Result keeps ownership, and the pointer goes stale with the next Prepare or
    // the end of this object.
    cursor = Result.get();
  } else if (Handle.StatementKind == kStatementStartTransaction) {
    std::vector<std::string> tables;
    if (ServerVersion() >= kServerVersionTransactionTables) {
      const int32_t count = ItemI32(channel.ReadReplyItem());
      for (int32_t i = 0; i < count; ++i) tables.push_back(ItemText(channel.ReadReplyItem()));
    }
    // The client's directory follows the server here, unless it is already in a transaction. An
    // empty list becomes nullptr, as it does with a server too old to send one.
    if (!Handle.Directory.TransactionActive)
      Handle.Directory.StartTransaction(true, tables.empty() ? nullptr : &tables);
  } else if (Handle.StatementKind == kStatementRollback) {
    if (Handle.Directory.TransactionActive) Handle.Directory.Rollback(true);
  } else if (Handle.StatementKind == kStatementCommit) {
    if (Handle.Directory.TransactionActive) Handle.Directory.Commit(false, true, true);
  }
  // A statement stopped through its progress callback did not complete.
  return !Stopped;
}

// Three parameters with a BLOB in the middle make eight items: the count, three descriptors, the
// first slot, the BLOB's slot, its bytes, and the third slot. The server can tell from the
// descriptors which slots have bytes after them.
void TRemoteStatement::WriteParams(const TStatementParams& params) {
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
    // Offset is widened to size_t before the addition, so the sum is not cut at a narrower width.
    // A slot that ends exactly with the record is accepted: offset 4 and size 5 fit into 9 bytes.
    if (std::size_t(field.Offset) + size > params.Record.size()) {
      Handle.RaiseExecutionError("The value of parameter " + std::to_string(i + 1) +
                          " lies outside the parameter record");
    }
    const uint8_t* slot = params.Record.data() + field.Offset;
    Channel().AddRequestItem(slot, int32_t(size));
    if (field.DataType != kTypeBlob) continue;
    // A null value or an unset resolver sends zero bytes; the flag in the slot tells a null from
    // an empty value.
    std::string value;
    if (slot[0] != 0 && params.Blobs)
      value = params.Blobs(GetU32(slot + 5), GetU32(slot + 1));
    Channel().AddRequestItem(value.data(), int32_t(value.size()));
  }
}

// Only the names and the wish for progress travel with the statement's number. Result is not
// touched and no reply item is read, so success is simply Exchange returning.
void TRemoteStatement::SaveResult(const std::string& databaseName,
                                  const std::string& tableName, bool progressWanted) {
  TRequestLockGuard lock(Channel());
  Exchange(REQUEST_SAVERESULT, [&] {
    AddInt32(Handle.ServerHandle);
    Channel().AddRequestItem(databaseName.data(), int32_t(databaseName.size()));
    Channel().AddRequestItem(tableName.data(), int32_t(tableName.size()));
    AddByte(progressWanted ? 1 : 0);
  });
}

}  // namespace vizara
