// The statement requests of the main server: create, prepare, execute, free and save
// the result of an SQL statement on one of the client's databases, with the
// statement's callbacks bound to the client's wishes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_descriptor.h"
#include "engine/cursor/data_cursor.h"
#include "server/database_server.h"
#include "server/server_session.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/statement_kind.h"
#include "platform/byte_codec.h"
#include "platform/short_string.h"
#include "server/request_items.h"
#include "server/server_thread.h"

namespace vizara::server {

namespace {

// From this client version on a live result names its database's handle too.
constexpr int64_t kVersionResultDatabaseHandle = 42400;

}  // namespace

// Creates a statement on the client's database and replies with its handle. The unique_ptr keeps
// it until the reply is encoded, so an exception on the way destroys the statement instead of
// leaving one whose handle the client never learned.
void TServerThread::CreateStatement() {
  TDataDirectory& database = ReadDatabase();
  auto statement = std::make_unique<TQueryStatement>(database);
  statement->SetHandleOwner(Owner());
  BeginReply();
  Reply().AddU32(statement->GetHandle());
  EncodeReply();
  // The database owns its statements from here on.
  statement.release();
}

// Prepares the client's SQL text and describes the outcome: the result cursor for a SELECT, the
// target table's name for other kinds. Items are read in the order they were sent, so one item
// read too many or too few for a client version shifts the meaning of those after it.
void TServerThread::PrepareStatement() {
  TQueryStatement& statement = ReadStatement();
  const int32_t length = Request().ReadI32();
  std::vector<uint8_t> text = Request().ReadItem();
  // The length sent ahead of the text must match the item's size. The sign is tested first,
  // because a negative length cast to size_t would become a huge number.
  if (length < 0 || std::size_t(length) != text.size()) RaiseError(VIZARA_UNCOMPRESS);
  const bool live = Request().ReadByte() != 0;
  const int32_t maxRows = Request().ReadI32();
  int32_t line = 1;
  int32_t column = 1;
  if (ClientVersion >= 40900) {
    line = Request().ReadI32();
    column = Request().ReadI32();
  }
  // RequestLive is only the client's wish and must be set before Prepare. What came of it is read
  // from LiveResult afterwards.
  statement.RequestLive = live;
  statement.SetMaxRowCount(maxRows);
  // The item's bytes need no terminating zero, since the view carries their size.
  statement.Prepare(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                    line, column);
  TDataCursor* result = nullptr;
  if (statement.StatementKind == kStatementSelect) {
    result = statement.GetResultCursor();
    if (result == nullptr || !result->Active || result->Table == nullptr)
      RaiseError(VIZARA_REMOTEINVREQUEST);
    // The rights and owners are set before the reply names a handle of the result.
    PublishResultCursor(*result, statement.LiveResult);
  }
  BeginReply();
  Reply().AddByte(statement.StatementKind);
  Reply().AddByte(statement.LiveResult ? 1 : 0);
  Reply().AddByte(statement.ResultIsSourceCursor ? 1 : 0);
  Reply().AddByte(statement.SelectStar ? 1 : 0);
  // The test is strict: a client at exactly 40300 gets no parameter count.
  if (ClientVersion > 40300) Reply().AddI32(statement.ParamCount);
  // The result is null for every kind but SELECT, so this pointer alone picks among the three
  // forms of the reply.
  if (result == nullptr) {
    Reply().AddText(CutShort(statement.TargetTableName));
  } else if (statement.LiveResult) {
    Reply().AddText(CutShort(result->Directory->DatabaseName));
    if (ClientVersion >= kVersionResultDatabaseHandle) Reply().AddU32(result->Directory->GetHandle());
    WriteCursorInfo(*result);
    // A live result carries the table headers only while its cursor is the sole one on the table.
    // With a CursorCount of 2 they are left out.
    if (result->Table->CursorCount == 1) WriteTableHeaders(*result);
    WriteCursorState(*result);
    Reply().AddByte(result->IndexSlot);
    if (!statement.SelectStar) WriteFieldDefs(*result);
  } else {
    WriteCursorInfo(*result);
    WriteTableHeaders(*result);
    WriteCursorState(*result);
    Reply().AddByte(result->IndexSlot);
  }
  EncodeReply();
}

// Makes a result cursor usable by this client: its database and the cursor get the client as
// handle owner, and the session gets rights on the database's handle. PrepareStatement and
// ExecuteStatement both call it before they write the cursor.
void TServerThread::PublishResultCursor(TDataCursor& cursor, bool live) {
  TDataDirectory& database = *cursor.Directory;
  uint32_t rights = AllRights;
  // Only a live result on a database that is not in memory takes the user's configured rights; any
  // other result keeps AllRights.
  if (live && !database.IsMemory())
    rights = Server.Config().GetDatabaseRights(GetUserName(), database.DatabaseName);
  database.SetHandleOwner(Owner());
  ServerSession().SetRights(database.GetHandle(), rights);
  cursor.SetHandleOwner(Owner());
}

// Runs a prepared statement with the client's parameters. The callbacks are bound anew on each
// run, since they stay on the statement between requests and the client may ask for others this
// time.
void TServerThread::ExecuteStatement() {
  TQueryStatement& statement = ReadStatement();
  std::vector<FieldDescriptor> descriptors;
  std::vector<uint8_t> record;
  std::vector<std::string> blobs;
  ReadParamBlock(Request(), descriptors, record, &blobs);
  bool wantPlan = false;
  if (ClientVersion >= 41100) wantPlan = Request().ReadByte() != 0;
  const bool progress = Request().ReadByte() != 0;
  const bool dataLoss = Request().ReadByte() != 0;
  const bool log = Request().ReadByte() != 0;

  const uint8_t kind = statement.StatementKind;
  // All five are cleared first, so a callback bound for an earlier run cannot fire in this one.
  statement.SetQueryProgressCallback(nullptr, nullptr);
  statement.SetProgressCallback(nullptr, nullptr);
  statement.SetStepProgressCallback(nullptr, nullptr);
  statement.SetDataLostCallback(nullptr, nullptr);
  statement.SetLogCallback(nullptr, nullptr);
  // The range tests on the kind rely on the order of the kStatement constants; a constant inserted
  // between two bounds would join that group.
  if (kind >= kStatementSelect && kind <= kStatementDelete && progress) {
    statement.SetQueryProgressCallback(this, [](void* data, uint16_t percent, bool& abort) {
      auto* thread = static_cast<TServerThread*>(data);
      if (thread->IsTerminated()) {
        abort = true;
        return;
      }
      // This progress call waits for an answer, because the client may abort the query. The plain
      // progress calls below send their percentage and go on.
      thread->Callback(
          3,
          [&](TRemoteMessage& m) {
            m.AddU16(percent);
            m.AddByte(abort ? 1 : 0);
          },
          true, [&](TRemoteMessage& answer) { abort = answer.ReadByte() != 0; });
    });
  }
  const bool progressKind = kind == kStatementAlterTable || kind == kStatementCreateIndex ||
                            (kind >= kStatementOptimizeTable && kind <= kStatementImportTable);
  if (progressKind && progress) {
    statement.SetProgressCallback(this, [](void* data, uint16_t percent) {
      static_cast<TServerThread*>(data)->Callback(
          2, [&](TRemoteMessage& m) { m.AddU16(percent); }, false, nullptr);
    });
  }
  if ((kind == kStatementAlterTable || kind == kStatementCreateIndex) && dataLoss) {
    statement.SetDataLostCallback(this, [](void* data, uint8_t cause, const std::string& context,
                                           bool& goOn, bool& stopAsking) {
      auto* thread = static_cast<TServerThread*>(data);
      const bool current = goOn;
      // The proposal is kept in current for the message, and goOn falls to false before asking, so
      // a terminated thread ends in a refusal.
      goOn = false;
      if (thread->IsTerminated()) return;
      thread->Callback(
          6,
          [&](TRemoteMessage& m) {
            m.AddByte(cause);
            m.AddText(CutShort(context));
            m.AddByte(current ? 1 : 0);
            m.AddByte(stopAsking ? 1 : 0);
          },
          true,
          [&](TRemoteMessage& answer) {
            goOn = answer.ReadByte() != 0;
            stopAsking = answer.ReadByte() != 0;
          });
    });
  }
  if (kind >= kStatementVerifyTable && kind <= kStatementUpgradeTable) {
    if (progress)
      statement.SetStepProgressCallback(
          this, [](void* data, const std::string& step, uint16_t percent) {
            static_cast<TServerThread*>(data)->Callback(
                4,
                [&](TRemoteMessage& m) {
                  m.AddText(CutShort(step));
                  m.AddU16(percent);
                },
                false, nullptr);
          });
    if (log)
      statement.SetLogCallback(this, [](void* data, const std::string& message) {
        static_cast<TServerThread*>(data)->Callback(
            5, [&](TRemoteMessage& m) { m.AddText(CutShort(message)); }, false, nullptr);
      });
  }

  TStatementParams params;
  params.Descriptors = descriptors;
  params.Record = record;
  // The lambda holds blobs by reference, so the vector must outlive Execute. An unknown reference
  // yields an empty string, and a longer blob is cut: 25 bytes asked for with length 10 give the
  // first 10.
  params.Blobs = [&blobs](uint32_t reference, uint32_t length) {
    if (reference >= blobs.size()) return std::string();
    const std::string& bytes = blobs[reference];
    return bytes.size() > length ? bytes.substr(0, length) : bytes;
  };
  std::string plan;
  TDataCursor* cursor = nullptr;
  statement.Execute(cursor, params, wantPlan, plan, progress, dataLoss, log);
  BeginReply();
  uint8_t time[8];
  // The eight bytes of the time are sent as they stand in memory, with no conversion.
  std::memcpy(time, &statement.ExecutionTime, 8);
  Reply().AddItem(time, 8);
  Reply().AddI32(statement.RowsAffected);
  if (ClientVersion >= 41100 && wantPlan) {
    Reply().AddI32(int32_t(plan.size()));
    Reply().AddItem(plan.data(), int32_t(plan.size()));
  }
  if (kind == kStatementSelect) {
    // Execute hands the cursor back through its first argument; a SELECT without one is refused
    // before it is dereferenced.
    if (cursor == nullptr) RaiseError(VIZARA_REMOTEINVREQUEST);
    PublishResultCursor(*cursor, statement.LiveResult);
    WriteCursorState(*cursor);
  }
  if (kind == kStatementStartTransaction && ClientVersion >= 40600) {
    // Both a missing query and a missing table list end in an empty list, so the client still gets
    // the names block it expects.
    const std::vector<std::string>* tables =
        statement.Query ? statement.Query->Parsed().TransactionTables.get() : nullptr;
    const std::vector<std::string> none;
    WriteNamesI32(tables != nullptr ? *tables : none);
  }
  EncodeReply();
}

void TServerThread::FreeStatement() {
  TQueryStatement& statement = ReadStatement();
  // The reference is dead after this line; the reply uses nothing of the statement.
  delete &statement;
  BeginReply();
  EncodeReply();
}

void TServerThread::SaveResult() {
  TQueryStatement& statement = ReadStatement();
  CheckRight(statement.Directory, 4);
  const std::string database = Request().ReadText();
  const std::string table = Request().ReadText();
  const bool progress = Request().ReadByte() != 0;
  if (progress) {
    statement.SetProgressCallback(this, [](void* data, uint16_t percent) {
      static_cast<TServerThread*>(data)->Callback(
          2, [&](TRemoteMessage& m) { m.AddU16(percent); }, false, nullptr);
    });
  } else {
    // Clears the callback a former request may have left on the statement.
    statement.SetProgressCallback(nullptr, nullptr);
  }
  statement.SaveResult(database, table, false);
  BeginReply();
  EncodeReply();
}

}  // namespace vizara::server
